#!/bin/sh
# Builds exact_values.cpp and a fresh copy of kavren_kernel.cpp as a consumer would, with one
# compiler and one flag set, then runs the result.
#
#   run_consumer.sh build COMPILER SOURCE_DIR OUT_DIR EXPECT_FUSION NEEDS_V3 FLAG...
#   run_consumer.sh run   EXECUTABLE NEEDS_V3
#
# SOURCE_DIR is the project's src/; OUT_DIR receives the objects and the program. EXPECT_FUSION
# (0 or 1) is passed to the program as KAVREN_CONSUMER_EXPECT_FUSION. NEEDS_V3=1 marks a program
# built for x86-64-v3, which is run only where the processor has AVX2 and FMA. The mode `run`
# runs an already built program under the same rule.
#
# Exit status: the program's, 1 when a build step fails, 77 (skipped) when the compiler is not
# installed or the processor cannot run an x86-64-v3 program.

set -u

skip=77

# Whether /proc/cpuinfo lists both avx2 and fma: the features x86-64-v3 code relies on for the
# arithmetic under test (the other v3 features come with them on every such processor).
cpu_runs_v3() {
  [ -r /proc/cpuinfo ] || return 1
  flags=$(grep -m1 '^flags' /proc/cpuinfo)
  case " $flags " in *" avx2 "*) ;; *) return 1 ;; esac
  case " $flags " in *" fma "*) ;; *) return 1 ;; esac
  return 0
}

run_program() {
  program=$1
  needs_v3=$2
  if [ "$needs_v3" = 1 ] && ! cpu_runs_v3; then
    echo "SKIPPED: this processor lacks AVX2 or FMA, so the x86-64-v3 build cannot run"
    exit $skip
  fi
  "$program"
  exit $?
}

mode=$1
shift
if [ "$mode" = run ]; then
  run_program "$1" "$2"
fi
if [ "$mode" != build ]; then
  echo "usage: run_consumer.sh build|run ..." >&2
  exit 2
fi

compiler=$1
source_dir=$2
out_dir=$3
expect_fusion=$4
needs_v3=$5
shift 5

if ! command -v "$compiler" >/dev/null 2>&1; then
  echo "SKIPPED: $compiler is not installed"
  exit $skip
fi

test_dir=$(dirname "$0")
mkdir -p "$out_dir" || exit 1
rm -f "$out_dir/kavren_kernel.o" "$out_dir/exact_values.o" "$out_dir/exact_values"

# Without -ffp-contract=off, as every consumer compiles: the kernel's results must not depend on
# it.
common="-std=c++20 -Wall -Wextra -Wpedantic -I$source_dir"
echo "$compiler $* ($("$compiler" --version | head -n 1))"
# shellcheck disable=SC2086  # $common is a list of words.
"$compiler" $common "$@" -c "$source_dir/kavren_kernel/kavren_kernel.cpp" \
  -o "$out_dir/kavren_kernel.o" || exit 1
# shellcheck disable=SC2086
"$compiler" $common "$@" -DKAVREN_CONSUMER_LOCAL_PANIC \
  -DKAVREN_CONSUMER_EXPECT_FUSION="$expect_fusion" -c "$test_dir/exact_values.cpp" \
  -o "$out_dir/exact_values.o" || exit 1
"$compiler" "$@" "$out_dir/exact_values.o" "$out_dir/kavren_kernel.o" -o "$out_dir/exact_values" \
  || exit 1

run_program "$out_dir/exact_values" "$needs_v3"
