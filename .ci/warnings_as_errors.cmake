# Loaded by every CMake configuration that CI runs (.ci/run names it in CMAKE_TOOLCHAIN_FILE): the
# compilers stay the defaults, only warnings become errors. CI alone does this, so that a user's
# newer compiler with new warnings still builds.
set(CMAKE_COMPILE_WARNING_AS_ERROR ON CACHE BOOL "Treat compiler warnings as errors")
