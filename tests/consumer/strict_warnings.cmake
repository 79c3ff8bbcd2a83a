# Compiles strict_warnings.cpp, which calls every operation of the kernel's header, with the strict
# warnings that projects using GLM or Eigen turn into errors, the header included as an ordinary
# one (-I, not -isystem, so nothing of it is exempt). Passes only when the compiler is silent.
#
#   cmake -DCOMPILER=... -DFAMILY=gcc|clang -DINCLUDE_DIR=... -DSOURCE=... -DOPTIMIZE=-O0|-O2 \
#         [-DARCH=-march=...] -P strict_warnings.cmake
#
# Compiled to an object, not only parsed: some warnings come from the optimiser and from code
# generation of the inline bodies, not from the parser. Prints "SKIPPED: ..." when the compiler is
# not installed.

include(${CMAKE_CURRENT_LIST_DIR}/consumer_compiler.cmake)
kavren_consumer_compiler(compiler_path COMPILER FAMILY INCLUDE_DIR SOURCE OPTIMIZE)
if(NOT compiler_path)
  return()
endif()

set(warnings -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wold-style-cast
    -Wfloat-equal -Wshadow -Wdouble-promotion -Wcast-align -Wundef)
if(FAMILY STREQUAL "gcc")
  list(APPEND warnings -Wuseless-cast)
endif()
set(arch_flags)
if(DEFINED ARCH AND NOT ARCH STREQUAL "")
  list(APPEND arch_flags "${ARCH}")
endif()

execute_process(
  COMMAND "${compiler_path}" -std=c++20 ${warnings} -Werror ${OPTIMIZE} ${arch_flags}
          "-I${INCLUDE_DIR}" -c "${SOURCE}" -o /dev/null
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

if(NOT status EQUAL 0)
  message(FATAL_ERROR "the kernel's header is not quiet under strict warnings "
                      "(${COMPILER} ${OPTIMIZE} ${ARCH}):\n${output}")
endif()
if(NOT output STREQUAL "")
  message(FATAL_ERROR "the compiler passed but said something (${COMPILER} ${OPTIMIZE} ${ARCH}):\n"
                      "${output}")
endif()
message("quiet under strict warnings: ${COMPILER} ${OPTIMIZE} ${ARCH}")
