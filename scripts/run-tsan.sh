#!/usr/bin/env bash
# Builds the converter, its tests and the stream writer with ThreadSanitizer
# into their own directory, runs the converter's tests, then converts a set
# of inputs of every kind (gzip and plain, good, damaged and missing) in runs
# of several inputs each. Any report of ThreadSanitizer fails the script,
# whether it comes from a test program or from a converter that a test
# started: every instrumented process writes its reports into one directory,
# which must stay empty, and stops at its first one with exit status 66.
#
#   scripts/run-tsan.sh
#
# Environment:
#   PAKVERT_TSAN_BUILD  build directory (default build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PAKVERT_TSAN_BUILD:-build-tsan}
cmake -S . -B "$build" -DPAKVERT_WERROR=ON -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPAKVERT_SANITIZE=thread >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target pakvert pakvert_tests nuv10synth mslist
build=$(cd "$build" && pwd)
pakvert=$build/pakvert/pakvert
synth=$build/tools/nuv10synth
mslist=$build/tools/mslist

# The tests start the converter of this build directory: it must be
# instrumented too, or its races would go unseen.
for program in "$pakvert" "$build/tests/pakvert/pakvert_tests" "$synth"; do
  if ! nm "$program" | grep __tsan_func_entry >/dev/null; then
    echo "run-tsan: $program is not built with ThreadSanitizer" >&2
    exit 1
  fi
done

# The runtime of some compilers cannot lay out its shadow memory where a
# kernel with more than 28 bits of address randomization may put a program;
# such a program stops at once ("unexpected memory mapping"), now and then
# or always. Without randomization for this run it can.
norandom=(setarch "$(uname -m)" -R)
launch=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
  launch=("${norandom[@]}")
fi
probe=$build/tsan-probe.log
if ! "${launch[@]}" "$synth" -n 1 -o /dev/null 2>"$probe"; then
  launch=("${norandom[@]}")
  if ! "${launch[@]}" "$synth" -n 1 -o /dev/null 2>>"$probe"; then
    echo "run-tsan: programs built with ThreadSanitizer do not start here:" >&2
    cat "$probe" >&2
    exit 1
  fi
fi
if [ ${#launch[@]} -ne 0 ]; then
  echo "run-tsan: address randomization is off for this run (${launch[*]})"
fi

reports=$build/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$reports/report"

failed=0
"${launch[@]}" ctest --test-dir "$build" -L '^pakvert_tests$' --output-on-failure \
  --parallel "$(nproc)" || failed=1

# Runs over several inputs: three mapped channels, so that channels are
# packed on threads of their own; the next gzip input is inflated while the
# current one is written. Each run has an input it cannot read, so it ends
# with status 1; any other status (66: a report) fails the script.
work=$build/tsan-inputs
rm -rf "$work"
mkdir -p "$work"
printf 'HHZ ST1.XX.HHZ.00\nHHN ST1.XX.HHN.00\nHHE ST1.XX.HHE.00\n' >"$work/chan.map"
# An hour apart, with the digitizer's clock (10^5 tics a second) going on.
stream() { # name, hour, packets
  "${launch[@]}" "$synth" -n "$3" -o "$work/$1" \
    -e "digitizer start=2024-03-01T0$2:00:00Z sys=$((1000000 + $2 * 360000000)) seqno=$(($2 * 100000 + 1))"
}
stream early.nuv 0 3000
stream middle.nuv 1 2000
stream late.nuv 2 3000
for name in early middle late; do
  gzip -1 -c "$work/$name.nuv" >"$work/$name.gz"
done
size=$(stat -c %s "$work/middle.gz")
head -c $((size / 2)) "$work/middle.gz" >"$work/cut.gz"
size=$(stat -c %s "$work/middle.nuv")
{
  head -c $((size / 2)) "$work/middle.nuv"
  tail -c 5000 "$work/middle.gz"
  tail -c $((size / 2)) "$work/middle.nuv"
} >"$work/garbled.nuv"
cp "$work/middle.nuv" "$work/plainonly"

convert() { # label, arguments...
  local label=$1 status=0
  shift
  rm -rf "$work/out"
  (cd "$work" && LEAPSECONDS=/usr/share/zoneinfo/leapseconds \
    "${launch[@]}" "$pakvert" -s -m chan.map -o out "$@") >"$work/$label.log" 2>&1 || status=$?
  if [ "$status" -ne 1 ]; then
    echo "run-tsan: $label inputs: exit status $status, not 1 (see $work/$label.log)" >&2
    failed=1
  else
    local written
    mapfile -t written < <(find "$work/out" -type f)
    if [ ${#written[@]} -eq 0 ] || ! "${launch[@]}" "$mslist" "${written[@]}" >/dev/null; then
      echo "run-tsan: $label inputs: no readable output in $work/out" >&2
      failed=1
    fi
  fi
}
# Gzip inputs: good, cut short, missing, a plain file without its ".gz", good.
convert gzip early cut missing plainonly late
# Plain inputs: good, garbled in the middle, missing, a gzip file, good.
convert plain -z early.nuv garbled.nuv missing.nuv middle.gz late.nuv

# The first report whole, then the summary of each (one per process).
mapfile -t kept < <(find "$reports" -type f | sort)
if [ ${#kept[@]} -ne 0 ]; then
  echo "---- ${kept[0]}"
  cat "${kept[0]}"
  echo "----"
  for report in "${kept[@]}"; do
    echo "$(basename "$report"): $(grep -m1 '^SUMMARY' "$report" || head -n2 "$report" | tail -n1)"
  done
  echo "run-tsan: ${#kept[@]} processes reported; the reports are kept in $reports" >&2
  exit 1
fi
if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "run-tsan: no reports"
