#!/bin/sh
# Builds the benchmark twice and prints the kernel / peer ratio table of each build.
#
#   bash bench/run.sh [--build-only]
#
# build-bench-default: the project's default flags (RelWithDebInfo: -O2, SSE2).
# build-bench-v3: -O3 -march=x86-64-v3 -mno-fma. FMA stays off because Eigen calls fused
# instructions directly where the target has them, which would be a different computation; with
# it off, the kernel and both peers do the same non-fused arithmetic.
# Both directories sit in the source tree's root. --build-only configures and builds both and runs
# nothing (for CI). Google Benchmark's own output (its context, and the mean, median, standard
# deviation and coefficient of variation of every timing) comes as it runs when standard error is a
# terminal, in colour; otherwise it goes to benchmark.log in each build directory, and only the
# tables are printed. Exit status 1 when a build fails, the benchmark was not configured (Google
# Benchmark, GLM or Eigen missing) or a run fails.

set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build_only=0
case "${1-}" in
  "") ;;
  --build-only) build_only=1 ;;
  *) echo "usage: bash bench/run.sh [--build-only]" >&2; exit 2 ;;
esac

# configure_and_build DIR CMAKE_ARGUMENT...: the benchmark alone, without the test tree.
configure_and_build() {
  dir=$1
  shift
  cmake -S "$root" -B "$dir" -DKAVREN_BUILD_TESTS=OFF "$@" >"$dir/configure.log" 2>&1 || {
    cat "$dir/configure.log" >&2
    exit 1
  }
  if [ ! -d "$dir/bench/CMakeFiles/kavren_bench.dir" ]; then
    grep 'kavren_bench skipped' "$dir/configure.log" >&2 ||
      echo "kavren_bench was not configured in $dir" >&2
    exit 1
  fi
  cmake --build "$dir" --target kavren_bench -j "$(nproc)"
}

default_dir=$root/build-bench-default
v3_dir=$root/build-bench-v3
mkdir -p "$default_dir" "$v3_dir"
configure_and_build "$default_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
configure_and_build "$v3_dir" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS=-march=x86-64-v3 -mno-fma"
[ "$build_only" = 1 ] && exit 0

# run_benchmark DIR: the ratio table of DIR's build in DIR/ratios.txt. The run writes its timings to
# standard error as they come, which is worth watching on a terminal only: elsewhere they would
# bury the tables, so they are kept in DIR/benchmark.log and shown only when the run fails.
run_benchmark() {
  dir=$1
  if [ -t 2 ]; then
    "$dir/bench/kavren_bench" >"$dir/ratios.txt" || exit 1
  else
    echo "running $dir/bench/kavren_bench, Google Benchmark's output in $dir/benchmark.log"
    "$dir/bench/kavren_bench" >"$dir/ratios.txt" 2>"$dir/benchmark.log" || {
      cat "$dir/benchmark.log" >&2
      exit 1
    }
  fi
}

run_benchmark "$default_dir"
run_benchmark "$v3_dir"

echo
echo "processor: $(lscpu | sed -n 's/^Model name: *//p')"
echo
echo "default flags (RelWithDebInfo: -O2, SSE2), kernel / peer, medians of 7:"
cat "$default_dir/ratios.txt"
echo
echo "-O3 -march=x86-64-v3 -mno-fma, kernel / peer, medians of 7:"
cat "$v3_dir/ratios.txt"
