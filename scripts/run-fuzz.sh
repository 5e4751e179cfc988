#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, several at
# once, starting from a fresh copy of its seed corpus in fuzz/corpus/<target>/
# (the repository is never written). Any finding (a crash, a sanitizer report,
# a leak, a hang, memory beyond the limits, a failed check of a target) makes
# the script fail; the input that caused it is kept in the findings directory.
#
#   scripts/run-fuzz.sh [seconds-per-target]     default 60
#
# Environment:
#   PAKVERT_FUZZ_BUILD     build directory (default build-fuzz)
#   PAKVERT_FUZZ_FINDINGS  where crash inputs and logs go (default <build>/findings)
#   PAKVERT_FUZZ_JOBS      targets run (and compiler jobs) at once (default: the
#                          machine's cores, at most one per target)
#   PAKVERT_FUZZ_TARGETS   targets to run, blank-separated (default: all)
#
# Reproduce a finding:  <build>/fuzz/fuzz_<target> <findings>/<target>/crash-...
# A longer search:      scripts/run-fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

all_targets=(nuv10_record converter gunzip channel_map leapseconds attodt tokenize kvsplit)
read -r -a targets <<<"${PAKVERT_FUZZ_TARGETS:-${all_targets[*]}}"
build=${PAKVERT_FUZZ_BUILD:-build-fuzz}
findings=${PAKVERT_FUZZ_FINDINGS:-$build/findings}
cores=$(nproc)
jobs=${PAKVERT_FUZZ_JOBS:-$cores}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]] || [ "$jobs" -gt "$cores" ]; then
  jobs=$cores
fi
if [ "$jobs" -gt "${#targets[@]}" ]; then
  jobs=${#targets[@]}
fi

scripts/install-deps.sh clang libclang-rt-14-dev

build_targets=()
for target in "${targets[@]}"; do
  if [ ! -d "fuzz/corpus/$target" ]; then
    echo "run-fuzz: no target $target (no fuzz/corpus/$target)" >&2
    exit 2
  fi
  build_targets+=(--target "fuzz_$target")
done
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAKVERT_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --parallel "$jobs" "${build_targets[@]}"

work=$build/fuzz-work
rm -rf "$work"
mkdir -p "$work" "$findings"
work=$(cd "$work" && pwd)
findings=$(cd "$findings" && pwd)
# Findings of earlier runs stay; this run's are those newer than the marker.
started=$work/.started
touch "$started"

# Packet streams need room for a packet of the largest length (16384 bytes)
# and a few more, and gzip files room for several members; the text readers
# do with libFuzzer's default.
max_len() {
  case $1 in
  nuv10_record | converter | gunzip) echo 40000 ;;
  *) echo 4096 ;;
  esac
}

# Runs one target; its exit status is libFuzzer's (0: nothing found).
run_target() {
  local target=$1
  local binary corpus log
  binary=$(cd "$build/fuzz" && pwd)/fuzz_$target
  corpus=$work/$target
  log=$findings/$target.log
  mkdir -p "$findings/$target"
  cp -R "fuzz/corpus/$target" "$corpus"
  # A memory limit makes an allocation sized by an unchecked length field a
  # finding; the closed output streams keep the converter's messages out.
  (cd "$work" && "$binary" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=512 \
    -malloc_limit_mb=256 -max_len="$(max_len "$target")" -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$findings/$target/" "$corpus") >"$log" 2>&1
}

echo "run-fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
declare -A status=()
running=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  run_target "$target" &
  running+=("$target:$!")
done

failed=0
for entry in "${running[@]}"; do
  target=${entry%%:*}
  pid=${entry##*:}
  if wait "$pid"; then
    status[$target]=ok
  else
    status[$target]=FOUND
    failed=1
  fi
done

for target in "${targets[@]}"; do
  log=$findings/$target.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  printf 'run-fuzz: %-13s %-5s %s runs\n' "$target" "${status[$target]}" "${runs:-?}"
  if [ "${status[$target]}" != ok ]; then
    echo "---- $target: the end of $log"
    grep -v '^INFO\|^#' "$log" | tail -40
    find "$findings/$target" -type f -newer "$started" | sed 's/^/  kept: /'
    echo "----"
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "run-fuzz: findings kept in $findings" >&2
  exit 1
fi
