# Configures the repository afresh, with no option given, and fails unless kavren_checks is then
# to be linked statically: the static executable is the default, not a choice a build must make.
#
#   cmake -DSOURCE_DIR=<repository> -DBINARY_DIR=<dir> -DCXX_COMPILER=<compiler> -P static_by_default.cmake

file(REMOVE_RECURSE ${BINARY_DIR})
# The test and benchmark trees are left out: they decide nothing about the executable's linking.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
          -DKAVREN_BUILD_TESTS=OFF -DKAVREN_BUILD_BENCHMARK=OFF
  RESULT_VARIABLE configured
  OUTPUT_QUIET)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring ${SOURCE_DIR} with no options failed")
endif()
file(STRINGS ${BINARY_DIR}/CMakeCache.txt static_entry REGEX "^KAVREN_STATIC:")
if(NOT static_entry STREQUAL "KAVREN_STATIC:BOOL=ON")
  message(FATAL_ERROR "with no options given, the cache holds '${static_entry}', not KAVREN_STATIC ON")
endif()
