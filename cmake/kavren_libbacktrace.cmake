# Defines the imported target kavren::libbacktrace: GCC's libbacktrace, which the fatal-error path
# uses to read the stack traces' debug information. Included by the build (src/CMakeLists.txt) and
# by the installed package's kavrenConfig.cmake, so that both find it with the compiler of the
# project at hand. Where the compiler finds none, it defines no target and sets
# kavren_libbacktrace_missing to the reason, for the includer to report as it must.
#
# GCC ships it with its own libraries (libgcc-12-dev on Debian), and clang uses GCC's library
# directory, so the compiler itself tells where it is. backtrace.h sits beside it under include/;
# that directory is named by the header's full path (KAVREN_BACKTRACE_HEADER, used where the
# fatal-error path is compiled) rather than put on the search path, where it would shadow another
# compiler's own headers.

unset(kavren_libbacktrace_missing)
if(TARGET kavren::libbacktrace)
  return()
endif()

execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
  OUTPUT_VARIABLE kavren_libbacktrace_path OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(kavren_libbacktrace_dir "${kavren_libbacktrace_path}" DIRECTORY)
if(NOT IS_ABSOLUTE "${kavren_libbacktrace_path}" OR NOT EXISTS "${kavren_libbacktrace_path}"
   OR NOT EXISTS "${kavren_libbacktrace_dir}/include/backtrace.h")
  set(kavren_libbacktrace_missing
    "${CMAKE_CXX_COMPILER} finds no libbacktrace.a with include/backtrace.h beside it "
    "(-print-file-name=libbacktrace.a gives '${kavren_libbacktrace_path}'); "
    "on Debian it comes with libgcc-12-dev")
  string(CONCAT kavren_libbacktrace_missing ${kavren_libbacktrace_missing})
  return()
endif()
add_library(kavren::libbacktrace STATIC IMPORTED)
set_target_properties(kavren::libbacktrace PROPERTIES
  IMPORTED_LOCATION "${kavren_libbacktrace_path}"
  INTERFACE_COMPILE_DEFINITIONS
    "KAVREN_BACKTRACE_HEADER=\"${kavren_libbacktrace_dir}/include/backtrace.h\"")
