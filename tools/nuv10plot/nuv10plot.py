#!/usr/bin/python3
"""nuv10plot: a picture of a station's clock and data coverage.

Reads the CSV rows of `nuv10dump --csv` (from a file, the standard input, or
by running nuv10dump on packet files) and writes one PNG per station with
four panels over a common UTC time axis:

  - packet coverage per channel, with gaps and repeats marked;
  - the clock offset (external time minus the system time of the last 1-Hz
    pulse), as its change from the first packet, in milliseconds;
  - the clock status flags (init, avail, PPS, locked, suspect) as a strip;
  - the increment error of every packet, in samples.

The reading and the series are plain functions so that they can be checked
without drawing.
"""

import argparse
import csv
import datetime
import io
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass

COLUMNS = (
    "station", "channel", "begin", "end", "begin_utc", "system_ns", "external_ns", "pps_ns",
    "offset_ns", "status_word", "init", "avail", "pps", "locked", "suspect", "incerr_samp",
    "incerr_ns", "nsamp", "rate",
)

# Status flags in strip order; for each, the value that is good news.
STATUS_FLAGS = (("init", True), ("avail", True), ("pps", True), ("locked", True),
                ("suspect", False))

FIGURE_INCHES = (10.0, 9.0)
FIGURE_DPI = 100


@dataclass
class Packet:
    station: str
    channel: str
    begin: float          # time of the first sample, seconds since 1970
    end: float            # time of the last sample
    offset_ns: int        # external time minus the 1-Hz pulse's system time
    init: bool
    avail: bool
    pps: bool | None      # None: the tag family does not report it
    locked: bool
    suspect: bool
    incerr_samp: int | None  # None: nothing to check against (first packet, rate change)
    incerr_ns: int | None
    nsamp: int
    rate: float

    @property
    def stop(self):
        """End of the time this packet covers: one interval after its last sample."""
        return self.end + (1.0 / self.rate if self.rate > 0 else 0.0)


def _flag(text, line, name, optional=False):
    if optional and text == "":
        return None
    if text not in ("0", "1"):
        raise ValueError(f"line {line}: column {name} is {text!r}, not 0 or 1")
    return text == "1"


def _integer(text, line, name, optional=False):
    if optional and text == "":
        return None
    try:
        return int(text)
    except ValueError:
        raise ValueError(f"line {line}: column {name} is {text!r}, not a whole number") from None


def _real(text, line, name):
    try:
        return float(text)
    except ValueError:
        raise ValueError(f"line {line}: column {name} is {text!r}, not a number") from None


def read_csv(stream):
    """Packets from nuv10dump's CSV text; ValueError names the line that is wrong."""
    reader = csv.reader(stream)
    header = next(reader, None)
    if header is None:
        raise ValueError("no CSV header: the input is empty")
    missing = [name for name in COLUMNS if name not in header]
    if missing:
        raise ValueError("line 1: not nuv10dump CSV, missing columns " + ", ".join(missing))
    index = {name: header.index(name) for name in COLUMNS}
    packets = []
    for number, row in enumerate(reader, start=2):
        if not row:
            continue
        if len(row) != len(header):
            raise ValueError(f"line {number}: {len(row)} fields, the header has {len(header)}")
        value = {name: row[index[name]] for name in COLUMNS}
        packets.append(Packet(
            station=value["station"], channel=value["channel"],
            begin=_real(value["begin"], number, "begin"),
            end=_real(value["end"], number, "end"),
            offset_ns=_integer(value["offset_ns"], number, "offset_ns"),
            init=_flag(value["init"], number, "init"),
            avail=_flag(value["avail"], number, "avail"),
            pps=_flag(value["pps"], number, "pps", optional=True),
            locked=_flag(value["locked"], number, "locked"),
            suspect=_flag(value["suspect"], number, "suspect"),
            incerr_samp=_integer(value["incerr_samp"], number, "incerr_samp", optional=True),
            incerr_ns=_integer(value["incerr_ns"], number, "incerr_ns", optional=True),
            nsamp=_integer(value["nsamp"], number, "nsamp"),
            rate=_real(value["rate"], number, "rate"),
        ))
    return packets


def by_station(packets):
    """{station: {channel: [packets in stream order]}}, stations and channels sorted."""
    stations = {}
    for packet in packets:
        stations.setdefault(packet.station, {}).setdefault(packet.channel, []).append(packet)
    return {station: dict(sorted(channels.items()))
            for station, channels in sorted(stations.items())}


@dataclass
class Coverage:
    segments: list  # (start, stop) of continuous data, seconds since 1970
    gaps: list      # (start, stop) of time no packet covers
    repeats: list   # (start, stop) of time covered again


def coverage(packets):
    """Continuous segments, gaps and repeats of one channel's packets in stream order.

    A packet continues the segment when it starts within half a sample interval
    of where the previous one stopped; later is a gap, earlier a repeat.
    """
    segments, gaps, repeats = [], [], []
    start = stop = None
    for packet in packets:
        tolerance = 0.5 / packet.rate if packet.rate > 0 else 0.0
        if start is None:
            start, stop = packet.begin, packet.stop
            continue
        if packet.begin > stop + tolerance:
            gaps.append((stop, packet.begin))
        elif packet.begin < stop - tolerance:
            repeats.append((packet.begin, min(stop, packet.stop)))
        else:
            stop = max(stop, packet.stop)
            continue
        segments.append((start, stop))
        start, stop = packet.begin, packet.stop
    if start is not None:
        segments.append((start, stop))
    return Coverage(segments, gaps, repeats)


def station_packets(channels):
    """All packets of a station's channels ordered by begin time: the clock is the station's."""
    return sorted((packet for packets in channels.values() for packet in packets),
                  key=lambda packet: packet.begin)


def offset_series(packets):
    """(times, offset change from the first packet in milliseconds)."""
    if not packets:
        return [], []
    first = packets[0].offset_ns
    return ([packet.begin for packet in packets],
            [(packet.offset_ns - first) / 1e6 for packet in packets])


def status_runs(packets, flag):
    """Runs (start, stop, value) of one status flag over time-ordered packets; value None
    where the packets do not report the flag."""
    runs = []
    for packet in packets:
        value = getattr(packet, flag)
        if runs and runs[-1][2] == value and packet.begin <= runs[-1][1] + 1e-9:
            runs[-1] = (runs[-1][0], max(runs[-1][1], packet.stop), value)
        else:
            runs.append((packet.begin, packet.stop, value))
    return runs


def increment_series(packets):
    """(times, increment error in samples) of the packets that were checked."""
    checked = [packet for packet in packets if packet.incerr_samp is not None]
    return [packet.begin for packet in checked], [packet.incerr_samp for packet in checked]


# ---------------------------------------------------------------- drawing

def _utc(seconds):
    return datetime.datetime.fromtimestamp(seconds, tz=datetime.timezone.utc)


def _span(start, stop):
    """A bar for broken_barh in matplotlib date units."""
    import matplotlib.dates as mdates
    left = mdates.date2num(_utc(start))
    return (left, max(mdates.date2num(_utc(stop)) - left, 1e-9))


def plot_station(station, channels, path):
    """Draws one station's picture into the PNG file at path."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    packets = station_packets(channels)
    names = list(channels)
    figure, axes = plt.subplots(
        4, 1, sharex=True, figsize=FIGURE_INCHES, dpi=FIGURE_DPI,
        gridspec_kw={"height_ratios": [max(len(names), 2), 3, 2.5, 3]})
    cover_axes, offset_axes, status_axes, error_axes = axes
    first, last = _utc(packets[0].begin), _utc(max(p.stop for p in packets))
    figure.suptitle(f"Station {station}: clock and coverage, "
                    f"{first:%Y-%m-%d %H:%M:%S} to {last:%Y-%m-%d %H:%M:%S} UTC")

    gap_marked = repeat_marked = False
    for row, name in enumerate(names):
        cover = coverage(channels[name])
        cover_axes.broken_barh([_span(*s) for s in cover.segments], (row - 0.35, 0.7),
                               color="tab:blue")
        for start, stop in cover.gaps:
            cover_axes.broken_barh([_span(start, stop)], (row - 0.45, 0.9), color="tab:red",
                                   label=None if gap_marked else "gap")
            gap_marked = True
        for start, stop in cover.repeats:
            cover_axes.broken_barh([_span(start, stop)], (row - 0.45, 0.9), color="tab:orange",
                                   label=None if repeat_marked else "repeat")
            repeat_marked = True
    cover_axes.set_yticks(range(len(names)), names)
    cover_axes.set_ylim(-0.6, len(names) - 0.4)
    cover_axes.set_ylabel("channel")
    cover_axes.set_title("Packet coverage", fontsize="medium")
    if gap_marked or repeat_marked:
        cover_axes.legend(loc="upper right", fontsize="small")

    times, offsets = offset_series(packets)
    offset_axes.plot([_utc(t) for t in times], offsets, drawstyle="steps-post",
                     color="tab:purple")
    offset_axes.set_ylabel("offset change (ms)")
    offset_axes.set_title("Clock offset (external time - 1-Hz pulse), from its first value",
                          fontsize="medium")
    offset_axes.grid(True, alpha=0.3)

    labels = []
    for row, (flag, good) in enumerate(STATUS_FLAGS):
        for start, stop, value in status_runs(packets, flag):
            color = "lightgrey" if value is None else (
                "tab:green" if value == good else "tab:red")
            status_axes.broken_barh([_span(start, stop)], (row - 0.4, 0.8), color=color)
        labels.append("PPS" if flag == "pps" else flag)
    status_axes.set_yticks(range(len(labels)), labels)
    status_axes.set_ylim(len(labels) - 0.5, -0.5)
    status_axes.set_title("Clock status (green good, red bad, grey not reported)",
                          fontsize="medium")

    for name in names:
        times, errors = increment_series(channels[name])
        error_axes.plot([_utc(t) for t in times], errors, marker=".", linestyle="none",
                        label=name)
    error_axes.axhline(0, color="black", linewidth=0.5)
    error_axes.set_ylabel("increment error (samples)")
    error_axes.set_title("Increment error per packet (positive: gap, negative: repeat)",
                         fontsize="medium")
    error_axes.legend(loc="upper right", fontsize="small", ncol=min(len(names), 6))
    error_axes.grid(True, alpha=0.3)

    locator = mdates.AutoDateLocator(tz=datetime.timezone.utc)
    error_axes.xaxis.set_major_locator(locator)
    error_axes.xaxis.set_major_formatter(
        mdates.ConciseDateFormatter(locator, tz=datetime.timezone.utc))
    error_axes.set_xlabel("time (UTC)")
    figure.tight_layout()
    figure.savefig(path, dpi=FIGURE_DPI)
    plt.close(figure)


# ---------------------------------------------------------------- command line

def find_nuv10dump(given):
    """The nuv10dump to run: --nuv10dump, $NUV10DUMP, the one installed beside this
    program, the PATH, or the build tree."""
    for candidate in (given, os.environ.get("NUV10DUMP")):
        if candidate:
            return candidate
    here = os.path.dirname(os.path.abspath(__file__))
    beside = os.path.join(here, "nuv10dump")
    if os.access(beside, os.X_OK):
        return beside
    on_path = shutil.which("nuv10dump")
    if on_path:
        return on_path
    built = os.path.join(here, "..", "..", "build", "tools", "nuv10dump")
    return built if os.access(built, os.X_OK) else None


def dump_csv(nuv10dump, files):
    """CSV text of nuv10dump --csv over packet files; its errors pass through to stderr."""
    result = subprocess.run([nuv10dump, "--csv", "--no-summary", *files], stdout=subprocess.PIPE,
                            text=True, check=False)
    return result.stdout, result.returncode


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="nuv10plot",
        description="Draws one PNG per station: packet coverage, clock offset, clock status "
                    "and increment error over time.")
    parser.add_argument("files", nargs="*", help="packet files, read through nuv10dump")
    parser.add_argument("--csv", metavar="FILE",
                        help='nuv10dump --csv output instead of packet files ("-": stdin)')
    parser.add_argument("-o", "--output-dir", default=".", metavar="DIR",
                        help="where the PNG files go (default: the current directory)")
    parser.add_argument("--nuv10dump", metavar="PATH", help="the nuv10dump program to run")
    args = parser.parse_args(argv)

    if bool(args.csv) == bool(args.files):
        parser.error("name either packet files or --csv FILE")
    # Told before any input is read, rather than as a traceback after it.
    try:
        import matplotlib  # noqa: F401
    except ImportError as error:
        print(f"nuv10plot: cannot draw without matplotlib (Debian package python3-matplotlib): "
              f"{error}", file=sys.stderr)
        return 1
    status = 0
    if args.csv:
        try:
            if args.csv == "-":
                text = sys.stdin.read()
            else:
                with open(args.csv, encoding="utf-8") as stream:
                    text = stream.read()
        except OSError as error:
            print(f"nuv10plot: {args.csv}: {error.strerror}", file=sys.stderr)
            return 1
        source = args.csv
    else:
        nuv10dump = find_nuv10dump(args.nuv10dump)
        if nuv10dump is None:
            print("nuv10plot: cannot find nuv10dump (use --nuv10dump or $NUV10DUMP)",
                  file=sys.stderr)
            return 1
        text, code = dump_csv(nuv10dump, args.files)
        if code != 0:
            print("nuv10plot: nuv10dump could not read everything; plotting what it read",
                  file=sys.stderr)
            status = 1
        source = "nuv10dump output"

    try:
        packets = read_csv(io.StringIO(text))
    except ValueError as error:
        print(f"nuv10plot: {source}: {error}", file=sys.stderr)
        return 1
    if not packets:
        print(f"nuv10plot: {source}: no time-series packets", file=sys.stderr)
        return 1
    os.makedirs(args.output_dir, exist_ok=True)
    for station, channels in by_station(packets).items():
        name = "".join(c if c.isalnum() or c in "-_." else "_" for c in station) or "station"
        path = os.path.join(args.output_dir, f"{name}-clock.png")
        plot_station(station, channels, path)
        print(path)
    return status


if __name__ == "__main__":
    sys.exit(main())
