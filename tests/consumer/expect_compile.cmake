# Compiles one case of refusal.cpp (syntax and constant evaluation only) and checks the outcome.
#
#   cmake -DCOMPILER=... -DINCLUDE_DIR=... -DSOURCE=... -DCASE=KAVREN_ROWS_... \
#         -DEXPECT=refused|accepted [-DPATTERN=regex] -P expect_compile.cmake
#
# `refused` passes only when the compiler fails and its output matches PATTERN, so that a unit
# broken for another reason (a typo, a missing header) does not count as a refusal; `accepted`
# passes only when it compiles. Prints "SKIPPED: ..." when the compiler is not installed.

include(${CMAKE_CURRENT_LIST_DIR}/consumer_compiler.cmake)
kavren_consumer_compiler(compiler_path COMPILER INCLUDE_DIR SOURCE CASE EXPECT)
if(NOT compiler_path)
  return()
endif()

execute_process(
  COMMAND "${compiler_path}" -std=c++20 -Wall -Wextra -Wpedantic -fsyntax-only
          "-I${INCLUDE_DIR}" "-D${CASE}" "${SOURCE}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

if(EXPECT STREQUAL "refused")
  if(status EQUAL 0)
    message(FATAL_ERROR "${CASE}: compiled, but the rows must be refused while the program is built")
  endif()
  if(NOT output MATCHES "${PATTERN}")
    message(FATAL_ERROR
      "${CASE}: the compiler failed without naming the refusal (${PATTERN}):\n${output}")
  endif()
  message("${CASE}: refused, as it must be")
elseif(EXPECT STREQUAL "accepted")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CASE}: must compile, but the compiler failed:\n${output}")
  endif()
  message("${CASE}: accepted${output}")
else()
  message(FATAL_ERROR "expect_compile.cmake: EXPECT must be refused or accepted, not ${EXPECT}")
endif()
