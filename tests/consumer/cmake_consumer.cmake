# Configures, builds and runs cmake_consumer/ with one compiler, the kernel and its fatal-error
# path compiled from source by that compiler with -O3 -march=x86-64-v3 -ffp-contract=fast.
#
#   cmake -DCOMPILER=clang++ -DSOURCE_DIR=<repository> -DBINARY_DIR=<dir> -P cmake_consumer.cmake
#
# Prints "SKIPPED: ..." and succeeds when the compiler is missing or the processor cannot run
# x86-64-v3 code.

find_program(compiler_path ${COMPILER})
if(NOT compiler_path)
  message("SKIPPED: ${COMPILER} is not installed")
  return()
endif()
file(READ /proc/cpuinfo cpuinfo)
if(NOT cpuinfo MATCHES " avx2 " OR NOT cpuinfo MATCHES " fma ")
  message("SKIPPED: this processor lacks AVX2 or FMA, so the x86-64-v3 build cannot run")
  return()
endif()

file(REMOVE_RECURSE ${BINARY_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer/cmake_consumer -B ${BINARY_DIR}
          -DCMAKE_CXX_COMPILER=${compiler_path} -DKAVREN_SOURCE_DIR=${SOURCE_DIR}
          "-DCMAKE_CXX_FLAGS=-O3 -march=x86-64-v3 -ffp-contract=fast"
  RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the consumer failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} -j 4 RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the consumer failed")
endif()
execute_process(COMMAND ${BINARY_DIR}/exact_values RESULT_VARIABLE ran)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "the consumer's exact values differ (status ${ran})")
endif()
