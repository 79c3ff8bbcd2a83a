#!/usr/bin/env bash
# Builds the fuzzer of the server's message reader with clang (libFuzzer with ASan and UBSan) and
# runs it for a bounded time. The reader is compiled alone: it needs nothing of the runner but the
# line builder of standard error's module.
#
#   run_fuzz.sh [seconds] [build directory]
#
# Defaults: 20 seconds, <repository>/build-fuzz. CXX_FUZZ picks the compiler (default clang++).
# Exits non-zero when the build fails or the fuzzer finds a crash; the crashing input is left in
# the build directory as crash-*.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
seconds="${1:-20}"
out="${2:-$repo/build-fuzz}"
cxx="${CXX_FUZZ:-clang++}"

mkdir -p "$out/corpus"
out="$(cd "$out" && pwd)"
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Wall -Wextra -Wpedantic -Werror \
  -I"$repo/src" \
  "$here/fuzz_server_protocol.cpp" "$repo/src/check_runner/server_protocol.cpp" \
  "$repo/src/stderr_output/stderr_output.cpp" \
  -o "$out/fuzz_server_protocol"

# Seeds: two pace bytes, then a whole session, a huge declared body, a cut body, an unknown tag.
seed() { printf "$2" > "$out/corpus/seed-$1"; }
seed session '\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x04\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00'
seed paced '\x13\x07\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x04\x00\x00\x00\x01\x00\x00\x00'
seed huge '\x00\x00\x02\x00\x00\x00\xff\xff\xff\xff'
seed cut '\x01\x00\x02\x00\x00\x00\x04\x00\x00\x00\x01'
seed unknown '\x00\x00\x09\x00\x00\x00\x00\x00\x00\x00'

cd "$out"
exec "$out/fuzz_server_protocol" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus"
