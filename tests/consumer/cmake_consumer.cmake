# Takes the kernel into a scratch project one way, with one compiler, builds it with -O3
# -march=x86-64-v3 -ffp-contract=fast and runs exact_values.cpp there: its exact values, and its
# own probe a * b + c fused, since nothing of kavren's reaches the consumer's compile line.
#
#   cmake -DCOMPILER=clang++ -DSOURCE_DIR=<repository> -DBINARY_DIR=<dir> -DWAY=<way>
#         [-DPREFIX=<dir>] -P cmake_consumer.cmake
#
# WAY is one of:
#   install                  builds the kernel from a copy of the repository as its own project,
#                            installs it into PREFIX and removes the copy and its build, so that
#                            the ways below see the prefix alone
#   subdirectory, subdirectory_all, subdirectory_checks, fetchcontent, package
#                            cmake_consumer/CMakeLists.txt in BINARY_DIR/source, the repository
#                            linked in at third_party/kavren (package: found in PREFIX instead)
#   pkg_config               one compile line, g++ app.cpp $(pkg-config --cflags --libs kavren),
#                            kavren.pc found in PREFIX
#   compile_line             one compile line naming PREFIX's include directory and libraries
#
# The CMake ways also check that kavren left the parent's build type unset and configured none of
# its tests, and that the consumer's compile line (from compile_commands.json) carries nothing of
# kavren's but its include directory and the language standard (C++20, in the parent's dialect).
#
# Prints "SKIPPED: ..." and succeeds when the compiler (or, for pkg_config, pkg-config) is missing
# or the processor cannot run x86-64-v3 code.

cmake_policy(VERSION 3.25)

foreach(variable COMPILER SOURCE_DIR BINARY_DIR WAY)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "cmake_consumer.cmake: ${variable} is not set")
  endif()
endforeach()

find_program(compiler_path ${COMPILER} NO_CACHE)
if(NOT compiler_path)
  message("SKIPPED: ${COMPILER} is not installed")
  return()
endif()
file(READ /proc/cpuinfo cpuinfo)
if(NOT cpuinfo MATCHES " avx2 " OR NOT cpuinfo MATCHES " fma ")
  message("SKIPPED: this processor lacks AVX2 or FMA, so the x86-64-v3 build cannot run")
  return()
endif()

set(consumer_flags -O3 -march=x86-64-v3 -ffp-contract=fast)
list(JOIN consumer_flags " " consumer_flags_string)

# Runs a command, stopping with `what` when it fails.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (status ${status})")
  endif()
endfunction()

# Runs the built program: every exact value and the probe as expected.
function(run_exact_values program)
  run("the consumer's exact values" ${program})
endfunction()

file(REMOVE_RECURSE ${BINARY_DIR})

if(WAY STREQUAL "install")
  # Only what a release of the kernel holds; the copy goes once installed.
  set(copy ${BINARY_DIR}/kavren)
  file(COPY ${SOURCE_DIR}/CMakeLists.txt ${SOURCE_DIR}/cmake ${SOURCE_DIR}/src DESTINATION ${copy})
  file(REMOVE_RECURSE ${PREFIX})
  run("configuring kavren" ${CMAKE_COMMAND} -S ${copy} -B ${copy}-build
      -DCMAKE_CXX_COMPILER=${compiler_path} "-DCMAKE_CXX_FLAGS=${consumer_flags_string}"
      -DCMAKE_INSTALL_PREFIX=${PREFIX} -DKAVREN_BUILD_CHECKS=OFF -DKAVREN_BUILD_TESTS=OFF
      -DKAVREN_BUILD_BENCHMARK=OFF)
  run("building kavren" ${CMAKE_COMMAND} --build ${copy}-build -j 4)
  run("installing kavren" ${CMAKE_COMMAND} --install ${copy}-build)
  file(REMOVE_RECURSE ${copy} ${copy}-build)
  file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
  list(JOIN installed "\n  " installed)
  message("installed into ${PREFIX}:\n  ${installed}")
  return()
endif()

if(WAY MATCHES "^(package|pkg_config|compile_line)$")
  if(NOT DEFINED PREFIX OR NOT EXISTS ${PREFIX}/include/kavren_kernel/kavren_kernel.hpp)
    message(FATAL_ERROR "no kavren installed in '${PREFIX}' (the install test runs first)")
  endif()
  # The standard layout's library directory, whichever GNUInstallDirs chose.
  file(GLOB_RECURSE pc_file ${PREFIX}/*/kavren.pc)
  get_filename_component(pkgconfig_dir "${pc_file}" DIRECTORY)
  get_filename_component(lib_dir "${pkgconfig_dir}" DIRECTORY)
endif()

set(program ${BINARY_DIR}/exact_values)
if(WAY STREQUAL "pkg_config")
  file(MAKE_DIRECTORY ${BINARY_DIR})
  find_program(pkg_config pkg-config NO_CACHE)
  if(NOT pkg_config)
    message("SKIPPED: pkg-config is not installed")
    return()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pkgconfig_dir}
                          ${pkg_config} --cflags --libs kavren
    OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config finds no kavren in ${pkgconfig_dir}")
  endif()
  message("pkg-config --cflags --libs kavren: ${pc_flags}")
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  run("compiling with pkg-config's flags" ${compiler_path} ${consumer_flags}
      -DKAVREN_CONSUMER_EXPECT_FUSION=1 ${SOURCE_DIR}/tests/consumer/exact_values.cpp
      ${pc_flags} -o ${program})
  run_exact_values(${program})
  return()
endif()
if(WAY STREQUAL "compile_line")
  file(MAKE_DIRECTORY ${BINARY_DIR})
  run("compiling with a plain compile line" ${compiler_path} ${consumer_flags} -std=c++20
      -I${PREFIX}/include -DKAVREN_CONSUMER_EXPECT_FUSION=1
      ${SOURCE_DIR}/tests/consumer/exact_values.cpp -L${lib_dir} -lkavren_kernel
      -lkavren_fatal_error -lkavren_stderr_output -lbacktrace -pthread -o ${program})
  run_exact_values(${program})
  return()
endif()

# The CMake ways.
set(consumer_source ${BINARY_DIR}/source)
set(consumer_build ${BINARY_DIR}/build)
file(COPY ${SOURCE_DIR}/tests/consumer/cmake_consumer/CMakeLists.txt
          ${SOURCE_DIR}/tests/consumer/exact_values.cpp
     DESTINATION ${consumer_source})
set(way_options -DKAVREN_CONSUMER_WAY=${WAY})
if(WAY STREQUAL "package")
  list(APPEND way_options -DCMAKE_PREFIX_PATH=${PREFIX})
  set(kavren_include_dir ${PREFIX}/include)
else()
  file(MAKE_DIRECTORY ${consumer_source}/third_party)
  file(CREATE_LINK ${SOURCE_DIR} ${consumer_source}/third_party/kavren SYMBOLIC)
  set(kavren_include_dir ${consumer_source}/third_party/kavren/src)
endif()

run("configuring the consumer" ${CMAKE_COMMAND} -S ${consumer_source} -B ${consumer_build}
    -DCMAKE_CXX_COMPILER=${compiler_path} "-DCMAKE_CXX_FLAGS=${consumer_flags_string}"
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON ${way_options})

# CMake itself leaves an empty build type in the cache; kavren's own default must not show here.
file(STRINGS ${consumer_build}/CMakeCache.txt build_type REGEX "^CMAKE_BUILD_TYPE:")
if(NOT build_type MATCHES "^CMAKE_BUILD_TYPE:[A-Z]+=$")
  message(FATAL_ERROR "kavren set the parent's build type: ${build_type}")
endif()
# A configured test tree would show as its build directory, or as the search for GoogleTest.
file(STRINGS ${consumer_build}/CMakeCache.txt gtest_entries REGEX "^GTest_DIR:")
if(EXISTS ${consumer_build}/third_party/kavren/tests OR EXISTS ${consumer_build}/_deps/kavren-build/tests
   OR gtest_entries)
  message(FATAL_ERROR "kavren configured its tests inside the parent's build")
endif()

# The consumer's compile line against the parent's own, that of the same source in a target that
# does not link kavren (compile_line_control): what linking kavren::kernel added may be kavren's
# include directory and the language standard (C++20, in the parent's dialect), nothing else. An
# option that kavren passed on (-ffp-contract=off, a definition, a warning flag) is left over.
file(READ ${consumer_build}/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON entry_command GET "${commands}" ${i} command)
  # Each target compiles the same file; the object's directory tells the target.
  if(entry_command MATCHES "compile_line_control\\.dir")
    set(control_line "${entry_command}")
  elseif(entry_command MATCHES "exact_values\\.dir")
    set(consumer_line "${entry_command}")
  endif()
endforeach()
if(NOT DEFINED control_line OR NOT DEFINED consumer_line)
  message(FATAL_ERROR "compile_commands.json lacks the line of exact_values or of its control")
endif()
message("the consumer's compile line: ${consumer_line}")
message("the parent's own:            ${control_line}")

# The words of a compile line without the compiler, the object (-o) and the source (-c), which
# differ from target to target.
function(line_words line out)
  separate_arguments(words UNIX_COMMAND "${line}")
  list(POP_FRONT words)
  set(kept "")
  set(skip_next FALSE)
  foreach(word ${words})
    if(skip_next)
      set(skip_next FALSE)
    elseif(word MATCHES "^-(o|c)$")
      set(skip_next TRUE)
    else()
      list(APPEND kept "${word}")
    endif()
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()
line_words("${consumer_line}" consumer_words)
line_words("${control_line}" control_words)
foreach(word ${control_words})
  list(FIND consumer_words "${word}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "linking kavren::kernel took '${word}' off the consumer's compile line")
  endif()
  list(REMOVE_AT consumer_words ${at})
endforeach()

file(REAL_PATH ${kavren_include_dir} kavren_include_real)
set(leftover "")
set(next_is_include FALSE)
foreach(word ${consumer_words})
  if(next_is_include)
    set(path "${word}")
    set(next_is_include FALSE)
  elseif(word STREQUAL "-isystem")
    set(next_is_include TRUE)
    continue()
  elseif(word MATCHES "^-I(.+)$")
    set(path "${CMAKE_MATCH_1}")
  elseif(word MATCHES "^-std=(c|gnu)\\+\\+20$")
    continue()
  else()
    list(APPEND leftover "${word}")
    continue()
  endif()
  file(REAL_PATH ${path} real)
  if(NOT real STREQUAL kavren_include_real)
    list(APPEND leftover "${word}")
  endif()
endforeach()
if(leftover)
  message(FATAL_ERROR "options of kavren's on the consumer's compile line: ${leftover}")
endif()

run("building the consumer" ${CMAKE_COMMAND} --build ${consumer_build} -j 4)
run_exact_values(${consumer_build}/exact_values)
