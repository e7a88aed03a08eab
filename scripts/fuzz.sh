#!/usr/bin/env bash
# Fuzzes the probe decoder, the player's conversion, the option surface, the device readers or the
# player's video list.
#
#   scripts/fuzz.sh --smoke                 every target briefly: a broken harness or an old crash fails
#   scripts/fuzz.sh TARGET SECONDS          one target (probe, convert, options, device, list) for that long
#   scripts/fuzz.sh --long TARGET SECONDS   a campaign: as above, then what it found that reaches new
#                                           code is merged into the kept corpus (minimized)
#   scripts/fuzz.sh --long TARGET SECONDS --ubsan-only
#                                           the campaign under UBSan alone (build-fuzz-ubsan), many times
#                                           faster on media; the kept corpus is then replayed under ASan
#   scripts/fuzz.sh --coverage              the kept corpora replayed under source-based coverage: the
#                                           share of lines reached per folder, and the functions never reached
#
# Builds build-fuzz with clang (libFuzzer, ASan, UBSan; build-fuzz-cov for --coverage). Every run
# starts from the kept corpus (tests/fuzz/corpus/TARGET, committed), the generated seeds and the
# inputs of past findings (tests/fuzz/regressions/TARGET, replayed every time), with the target's
# dictionary (tests/fuzz/dict/). New inputs go to build-fuzz/corpus/TARGET; crash-*, leak-*,
# timeout-*, oom-* and slow-unit-* inputs to build-fuzz/findings/TARGET.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
qarv_install_packages

TARGETS=(probe convert options device list)
declare -A SEEDS=([probe]=media [convert]=media [options]=options [device]=device [list]=media)
declare -A DICT=([probe]=media [convert]=media [options]=options [device]=device [list]=media)
# Inputs of a smoke run beyond the starting ones: enough for every target to mutate for a while.
declare -A SMOKE_RUNS=([probe]=4000 [convert]=600 [options]=1500 [device]=4000 [list]=1000)
# The longest input a target is given (libFuzzer cuts longer ones). The probe reads only headers
# and a few pictures: cut at 64 kB, the 293 inputs kept before the cut still reached every edge
# they reached whole, in 4.5 MB instead of 10.3.
declare -A MAX_LEN=([probe]=65536)
FUZZ_DIR="$QARV_ROOT/tests/fuzz"

usage() {
  echo "usage: $0 --smoke | TARGET SECONDS | --long TARGET SECONDS [--ubsan-only] | --coverage   (TARGET: ${TARGETS[*]})" >&2
  exit 2
}

is_target() { [[ -n "${SEEDS[${1:-}]:-}" ]]; }

mode=run
ubsan_only=0
case "${1:-}" in
  --smoke) [ $# -eq 1 ] || usage; mode=smoke; targets=("${TARGETS[@]}") ;;
  --coverage) [ $# -eq 1 ] || usage; mode=coverage; targets=("${TARGETS[@]}") ;;
  --long)
    [ $# -eq 3 ] || { [ $# -eq 4 ] && [ "$4" = --ubsan-only ]; } || usage
    is_target "$2" && [[ "$3" =~ ^[0-9]+$ ]] || usage
    mode=long; targets=("$2"); seconds="$3"; [ $# -eq 4 ] && ubsan_only=1 ;;
  *)
    [ $# -eq 2 ] && is_target "$1" && [[ "$2" =~ ^[0-9]+$ ]] || usage
    targets=("$1"); seconds="$2" ;;
esac

fuzzer_flags() {  # TARGET: the flags every run of the target has
  echo -rss_limit_mb=2048 -timeout=20 -dict="$FUZZ_DIR/dict/${DICT[$1]}.dict" \
    ${MAX_LEN[$1]:+-max_len=${MAX_LEN[$1]}}
}

# The folders a run reads its starting inputs from, after its own corpus (which it writes to).
start_folders() {  # TARGET BUILD_DIR
  local t="$1" dir="$2" f
  for f in "$FUZZ_DIR/corpus/$t" "$dir/tests/fuzz/seeds/${SEEDS[$t]}" "$FUZZ_DIR/regressions/$t"; do
    [ -d "$f" ] && echo "$f"
  done
  return 0
}

if [ $mode = coverage ]; then
  dir="$QARV_ROOT/build-fuzz-cov"
  qarv_build "$dir" -DQARV_FUZZ=ON -DQARV_FUZZ_COVERAGE=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -- \
    qarv_fuzz_seed_set $(printf 'qarv_fuzz_%s ' "${targets[@]}")
  profiles="$dir/profiles"
  rm -rf "$profiles" && mkdir -p "$profiles"
  objects=()
  for t in "${targets[@]}"; do
    work="$(mktemp -d)"
    export TMPDIR="$work"
    echo "== $t: replaying $(for f in $(start_folders "$t" "$dir"); do ls "$f"; done | wc -l) inputs"
    # Each input in a process of its own would take long; one process replays them all.
    # The first folder is where libFuzzer would save inputs: a scratch one, so the kept corpus stays.
    mkdir "$work/new"
    (cd "$work" && LLVM_PROFILE_FILE="$profiles/$t-%p.profraw" \
      "$dir/tests/fuzz/qarv_fuzz_$t" $(fuzzer_flags "$t") -runs=0 "$work/new" $(start_folders "$t" "$dir") \
      >/dev/null 2>"$work/log") || { tail -20 "$work/log"; exit 1; }
    rm -rf "$work"
    unset TMPDIR
    objects+=(-object "$dir/tests/fuzz/qarv_fuzz_$t")
  done
  llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"
  "$QARV_ROOT/scripts/coverage_report.py" "$profiles/all.profdata" "$QARV_ROOT" "${objects[@]}"
  exit 0
fi

fuzz_build() {  # BUILD_DIR SANITIZERS
  qarv_build "$1" -DQARV_FUZZ=ON -DQARV_FUZZ_COVERAGE=OFF -DQARV_FUZZ_SANITIZERS="$2" -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -- qarv_fuzz_seed_set $(printf 'qarv_fuzz_%s ' "${targets[@]}")
}
asan_dir="$QARV_ROOT/build-fuzz"
fuzz_build "$asan_dir" address,undefined
dir="$asan_dir"
if [ $ubsan_only -eq 1 ]; then
  # Under ASan every large allocation is a fresh mapping, and a media input makes many (each decoder
  # the probing opens): UBSan alone explores far more inputs in the time, ASan checks what is kept.
  dir="$QARV_ROOT/build-fuzz-ubsan"
  fuzz_build "$dir" undefined
fi
# ASan cannot see what the libraries write past a buffer of ours; without ASan glibc's heap checks
# catch some of it, but they abort with the heap's lock held and libFuzzer's handler, which
# allocates, then waits for ever. The job dies of the abort instead (its input is lost; the
# campaign counts it below and fails, and the library's message is in the log).
abort_flags=()
[ $ubsan_only -eq 1 ] && abort_flags=(-handle_abrt=0)

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Without ASan, glibc maps and unmaps every large block a decoder opening asks for, and the page
# faults of touching them again take about a quarter of a media target's time: keep them in the heap.
export GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=268435456
export LSAN_OPTIONS="suppressions=$FUZZ_DIR/lsan.supp:print_suppressions=0"
status=0
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  findings="$dir/findings/$t"
  mkdir -p "$corpus" "$findings"
  # Each run in a scratch folder, also its temporary one: nothing a target writes lands elsewhere,
  # and a campaign's many processes leave nothing behind.
  work="$(mktemp -d)"
  export TMPDIR="$work"
  flags=($(fuzzer_flags "$t") -artifact_prefix="$findings/" -print_final_stats=1)
  echo "== $t"
  if [ $mode = smoke ]; then
    (cd "$work" && "$dir/tests/fuzz/qarv_fuzz_$t" "${flags[@]}" -runs="${SMOKE_RUNS[$t]}" -seed=1 \
      "$corpus" $(start_folders "$t" "$dir")) || status=1
  else
    # A campaign goes on past a finding (each is written to the findings folder) until its time is up.
    extra=()
    [ $mode = long ] && extra=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 "${abort_flags[@]}")
    (cd "$work" && "$dir/tests/fuzz/qarv_fuzz_$t" "${flags[@]}" "${extra[@]}" -max_total_time="$seconds" \
      "$corpus" $(start_folders "$t" "$dir") 2>&1 | tee "$work/log") || status=1
    if [ $mode = long ]; then
      # A campaign that found something still keeps what it learnt; the findings fail it below.
      status=0
      # The kept corpus again, minimized: the fewest inputs that reach all the code the kept and
      # the new ones reach together.
      merged="$(mktemp -d -p "$work")"
      mkdir -p "$FUZZ_DIR/corpus/$t"  # a new target has no kept corpus yet
      (cd "$work" && "$dir/tests/fuzz/qarv_fuzz_$t" $(fuzzer_flags "$t") -merge=1 "$merged" \
        "$FUZZ_DIR/corpus/$t" "$corpus" >"$work/merge.log" 2>&1) || { tail -20 "$work/merge.log"; status=1; }
      if [ $status -eq 0 ]; then
        rm -rf "$FUZZ_DIR/corpus/$t" && mkdir -p "$FUZZ_DIR/corpus/$t" && cp "$merged"/* "$FUZZ_DIR/corpus/$t"/
        echo "kept corpus: $(ls "$FUZZ_DIR/corpus/$t" | wc -l) inputs, $(du -sh "$FUZZ_DIR/corpus/$t" | cut -f1)"
      fi
      if [ $status -eq 0 ] && [ "$dir" != "$asan_dir" ]; then
        # Every kept input once under ASan: a memory fault the UBSan build could not see is a finding.
        mkdir "$work/replay"
        (cd "$work" && "$asan_dir/tests/fuzz/qarv_fuzz_$t" $(fuzzer_flags "$t") -runs=0 \
          -artifact_prefix="$findings/" "$work/replay" "$FUZZ_DIR/corpus/$t" >"$work/replay.log" 2>&1) ||
          { tail -20 "$work/replay.log"; status=1; }
        echo "kept corpus replayed under ASan: $(grep -Eo 'INITED.*' "$work/replay.log" | tail -1)"
      fi
      rm -rf "$merged"
      grep -E "^#[0-9]+.*(DONE|cov:)" "$work/log" | tail -1 || true
      found=$(find "$findings" -type f | wc -l)
      echo "findings in $findings: $found"
      [ "$found" -eq 0 ] || status=1
      # Failed jobs as libFuzzer counted them (out of memory, time-outs, crashes): more than the
      # inputs written means some died without one.
      failed=$(grep -Eo 'oom/timeout/crash: [0-9]+/[0-9]+/[0-9]+' "$work/log" | tail -1 | grep -Eo '[0-9]+/[0-9]+/[0-9]+' |
        awk -F/ '{print $1 + $2 + $3}' || true)
      if [ "${failed:-0}" -gt "$found" ]; then
        echo "libFuzzer counted $failed failed jobs, more than the inputs written: see the log above"
        status=1
      fi
    fi
  fi
  rm -rf "$work"
  unset TMPDIR
done
exit $status
