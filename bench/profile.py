#!/usr/bin/python3
"""Where a conversion's time goes: runs pakvert under `perf record` and sorts
its CPU time by phase (the packet loop, then the writes at the input's end),
by thread (the packet loop's, the inflater's, the packing threads') and by
stage (inflate, framing, decoding, accumulation, fresh memory: its first
touch, growth and release, packing, writing), with the waiting of the packet
loop's thread: the phase's wall time less that thread's CPU time.

    bench/profile.py [PAKVERT ARGUMENT ...]

Without arguments it converts the benchmark's gzip day (bench/work, made by
bench/run.sh) with build-bench's pakvert into bench/work/out. Needs `perf`
(Debian package linux-perf). Figures from a shared machine vary from run to
run: compare runs made one after another.
"""
import collections
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / "bench" / "work"
PAKVERT = ROOT / "build-bench" / "pakvert" / "pakvert"
PERIOD_NS = 250_000  # one sample per quarter millisecond of CPU time

# Stages by the function a sample was taken in or one it was called from;
# the first that matches names the sample.
STAGES = [
    ("fresh memory", re.compile(r"clear_page|clear_huge_page|folio_zero|do_huge_pmd_anonymous|"
                                r"move_huge_pmd|zap_huge_pmd|pvm_set_pmd|mremap|munmap|madvise")),
    ("packing", re.compile(r"steim|msr_|ms_gswap|packSamples|packRun|finishRecord|"
                           r"collectRecord|RecordSink|kit_pack|ms_pack")),
    ("writing", re.compile(r"pwrite|copy_folio_from_iter|ext4_|fallocate|generic_perform_write")),
    ("framing", re.compile(r"_copy_to_iter|ksys_read|_IO_|fread|getc|pakvert_pkt_read|Reader|"
                           r"readPacket")),
    ("decoding", re.compile(r"nuv10Unpack|utilUnpack")),
    ("accumulation", re.compile(r"pakvert_pkt_add|copySamples|memmove|memcpy|populateFor")),
]
INFLATING = re.compile(r"inflate|huffman|isal|crc32|gunzip", re.IGNORECASE)


def record(args):
    data = WORK / "profile.data"
    subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-c", str(PERIOD_NS), "-g",
                    "-o", data, "--", *args], check=True, cwd=WORK,
                   stdout=subprocess.DEVNULL)
    script = subprocess.run(["perf", "script", "-i", data, "-F", "tid,time,ip,sym"],
                            check=True, capture_output=True, text=True).stdout
    samples = []  # (thread, time, frames from the innermost out)
    for block in script.split("\n\n"):
        lines = [line for line in block.splitlines() if line.strip()]
        if not lines:
            continue
        head = lines[0].split()
        frames = [line.split(None, 1)[1] if len(line.split()) > 1 else "?" for line in lines[1:]]
        samples.append((int(head[0]), float(head[1].rstrip(":")), frames))
    return samples


def stage_of(frames):
    for name, pattern in STAGES:
        if any(pattern.search(frame) for frame in frames):
            return name
    return "other"


def report(samples):
    seconds = PERIOD_NS / 1e9
    first = {}
    last = {}
    frames_of = collections.defaultdict(list)
    for thread, when, frames in samples:
        first.setdefault(thread, when)
        last[thread] = when
        frames_of[thread].extend(frames[:1])
    main = min(first, key=first.get)
    inflaters = {t for t, leaves in frames_of.items()
                 if t != main and any(INFLATING.search(f) for f in leaves)}
    packers = set(first) - inflaters - {main}
    start = first[main]
    # The input's end begins with the first record packed, on any thread.
    loop_end = min((when for thread, when, frames in samples
                    if thread not in inflaters and stage_of(frames) == "packing"),
                   default=last[main])
    end = last[main]

    table = collections.Counter()
    busy = collections.Counter()
    for thread, when, frames in samples:
        phase = "packet loop" if when < loop_end else "input's end"
        who = "loop" if thread == main else "inflater" if thread in inflaters else "packers"
        stage = "inflate" if who == "inflater" else stage_of(frames)
        if who == "packers" and stage in ("accumulation", "other"):
            stage = "packing"  # the records copied out of libmseed's buffer
        table[(phase, who, stage)] += seconds
        if who == "loop":
            busy[phase] += seconds
    total = sum(table.values())
    print(f"CPU {total:.3f} s; packet loop {loop_end - start:.3f} s wall, "
          f"input's end {end - loop_end:.3f} s wall")
    for phase, wall in (("packet loop", loop_end - start), ("input's end", end - loop_end)):
        print(f"\n{phase}: the loop's thread waits {max(0.0, wall - busy[phase]):.3f} s")
        rows = sorted(((v, k) for k, v in table.items() if k[0] == phase), reverse=True)
        for value, (_, who, stage) in rows:
            if value / total >= 0.002:
                print(f"  {who:9} {stage:13} {value:7.3f} s {100 * value / total:5.1f} %")


def main():
    if shutil.which("perf") is None:
        sys.exit("perf is not installed (Debian package linux-perf)")
    args = sys.argv[1:] or [str(PAKVERT), "-o", "out", "-m", "chan.map", "day.nuv10.gz"]
    if not sys.argv[1:]:
        shutil.rmtree(WORK / "out", ignore_errors=True)
    report(record(args))


if __name__ == "__main__":
    main()
