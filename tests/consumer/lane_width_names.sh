#!/bin/sh
# A program may compile one file for AVX and another for SSE2 only, and pick between them at run
# time. The inline matrix operations are then emitted in both objects, and the linker keeps one
# copy per name: no copy that uses 256-bit registers may share its name with a copy of the SSE2
# build, or the SSE2 path could run it on a processor without AVX.
#
#   lane_width_names.sh COMPILER SOURCE_DIR OUT_DIR
#
# Compiles a file that calls every matrix operation at -O0 (so that none is inlined away), once
# plain and once with -mavx2, and fails when a function of the AVX object that uses a ymm register
# is also defined, under the same name, in the plain object. Exit status 77 (skipped) when the
# compiler is not installed.

set -u
compiler=$1
source_dir=$2
out_dir=$3

if ! command -v "$compiler" >/dev/null 2>&1; then
  echo "SKIPPED: $compiler is not installed"
  exit 77
fi
mkdir -p "$out_dir" || exit 1
cat >"$out_dir/calls.cpp" <<'SOURCE'
#include "kavren_kernel/kavren_kernel.hpp"
using namespace kavren_kernel;
PGL4 callEveryMatrixOperation(PGL4 a, PGL4 b, HomVec4 v) {
  const HomVec4 w = a.apply(v);
  const PGL4 p = a.mul(b).transpose().normalizeDet().inverse(w.x, 3);
  return deformedTensorProduct(computeProjector(computeResonance(p), 1e-8), b, a.det());
}
SOURCE
for target in plain avx; do
  flags=""
  [ "$target" = avx ] && flags="-mavx2"
  # shellcheck disable=SC2086  # $flags is empty or one word.
  "$compiler" -std=c++20 -O0 $flags -I"$source_dir" -c "$out_dir/calls.cpp" \
    -o "$out_dir/$target.o" || exit 1
done

# Only the kernel's own functions: the calling function is the program's, built twice on purpose.
nm --defined-only "$out_dir/plain.o" | awk '{print $3}' | grep -E '^_ZNK?13kavren_kernel' |
  sort -u >"$out_dir/plain.names"
# The kernel functions of the AVX object whose code names a ymm register.
objdump -d --no-show-raw-insn "$out_dir/avx.o" |
  awk '/^[0-9a-f]+ <.*>:$/ { name = substr($2, 2, length($2) - 3) } /%ymm/ { print name }' |
  grep -E '^_ZNK?13kavren_kernel' | sort -u >"$out_dir/avx_wide.names"
[ -s "$out_dir/avx_wide.names" ] || {
  echo "the AVX object uses no ymm register: the test no longer sees the four-lane code"
  exit 1
}
shared=$(comm -12 "$out_dir/plain.names" "$out_dir/avx_wide.names")
if [ -n "$shared" ]; then
  echo "four-lane code shares its name with the SSE2 build's copy:"
  echo "$shared" | c++filt
  exit 1
fi
echo "$(wc -l <"$out_dir/avx_wide.names") four-lane functions, none named as an SSE2 one"
