#!/usr/bin/env bash
# A Release build of the check executable still resolves its stack traces to files, lines and
# source text: Release adds no -g of its own, so the debug information comes from the project's
# directory options alone, which the test suite's own builds (RelWithDebInfo, Debug) never show.
#
# Configures the repository afresh in Release, builds kavren_checks only, starts it in server
# mode (where it waits on standard input), sends it SIGSEGV once it has said its version, and
# reads the report.
#
#   bash release_trace.sh <repository> <scratch build directory> <C++ compiler> <cmake>
set -uo pipefail

source_dir=$1
build_dir=$2
compiler=$3
cmake=$4

fail() {
  echo "release_trace: $*" >&2
  exit 1
}

rm -rf "$build_dir"
mkdir -p "$build_dir" || fail "cannot make $build_dir"
"$cmake" -S "$source_dir" -B "$build_dir/tree" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$compiler" -DKAVREN_BUILD_TESTS=OFF -DKAVREN_BUILD_BENCHMARK=OFF \
  >"$build_dir/configure.log" 2>&1 || { cat "$build_dir/configure.log" >&2; fail "configure failed"; }
"$cmake" --build "$build_dir/tree" --target kavren_checks --parallel 2 \
  >"$build_dir/build.log" 2>&1 || { cat "$build_dir/build.log" >&2; fail "build failed"; }

checks=$build_dir/tree/kavren_checks
requests=$build_dir/requests
replies=$build_dir/replies
report=$build_dir/report
mkfifo "$requests" || fail "cannot make $requests"
# Held open for reading and writing, so that the server's standard input never ends.
exec 3<>"$requests"
"$checks" --listen=- <"$requests" >"$replies" 2>"$report" &
server=$!

# The version message (an 8-byte header and a 4-byte body) comes after start-up has installed
# the fault handlers: the server now waits for a request.
for _ in $(seq 500); do
  [ "$(stat -c %s "$replies" 2>/dev/null || echo 0)" -ge 12 ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.02
done
[ "$(stat -c %s "$replies")" -ge 12 ] || { kill -KILL "$server"; fail "the server never said its version"; }

kill -SEGV "$server"
wait "$server"
status=$?
exec 3>&-

echo "--- the report:"
cat "$report"
echo "---"

# 134: killed by SIGABRT.
[ "$status" -eq 134 ] || fail "exit status $status, not SIGABRT's 134"
grep -Eq '^thread [0-9]+ received signal SIGSEGV \(Segmentation fault\) sent by process [0-9]+$' \
  "$report" || fail "no report line of the sent SIGSEGV"
# A frame with its file and line ("{file}.cpp:{line}: 0x{pc} in {function}"), and the source
# line written under it, indented by four blanks.
awk '
  /^\/.*\.cpp:[0-9]+: 0x[0-9a-f]+ in / { frame = 1; frames++; next }
  frame && /^    [^ ]/ { sources++ }
  { frame = 0 }
  END { exit !(frames > 0 && sources > 0) }
' "$report" || fail "no frame with a file, a line and its source text"
echo "release_trace: the Release trace has files, lines and source text"
