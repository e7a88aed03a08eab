#!/usr/bin/env bash
# Fuzzes the probe decoder, the player's conversion, the option surface or the device readers.
#
#   scripts/fuzz.sh TARGET SECONDS   one target (probe, convert, options, device) for that long
#   scripts/fuzz.sh --smoke          every target briefly: a broken harness or an old crash fails
#
# Builds build-fuzz with clang (libFuzzer, ASan, UBSan). Each target keeps its corpus in
# build-fuzz/corpus/TARGET (started from the generated seeds) and writes what it finds
# (crash-*, leak-*, timeout-*, oom-*) into build-fuzz/findings/TARGET.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
qarv_install_packages

TARGETS=(probe convert options device)
declare -A SEEDS=([probe]=media [convert]=media [options]=options [device]=device)
# Inputs of a smoke run: enough for every target to pass its seeds and mutate for a while.
declare -A SMOKE_RUNS=([probe]=4000 [convert]=600 [options]=1500 [device]=4000)

usage() {
  echo "usage: $0 TARGET SECONDS | --smoke   (TARGET: ${TARGETS[*]})" >&2
  exit 2
}

smoke=0
if [ "${1:-}" = "--smoke" ] && [ $# -eq 1 ]; then
  smoke=1
  targets=("${TARGETS[@]}")
elif [ $# -eq 2 ] && [[ -n "${SEEDS[$1]:-}" ]] && [[ "$2" =~ ^[0-9]+$ ]]; then
  targets=("$1")
  seconds="$2"
else
  usage
fi

dir="$QARV_ROOT/build-fuzz"
qarv_build "$dir" -DQARV_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -- \
  qarv_fuzz_seed_set $(printf 'qarv_fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$QARV_ROOT/tests/fuzz/lsan.supp:print_suppressions=0"
status=0
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  findings="$dir/findings/$t"
  mkdir -p "$corpus" "$findings"
  # Each run in a scratch folder: nothing a target writes by a relative name lands elsewhere.
  work="$(mktemp -d)"
  limits=(-rss_limit_mb=2048 -timeout=20 -artifact_prefix="$findings/" -print_final_stats=1)
  echo "== $t"
  if [ $smoke -eq 1 ]; then
    (cd "$work" && "$dir/tests/fuzz/qarv_fuzz_$t" "${limits[@]}" -runs="${SMOKE_RUNS[$t]}" -seed=1 \
      "$corpus" "$dir/tests/fuzz/seeds/${SEEDS[$t]}") || status=1
  else
    (cd "$work" && "$dir/tests/fuzz/qarv_fuzz_$t" "${limits[@]}" -max_total_time="$seconds" \
      "$corpus" "$dir/tests/fuzz/seeds/${SEEDS[$t]}") || status=1
  fi
  rm -rf "$work"
done
exit $status
