# Sets up cmake_consumer/ as a project of its own in BINARY_DIR/source (the repository linked in at
# third_party/kavren), then configures, builds and runs it with one compiler, the kernel and its
# fatal-error path compiled from source by that compiler with -O3 -march=x86-64-v3
# -ffp-contract=fast. Besides the program's exact values it checks that kavren left the parent's
# build type unset and configured none of its tests.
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
set(consumer_source ${BINARY_DIR}/source)
set(consumer_build ${BINARY_DIR}/build)
file(COPY ${SOURCE_DIR}/tests/consumer/cmake_consumer/CMakeLists.txt
          ${SOURCE_DIR}/tests/consumer/exact_values.cpp
     DESTINATION ${consumer_source})
file(MAKE_DIRECTORY ${consumer_source}/third_party)
file(CREATE_LINK ${SOURCE_DIR} ${consumer_source}/third_party/kavren SYMBOLIC)

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${consumer_source} -B ${consumer_build}
          -DCMAKE_CXX_COMPILER=${compiler_path}
          "-DCMAKE_CXX_FLAGS=-O3 -march=x86-64-v3 -ffp-contract=fast"
  RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the consumer failed")
endif()

# CMake itself leaves an empty build type in the cache; kavren's own default must not show here.
file(STRINGS ${consumer_build}/CMakeCache.txt build_type REGEX "^CMAKE_BUILD_TYPE:")
if(NOT build_type MATCHES "^CMAKE_BUILD_TYPE:[A-Z]+=$")
  message(FATAL_ERROR "kavren set the parent's build type: ${build_type}")
endif()
# A configured test tree would show as its build directory, or as the search for GoogleTest.
file(STRINGS ${consumer_build}/CMakeCache.txt gtest_entries REGEX "^GTest_DIR:")
if(EXISTS ${consumer_build}/third_party/kavren/tests OR gtest_entries)
  message(FATAL_ERROR "kavren configured its tests inside the parent's build")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${consumer_build} -j 4 RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the consumer failed")
endif()
execute_process(COMMAND ${consumer_build}/exact_values RESULT_VARIABLE ran)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "the consumer's exact values differ (status ${ran})")
endif()
