#!/usr/bin/python3
"""Benchmarks of the converter: end to end against the decompressor, the
stages in samples per second, runs over many inputs, one run over many
tiny inputs against one over 1,000, and nuv10plot's picture of a day. Run through
bench/run.sh, which builds first. Never run by the tests.

Figures are medians over repeated, alternating runs; a stored baseline
(bench/baseline.json) flags every figure that got more than 10 % worse.
"""
import argparse
import ctypes
import gzip
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build-bench"
PAKVERT = BUILD / "pakvert" / "pakvert"
SYNTH = BUILD / "tools" / "nuv10synth"
STAGES = BUILD / "bench" / "pakvert_stages"
DUMP = BUILD / "tools" / "nuv10dump"
PLOT = ROOT / "tools" / "nuv10plot" / "nuv10plot.py"
WORK = ROOT / "bench" / "work"
BASELINE = ROOT / "bench" / "baseline.json"
SLOWER = 1.10  # a figure this much worse than the baseline is reported
# Figures that must stay within a bound of their own, whatever the baseline.
LIMITS = {"plot day: s": 5.0, "plot day: peak RSS MB": 300.0,
          "gzip day, SDS: ratio to the stream layout": 1.05}

# 12 channels: 3 each at 100, 40, 1 and 0.1 samples/s.
CHANNELS = [("HH", 100, 250), ("BH", 40, 200), ("LH", 1, 60), ("VH", 0.1, 30)]
# A day of the channels above as 32-bit samples: what the converter must hold.
DAY_SAMPLE_BYTES = 4 * sum(3 * rate * 86400 for _, rate, _ in CHANNELS)


def scenario(seconds, seed):
    lines = [
        f"seed {seed}",
        f"length seconds={seconds}s",
        "digitizer subformat=7 station=BNCH start=2024-03-01T00:00:00Z",
    ]
    for band, rate, nsamp in CHANNELS:
        for component in "ZNE":
            lines.append(f"channel {band}{component} type=int32 rate={rate} nsamp={nsamp}")
    return "\n".join(lines) + "\n"


def channel_map():
    return "".join(
        f"{band}{c} BNCH.XX.{band}{c}.00\n" for band, _, _ in CHANNELS for c in "ZNE"
    )


PR_SET_THP_DISABLE = 41


def without_huge_pages():
    """In the child: transparent huge pages off for this process and its
    children, as on a machine where they are set to never."""
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_THP_DISABLE)")


def run_measured(argv, stdout=subprocess.DEVNULL, cwd=None, huge_pages=True):
    """Runs a command; returns (seconds, peak RSS in bytes, minor faults)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.PIPE, cwd=cwd,
                            preexec_fn=None if huge_pages else without_huge_pages)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(map(str, argv))}\n{err}")
    return seconds, usage.ru_maxrss * 1024, usage.ru_minflt


def gzip_file(plain, target):
    with open(target, "wb") as out:
        subprocess.run(["gzip", "-6", "-c", str(plain)], stdout=out, check=True)


def record_offsets(manifest, seconds_per_piece, start):
    """Byte offsets at which each piece of `seconds_per_piece` begins."""
    pattern = re.compile(r"^TS rec=\d+ off=(\d+) .* beg=([0-9.]+) ")
    cuts = []
    next_cut = start + seconds_per_piece
    with open(manifest) as lines:
        for line in lines:
            found = pattern.match(line)
            if found and float(found.group(2)) >= next_cut:
                cuts.append(int(found.group(1)))
                next_cut += seconds_per_piece
    return cuts


def split(plain, cuts, stem):
    """Cuts a plain stream at the offsets into gzip pieces; returns their names."""
    names = []
    bounds = [0] + cuts + [plain.stat().st_size]
    with open(plain, "rb") as source:
        for k in range(len(bounds) - 1):
            piece = WORK / f"{stem}{k + 1:02d}.nuv10"
            with open(piece, "wb") as out:
                remaining = bounds[k + 1] - bounds[k]
                while remaining > 0:
                    block = source.read(min(remaining, 1 << 24))
                    out.write(block)
                    remaining -= len(block)
            gzip_file(piece, piece.with_suffix(".nuv10.gz"))
            piece.unlink()
            names.append(piece.with_suffix(".nuv10.gz"))
    return names


def make_data(days):
    WORK.mkdir(parents=True, exist_ok=True)
    (WORK / "chan.map").write_text(channel_map())
    start = 1709251200.0
    day = WORK / "day.nuv10"
    if not (WORK / "day.nuv10.gz").exists():
        print("making a 24-hour archive of 12 channels ...", flush=True)
        (WORK / "day.scenario").write_text(scenario(86400, 9))
        subprocess.run([SYNTH, "-f", WORK / "day.scenario", "-o", day, "-m", WORK / "day.manifest"],
                       check=True)
        gzip_file(day, WORK / "day.nuv10.gz")
        split(day, record_offsets(WORK / "day.manifest", 3600, start), "hour")
    if not day.exists():
        with open(day, "wb") as out:
            subprocess.run(["gzip", "-dc", WORK / "day.nuv10.gz"], stdout=out, check=True)
    daily = sorted(WORK.glob("days*.nuv10.gz"))
    if len(daily) != days:
        print(f"making {days} daily files ...", flush=True)
        for old in daily:
            old.unlink()
        plain = WORK / "days.nuv10"
        (WORK / "days.scenario").write_text(scenario(86400 * days, 10))
        subprocess.run(
            [SYNTH, "-f", WORK / "days.scenario", "-o", plain, "-m", WORK / "days.manifest"],
            check=True)
        split(plain, record_offsets(WORK / "days.manifest", 86400, start), "days")
        plain.unlink()
        (WORK / "days.manifest").unlink()
    return sorted(WORK.glob("hour*.nuv10.gz")), sorted(WORK.glob("days*.nuv10.gz"))


def convert(inputs, plain=False, huge_pages=True, layout="stream"):
    out = WORK / "out"
    shutil.rmtree(out, ignore_errors=True)
    argv = [PAKVERT, "-o", out, "-m", WORK / "chan.map", "-L", layout] + (
        ["-z"] if plain else []) + inputs
    return run_measured(argv, cwd=WORK, huge_pages=huge_pages)


def spread(values):
    return f"{min(values):.3f}..{max(values):.3f}"


def end_to_end(reps):
    gz = WORK / "day.nuv10.gz"
    plain = WORK / "day.nuv10"
    runs, inflates, igzips, plains, cats, small_pages, sds = [], [], [], [], [], [], []
    for _ in range(reps):
        runs.append(convert([gz]))
        sds.append(convert([gz], layout="sds"))
        inflates.append(run_measured(["gzip", "-dc", gz])[0])
        igzips.append(run_measured(["igzip", "-dc", gz])[0])
        small_pages.append(convert([gz], huge_pages=False))
        plains.append(convert([plain], plain=True))
        cats.append(run_measured(["cat", plain])[0])
    ratios = [r[0] / d for r, d in zip(runs, inflates)]
    plain_ratios = [p[0] / r[0] for p, r in zip(plains, runs)]
    return {
        "gzip day: pakvert s": statistics.median(r[0] for r in runs),
        "gzip day: gzip -dc s": statistics.median(inflates),
        "gzip day: ratio to gzip -dc": statistics.median(ratios),
        "gzip day: ratio spread": spread(ratios),
        "gzip day: igzip -dc s": statistics.median(igzips),
        "gzip day: ratio to igzip -dc": statistics.median(r[0] / d for r, d in zip(runs, igzips)),
        "gzip day: peak RSS MB": max(r[1] for r in runs) / 1e6,
        "gzip day: peak RSS ratio to samples held": max(r[1] for r in runs) / DAY_SAMPLE_BYTES,
        "gzip day: minor faults": statistics.median(r[2] for r in runs),
        "gzip day, huge pages off: ratio to gzip -dc": statistics.median(
            r[0] / d for r, d in zip(small_pages, inflates)),
        "gzip day, huge pages off: ratio to igzip -dc": statistics.median(
            r[0] / d for r, d in zip(small_pages, igzips)),
        "gzip day, huge pages off: minor faults": statistics.median(r[2] for r in small_pages),
        "gzip day, SDS: pakvert s": statistics.median(r[0] for r in sds),
        "gzip day, SDS: ratio to the stream layout": statistics.median(
            d[0] / r[0] for d, r in zip(sds, runs)),
        "gzip day, SDS: peak RSS MB": max(r[1] for r in sds) / 1e6,
        "plain day: pakvert s": statistics.median(p[0] for p in plains),
        "plain day: cat s": statistics.median(cats),
        "plain day: ratio to gzip run": statistics.median(plain_ratios),
        "plain day: peak RSS MB": max(p[1] for p in plains) / 1e6,
    }


def many_inputs(hours, days, reps):
    gz = WORK / "day.nuv10.gz"
    single, hourly = [], []
    for _ in range(reps):
        single.append(convert([gz]))
        hourly.append(convert(hours))
    together = [convert(days) for _ in range(max(1, reps // 2))]
    apart = [sum(convert([d])[0] for d in days) for _ in range(max(1, reps // 2))]
    return {
        "24 hourly files: s": statistics.median(h[0] for h in hourly),
        "24 hourly files: ratio to the daily file": statistics.median(
            h[0] / s[0] for h, s in zip(hourly, single)),
        "24 hourly files: peak RSS MB": max(h[1] for h in hourly) / 1e6,
        f"{len(days)} daily files in one run: s": statistics.median(t[0] for t in together),
        f"{len(days)} daily files in one run: ratio to single-day runs": statistics.median(
            t[0] for t in together) / statistics.median(apart),
        f"{len(days)} daily files in one run: peak RSS MB": max(t[1] for t in together) / 1e6,
    }


def make_tiny(count):
    """`count` tiny gzip inputs in WORK/tiny/, one packet of one channel each,
    the packets of one continuing timeseries; returns their names, short so
    that 100,000 of them fit on a command line."""
    tiny = WORK / "tiny"
    names = [f"{k:05d}.gz" for k in range(count)]
    if (tiny / "count").exists() and int((tiny / "count").read_text()) == count:
        return names
    print(f"making {count} tiny inputs ...", flush=True)
    shutil.rmtree(tiny, ignore_errors=True)
    tiny.mkdir(parents=True)
    (tiny / "chan.map").write_text("HHZ TINY.XX.HHZ.00\n")
    (tiny / "tiny.scenario").write_text(
        f"seed 12\nlength packets={count}\n"
        "digitizer subformat=7 station=TINY start=2024-03-01T00:00:00Z\n"
        "channel HHZ type=int32 rate=20 nsamp=20\n")
    plain = tiny / "tiny.nuv10"
    manifest = tiny / "tiny.manifest"
    subprocess.run([SYNTH, "-f", tiny / "tiny.scenario", "-o", plain, "-m", manifest], check=True)
    pattern = re.compile(r"^TS rec=\d+ off=(\d+) ")
    with open(manifest) as lines:
        offsets = [int(found.group(1)) for found in map(pattern.match, lines) if found]
    data = plain.read_bytes()
    offsets.append(len(data))
    for name, begin, end in zip(names, offsets, offsets[1:]):
        (tiny / name).write_bytes(gzip.compress(data[begin:end], 6, mtime=0))
    plain.unlink()
    manifest.unlink()
    (tiny / "count").write_text(f"{count}\n")
    return names


def tiny_inputs(count, reps):
    """Many tiny inputs in one run against 1,000 of them: the time per input
    must not grow with their number (at most 100 times the time of 1,000 for
    100,000)."""
    names = make_tiny(count)
    tiny = WORK / "tiny"

    def run(inputs):
        shutil.rmtree(tiny / "out", ignore_errors=True)
        return run_measured([PAKVERT, "-w", "-o", "out", "-m", "chan.map"] + inputs, cwd=tiny)

    few = [run(names[:1000]) for _ in range(reps)]
    many = [run(names) for _ in range(max(1, reps // 5))]
    return {
        "1000 tiny inputs: s": statistics.median(f[0] for f in few),
        f"{count} tiny inputs: s": statistics.median(m[0] for m in many),
        f"{count} tiny inputs: ratio to 1000 (linear: {count // 1000})":
            statistics.median(m[0] for m in many) / statistics.median(f[0] for f in few),
        f"{count} tiny inputs: peak RSS MB": max(m[1] for m in many) / 1e6,
    }


def plot_day(reps):
    """nuv10plot on the day of 12 channels (nuv10dump included): time and peak
    memory of the whole drawing, with the channel map naming the station."""
    out = WORK / "plot"
    runs = []
    for _ in range(reps):
        shutil.rmtree(out, ignore_errors=True)
        runs.append(run_measured(["/usr/bin/python3", PLOT, "--nuv10dump", DUMP, "-m",
                                  WORK / "chan.map", "-o", out, WORK / "day.nuv10.gz"]))
    return {
        "plot day: s": statistics.median(r[0] for r in runs),
        "plot day: peak RSS MB": max(r[1] for r in runs) / 1e6,
    }


def stages():
    result = subprocess.run(
        [STAGES, "--benchmark_format=json", "--benchmark_repetitions=5",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True)
    figures = {}
    for entry in json.loads(result.stdout)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            figures[f"stage {entry['run_name']}: Msamples/s"] = entry["samples/s"] / 1e6
    return figures


# Which way is worse for each kind of figure.
def worse(name, now, before):
    if not isinstance(now, (int, float)) or not isinstance(before, (int, float)) or before == 0:
        return False
    if "samples/s" in name:
        return now * SLOWER < before
    if name.endswith(" s") or "ratio" in name or "RSS" in name or "faults" in name:
        return now > before * SLOWER
    return False


def machine():
    thp = Path("/sys/kernel/mm/transparent_hugepage/enabled")
    setting = re.search(r"\[(\w+)\]", thp.read_text()).group(1) if thp.exists() else "n/a"
    return {"cores": os.cpu_count(), "transparent huge pages": setting}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=5, help="runs of each command (default 5)")
    parser.add_argument("--days", type=int, default=7, help="daily files for the many-inputs run")
    parser.add_argument("--tiny", type=int, default=100000,
                        help="tiny inputs for the many-tiny-inputs run (default 100000; 0: none)")
    parser.add_argument("--save-baseline", action="store_true",
                        help="store these figures as the baseline")
    args = parser.parse_args()

    hours, days = make_data(args.days)
    figures = {**machine(), **end_to_end(args.reps), **many_inputs(hours, days, args.reps),
               **(tiny_inputs(args.tiny, args.reps) if args.tiny >= 1000 else {}),
               **plot_day(args.reps), **stages()}
    baseline = json.loads(BASELINE.read_text()) if BASELINE.exists() else {}
    slower = []
    for name, value in figures.items():
        shown = f"{value:.3f}" if isinstance(value, float) else str(value)
        mark = ""
        if name in baseline and worse(name, value, baseline[name]):
            mark = f"   << worse than the baseline {baseline[name]:.3f}"
            slower.append(name)
        if name in LIMITS and value > LIMITS[name]:
            mark += f"   << over the limit {LIMITS[name]:.0f}"
            slower.append(name)
        print(f"{name:58s} {shown}{mark}")
    (WORK / "last.json").write_text(json.dumps(figures, indent=1) + "\n")
    if args.save_baseline:
        BASELINE.write_text(json.dumps(figures, indent=1) + "\n")
        print(f"baseline stored in {BASELINE}")
    if slower:
        print(f"{len(slower)} figure(s) more than 10 % worse than the baseline or over a limit")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
