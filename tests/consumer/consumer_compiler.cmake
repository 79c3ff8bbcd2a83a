# Shared by the compile-only consumer scripts (cmake -P): each names the variables it needs, and
# gets the compiler's path, or an empty one after "SKIPPED: ..." when it is not installed.
#
#   include(${CMAKE_CURRENT_LIST_DIR}/consumer_compiler.cmake)
#   kavren_consumer_compiler(compiler_path COMPILER INCLUDE_DIR SOURCE ...)
#   if(NOT compiler_path)
#     return()
#   endif()

macro(kavren_consumer_compiler result)
  foreach(variable ${ARGN})
    if(NOT DEFINED ${variable})
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: ${variable} is not set")
    endif()
  endforeach()
  find_program(${result} NAMES "${COMPILER}" NO_CACHE)
  if(NOT ${result})
    message("SKIPPED: ${COMPILER} is not installed")
    set(${result} "")
  endif()
endmacro()
