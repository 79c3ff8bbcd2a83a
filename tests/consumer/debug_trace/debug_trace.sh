#!/bin/sh
# Builds debug_trace/ as a project of its own (the repository linked in at third_party/kavren)
# with one compiler and one build type, fails each accessor guard of the kernel in it, and checks
# that every trace names the guard's line of kavren_kernel.hpp and the program's line that called
# it, each followed by its source text.
#
#   debug_trace.sh COMPILER BUILD_TYPE SOURCE_DIR BINARY_DIR
#
# SOURCE_DIR is the repository. Exit status 0 when every trace has its lines, 1 otherwise, 77
# (skipped) when the compiler is not installed.

set -u

compiler=$1
build_type=$2
source_dir=$3
binary_dir=$4
here=$source_dir/tests/consumer/debug_trace

compiler_path=$(command -v "$compiler") || {
  echo "SKIPPED: $compiler is not installed"
  exit 77
}

rm -rf "$binary_dir"
mkdir -p "$binary_dir/source/third_party"
cp "$here/CMakeLists.txt" "$here/shared_inline.hpp" "$here/other_unit.cpp" "$here/trace_app.cpp" \
  "$binary_dir/source/"
ln -s "$source_dir" "$binary_dir/source/third_party/kavren"
# The names the traces give: the sources as the program's build sees them.
header=$binary_dir/source/third_party/kavren/src/kavren_kernel/kavren_kernel.hpp
app=$binary_dir/source/trace_app.cpp
build=$binary_dir/build
cmake -S "$binary_dir/source" -B "$build" -DCMAKE_CXX_COMPILER="$compiler_path" \
  -DCMAKE_BUILD_TYPE="$build_type" >"$binary_dir/configure.log" 2>&1 || {
  cat "$binary_dir/configure.log"
  echo "configuring the program failed"
  exit 1
}
cmake --build "$build" -j 4 >"$binary_dir/build.log" 2>&1 || {
  cat "$binary_dir/build.log"
  echo "building the program failed"
  exit 1
}

# The layout the test stands on: the program's own object first on the link line, so that its
# copies of the shared inline functions are the ones kept.
link_line=$(cat "$build/CMakeFiles/trace_app.dir/link.txt")
case "$link_line" in
  *trace_app.cpp.o*other_unit.cpp.o*) ;;
  *)
    echo "trace_app.cpp's object is not first on the link line: $link_line"
    exit 1
    ;;
esac

failures=0

# The number of the one line of FILE that is PATTERN (a basic regular expression for the line
# without its indentation).
line_of() {
  grep -n "^[[:space:]]*$2\$" "$1" | cut -d: -f1
}

# Whether TRACE has a frame "FILE:LINE: 0x..." followed by LINE's source text, as the trace
# writes it: indented by four spaces, without its own indentation.
has_frame() {
  trace=$1
  file=$2
  line=$3
  text=$(sed -n "${line}p" "$file" | sed 's/^[[:space:]]*//')
  # Through the environment: awk -v would read the backslashes of the text as escapes.
  FRAME="$file:$line: 0x" SOURCE="    $text" awk '
    found_frame && $0 == ENVIRON["SOURCE"] { ok = 1 }
    { found_frame = index($0, ENVIRON["FRAME"]) == 1 }
    END { exit ok ? 0 : 1 }' "$trace"
}

# One row per guard: the argument that fails it, the report's message, the guard's line of the
# header and the program's line that calls it.
check_guard() {
  guard=$1
  message=$2
  header_line=$3
  app_line=$4
  trace=$binary_dir/$guard.stderr
  "$build/trace_app" "$guard" >/dev/null 2>"$trace"
  status=$?
  problem=
  if [ "$status" -eq 0 ]; then
    problem="the program did not fail"
  elif ! grep -q "panic: $message" "$trace"; then
    problem="no \"$message\" report"
  elif ! has_frame "$trace" "$header" "$header_line"; then
    problem="no frame $header:$header_line with its source line"
  elif ! has_frame "$trace" "$app" "$app_line"; then
    problem="no frame trace_app.cpp:$app_line with its source line"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL $compiler $build_type $guard: $problem; the report:"
    cat "$trace"
    failures=$((failures + 1))
  else
    echo "ok $compiler $build_type $guard"
  fi
}

bounds_line=$(line_of "$header" 'if (index >= 16) fatal_error::panicIndexOutOfBounds(index, 16);')
overflow_line=$(line_of "$header" 'fatal_error::panicIntegerOverflow();')
# A guard's frame in its inline copy, dropped by an unreadable lookup: the index test (get and set)
# and the first overflow test.
check_guard get "index out of bounds: index 16, len 16" "$bounds_line" \
  "$(line_of "$app" 'return matrix.get(0, column);')"
check_guard set "index out of bounds: index 16, len 16" "$bounds_line" \
  "$(line_of "$app" 'matrix.set(0, column, 1.0);')"
check_guard overflow "integer overflow" "$overflow_line" \
  "$(line_of "$app" 'return matrix.get(0, column \* SIZE_MAX);')"

[ "$failures" -eq 0 ]
