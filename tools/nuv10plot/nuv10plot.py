#!/usr/bin/python3
"""nuv10plot: a picture of a station's clock and data coverage.

Reads the CSV rows of `nuv10dump --csv` (from a file, the standard input, or
by running nuv10dump on each packet file) and writes one PNG per station with
four panels over a common UTC time axis:

  - packet coverage per channel, with gaps and repeats marked;
  - the clock offset (external time minus the system time of the last 1-Hz
    pulse), as its change from the first packet, in milliseconds, with the
    inserted leap seconds taken out;
  - the clock status flags (init, avail, PPS, locked, suspect) as a strip;
  - the increment error of the packets that have one, in samples.

Across all panels it marks the leap seconds of the converter's table, the
reboots (packets recorded before the digitizer's clock was set, which the
converter does not convert; they are counted, not placed at their 1999
times) and the stretches of inputs that nuv10dump could not read.

The rows are held as columns of numbers, read in blocks, so that a day of
many channels takes little memory; the reading and the series are plain
functions so that they can be checked without drawing.
"""

import argparse
import calendar
import csv
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

import numpy as np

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

# Text read and converted to numbers at a time.
BLOCK_BYTES = 1 << 22
# Above this many points a line is drawn as its minimum and maximum per bin.
DRAWN_POINTS = 4000

# Where the converter looks for its leap-second table, in this order.
LEAPSECONDS_ENV = "LEAPSECONDS"
LEAPSECONDS_FILES = ("/usr/local/lib/leapseconds", "/usr/share/zoneinfo/leapseconds")

NUMBER_COLUMNS = (("begin", np.float64), ("end", np.float64), ("system_ns", np.int64),
                  ("external_ns", np.int64), ("offset_ns", np.int64), ("nsamp", np.int64),
                  ("rate", np.float64))
FLAG_COLUMNS = ("init", "avail", "pps", "locked", "suspect")
OPTIONAL_FLAGS = ("pps",)  # empty where the tag family does not report it


@dataclass
class Packet:
    """One row, as a record (for reading a few rows; the drawing uses the columns)."""
    station: str
    channel: str
    begin: float
    end: float
    system_ns: int
    external_ns: int
    offset_ns: int
    init: bool
    avail: bool
    pps: bool | None
    locked: bool
    suspect: bool
    incerr_samp: int | None
    nsamp: int
    rate: float

    @property
    def stop(self):
        """End of the time this packet covers: one interval after its last sample."""
        return self.end + (1.0 / self.rate if self.rate > 0 else 0.0)


class Table:
    """Packets as columns in stream order. Flags are int8 (1, 0, and -1 where not
    reported); a missing increment error is NaN; `key` indexes `names`, the
    (station, channel) pairs; `row` is the stream position, `source` the input."""

    ARRAYS = ("begin", "end", "system_ns", "external_ns", "offset_ns", "nsamp", "rate", "init",
              "avail", "pps", "locked", "suspect", "incerr_samp", "key", "row", "source")

    def __init__(self, names, **arrays):
        self.names = names
        for name in self.ARRAYS:
            setattr(self, name, arrays[name])

    @classmethod
    def empty(cls):
        kinds = {"key": np.int32, "row": np.int64, "source": np.int32,
                 **{name: np.int8 for name in FLAG_COLUMNS}}
        return cls([], **{name: np.zeros(0, dtype=kinds.get(name, np.float64))
                          for name in cls.ARRAYS})

    def __len__(self):
        return len(self.begin)

    def take(self, selection):
        return Table(self.names, **{name: getattr(self, name)[selection] for name in self.ARRAYS})

    @property
    def stop(self):
        return self.end + np.where(self.rate > 0, 1.0 / np.where(self.rate > 0, self.rate, 1), 0)

    def __getitem__(self, index):
        def flag(value):
            return None if value < 0 else bool(value)
        incerr = self.incerr_samp[index]
        station, channel = self.names[self.key[index]]
        return Packet(station=station, channel=channel, begin=float(self.begin[index]),
                      end=float(self.end[index]), system_ns=int(self.system_ns[index]),
                      external_ns=int(self.external_ns[index]),
                      offset_ns=int(self.offset_ns[index]), init=flag(self.init[index]),
                      avail=flag(self.avail[index]), pps=flag(self.pps[index]),
                      locked=flag(self.locked[index]), suspect=flag(self.suspect[index]),
                      incerr_samp=None if np.isnan(incerr) else int(incerr),
                      nsamp=int(self.nsamp[index]), rate=float(self.rate[index]))

    def __iter__(self):
        return (self[index] for index in range(len(self)))


def concatenate(tables):
    """One table of several read one after the other."""
    index = {}
    parts = []
    for table in tables:
        remap = np.array([index.setdefault(name, len(index)) for name in table.names],
                         dtype=np.int32)
        parts.append((table, remap))
    if not parts:
        return Table.empty()
    arrays = {name: np.concatenate([remap[table.key] if name == "key" else getattr(table, name)
                                    for table, remap in parts])
              for name in Table.ARRAYS}
    return Table(list(index), **arrays)


# ---------------------------------------------------------------- reading

def _bad_value(column, values, lines, message):
    """ValueError naming the first line whose value in `column` is not of its kind."""
    for text, line in zip(values, lines):
        try:
            if message == "not 0 or 1":
                ok = text in ("0", "1") or (column in OPTIONAL_FLAGS and text == "")
            elif message == "not a whole number":
                ok = text == "" and column == "incerr_samp" or int(text) is not None
            else:
                ok = float(text) is not None
        except ValueError:
            ok = False
        if not ok:
            return ValueError(f"line {line}: column {column} is {text!r}, {message}")
    return ValueError(f"line {lines[0]}: column {column} cannot be read")


FLAG_VALUES = {"1": 1, "0": 0, "": -1}


def _split_block(chunk, first_line, width, wanted):
    """({column: field texts}, line numbers) of a block of CSV lines, blank lines
    skipped. Names are quoted only when they hold a separator or a quote, and
    never span lines, so a block without quotes is split as plain text."""
    lines = [line.rstrip("\r\n") for line in chunk]
    numbers = list(range(first_line, first_line + len(lines)))
    if not all(lines):
        numbers = [n for n, line in zip(numbers, lines) if line.strip()]
        lines = [line for line in lines if line.strip()]
    if any('"' in line for line in lines):
        rows = list(csv.reader(lines))
        fields = [field for row in rows for field in row]
        counts = map(len, rows)
    else:
        fields = ",".join(lines).split(",")
        counts = (line.count(",") + 1 for line in lines)
    if len(fields) != len(lines) * width:
        for number, count in zip(numbers, counts):
            if count != width:
                raise ValueError(f"line {number}: {count} fields, the header has {width}")
    return {name: fields[position::width] for name, position in wanted.items()}, numbers


def _convert_block(columns, lines, names, name_codes, start_row, source):
    arrays = {}
    count = len(lines)
    for name, kind in NUMBER_COLUMNS:
        try:
            arrays[name] = np.fromiter(map(float if kind is np.float64 else int, columns[name]),
                                       dtype=kind, count=count)
        except ValueError:
            message = "not a number" if kind is np.float64 else "not a whole number"
            raise _bad_value(name, columns[name], lines, message) from None
    for name in FLAG_COLUMNS:
        try:
            values = np.fromiter(map(FLAG_VALUES.__getitem__, columns[name]), dtype=np.int8,
                                 count=count)
        except KeyError:
            values = None
        if values is None or (name not in OPTIONAL_FLAGS and (values < 0).any()):
            raise _bad_value(name, columns[name], lines, "not 0 or 1")
        arrays[name] = values
    try:
        arrays["incerr_samp"] = np.fromiter(
            (int(text) if text else np.nan for text in columns["incerr_samp"]),
            dtype=np.float64, count=count)
    except ValueError:
        raise _bad_value("incerr_samp", columns["incerr_samp"], lines,
                         "not a whole number") from None
    arrays["key"] = np.fromiter(
        (name_codes.setdefault(pair, len(name_codes))
         for pair in zip(columns["station"], columns["channel"])), dtype=np.int32, count=count)
    names.extend(list(name_codes)[len(names):])
    arrays["row"] = np.arange(start_row, start_row + count, dtype=np.int64)
    arrays["source"] = np.full(count, source, dtype=np.int32)
    return arrays


def _optional(text):
    return float(text) if text else np.nan


def _load_block(chunk, width, wanted, names, name_codes, start_row, source):
    """The columns of a block of CSV lines through numpy's parser, or None when
    a line does not hold what it should, or quotes (then the checking reader
    takes the block, and tells which line is wrong)."""
    separators = width - 1
    if any(line.count(",") != separators for line in chunk):
        return None
    order = sorted(wanted, key=wanted.get)
    kinds = {"station": "U32", "channel": "U32", "pps": "f8", "incerr_samp": "f8",
             **{name: np.dtype(kind).str for name, kind in NUMBER_COLUMNS},
             **{name: "i1" for name in FLAG_COLUMNS if name not in OPTIONAL_FLAGS}}
    try:
        block = np.loadtxt(chunk, delimiter=",", quotechar='"', comments=None, ndmin=1,
                           usecols=[wanted[name] for name in order],
                           dtype=[(name, kinds[name]) for name in order],
                           converters={wanted[name]: _optional
                                       for name in ("pps", "incerr_samp")})
    except ValueError:
        return None
    arrays = {name: block[name] for name, _ in NUMBER_COLUMNS}
    for name in FLAG_COLUMNS:
        values = block[name]
        if name in OPTIONAL_FLAGS:
            values = np.where(np.isnan(values), -1, values)
        if ((values != 0) & (values != 1) & ((values != -1) | (name not in OPTIONAL_FLAGS))).any():
            return None
        arrays[name] = values.astype(np.int8)
    incerr = block["incerr_samp"]
    if (incerr[~np.isnan(incerr)] % 1 != 0).any():
        return None
    arrays["incerr_samp"] = incerr
    count = len(block)
    arrays["key"] = np.fromiter(
        (name_codes.setdefault(pair, len(name_codes))
         for pair in zip(block["station"].tolist(), block["channel"].tolist())),
        dtype=np.int32, count=count)
    names.extend(list(name_codes)[len(names):])
    arrays["row"] = np.arange(start_row, start_row + count, dtype=np.int64)
    arrays["source"] = np.full(count, source, dtype=np.int32)
    return arrays


def read_csv(stream, source=0):
    """A Table of nuv10dump's CSV text, read in blocks; ValueError names the line
    that is wrong."""
    first = stream.readline()
    if not first:
        raise ValueError("no CSV header: the input is empty")
    header = next(csv.reader([first]))
    missing = [name for name in COLUMNS if name not in header]
    if missing:
        raise ValueError("line 1: not nuv10dump CSV, missing columns " + ", ".join(missing))
    wanted = ("station", "channel", "incerr_samp") + tuple(n for n, _ in NUMBER_COLUMNS) + \
        FLAG_COLUMNS
    wanted = {name: header.index(name) for name in wanted}
    names, name_codes, blocks = [], {}, []
    line, count = 2, 0
    while True:
        chunk = stream.readlines(BLOCK_BYTES)
        if not chunk:
            break
        arrays = _load_block(chunk, len(header), wanted, names, name_codes, count, source)
        if arrays is None:
            columns, lines = _split_block(chunk, line, len(header), wanted)
            arrays = _convert_block(columns, lines, names, name_codes, count, source)
        line += len(chunk)
        if len(arrays["key"]):
            blocks.append(arrays)
            count += len(arrays["key"])
    if not blocks:
        return Table.empty()
    arrays = {name: np.concatenate([block[name] for block in blocks]) for name in Table.ARRAYS}
    return Table(names, **arrays)


def read_map(path):
    """{packet channel name: output stream name} of a converter map file (the
    first line of a channel counts); OSError when it cannot be read."""
    names = {}
    with open(path, encoding="utf-8", errors="replace") as stream:
        for line in stream:
            if line.startswith("#"):
                continue
            fields = line.split()
            if len(fields) >= 2:
                names.setdefault(fields[0], fields[1])
    return names


def _stream_parts(stream):
    """(station, network, channel, location) of a stream name STA.NET.CHA.LOC."""
    parts = stream.split(".")
    parts += [""] * (4 - len(parts))
    return parts[0], parts[1], parts[2], parts[3]


def leap_second_table():
    """(moments, source): the leap-second-free times (seconds since 1970) just
    after each inserted second (at each removed one) of the converter's table,
    found where the converter finds it; source names the file, or says why none."""
    path = os.environ.get(LEAPSECONDS_ENV)
    if path is None:
        path = next((p for p in LEAPSECONDS_FILES if os.path.exists(p)), LEAPSECONDS_FILES[0])
    moments = []
    try:
        with open(path, encoding="ascii", errors="replace") as stream:
            for line in stream:
                fields = line.split()
                if line.startswith("#") or len(fields) < 6:
                    continue
                try:
                    month = [m.lower() for m in calendar.month_abbr].index(fields[2].lower())
                    hour, minute, second = (int(part) for part in fields[4].split(":"))
                    day = (int(fields[1]), month, int(fields[3]), hour, minute)
                except ValueError:
                    continue
                if fields[5].startswith("+"):
                    moments.append(calendar.timegm(day + (59,)) + 1)
                elif fields[5].startswith("-"):
                    moments.append(calendar.timegm(day + (second,)))
    except OSError as error:
        return np.zeros(0), f"{path}: {error.strerror}"
    return np.array(sorted(moments), dtype=np.float64), path


# ---------------------------------------------------------------- series

def by_station(table):
    """{station: {channel: Table in stream order}}, stations and channels sorted."""
    stations = {}
    for code, (station, channel) in enumerate(table.names):
        selection = np.flatnonzero(table.key == code)
        if len(selection):
            stations.setdefault(station, {})[channel] = table.take(selection)
    return {station: dict(sorted(channels.items()))
            for station, channels in sorted(stations.items())}


def station_packets(channels):
    """All packets of a station's channels ordered by begin time: the clock is the station's."""
    table = concatenate(list(channels.values()))
    return table.take(np.argsort(table.begin, kind="stable"))


def unset_clock(table):
    """Mask of the packets recorded before the digitizer's clock was set, which
    the converter does not convert: packets with neither init nor avail whose
    system time jumped from the channel's last packet by more than a packet (a
    reboot, dropped until a good clock returns), or whose external time was
    never set (a stream that begins in a reboot). Stream order within each channel."""
    unset = np.zeros(len(table), dtype=bool)
    candidate = (table.init == 0) & (table.avail == 0)
    if not candidate.any():
        return unset
    interval = np.where(table.rate > 0, 1e9 / np.where(table.rate > 0, table.rate, 1), 0)
    order = np.lexsort((table.row, table.source, table.key))
    keys = table.key[order]
    for code in np.unique(table.key[candidate]):
        rows = order[np.searchsorted(keys, code, "left"):np.searchsorted(keys, code, "right")]
        positions = np.arange(len(rows))
        # The channel's last packet before each one that is not a candidate.
        before = np.maximum.accumulate(np.where(candidate[rows], -1, positions))
        kept = -1
        for position in np.flatnonzero(candidate[rows]):
            previous = max(before[position - 1] if position else -1, kept)
            current = rows[position]
            dropped = table.external_ns[current] == 0
            if previous >= 0:
                last = rows[previous]
                jump = abs(int(table.system_ns[current]) - int(table.system_ns[last]))
                dropped = dropped or jump >= (table.nsamp[last] + 1) * interval[last]
            if dropped:
                unset[current] = True
            else:
                kept = position
    return unset


@dataclass
class Coverage:
    segments: list  # (start, stop) of continuous data, seconds since 1970
    gaps: list      # (start, stop) of time no packet covers
    repeats: list   # (start, stop) of time covered again
    leap_seconds: list = field(default_factory=list)  # begin times of the stuck seconds


def _near_leap_second(before, after, leaps):
    """Whether a leap second lies between the begin times `before` and `after`
    (one second of slack each side), element by element."""
    if len(leaps) == 0:
        return np.zeros(len(before), dtype=bool)
    index = np.searchsorted(leaps, before - 1.0, "left")
    found = index < len(leaps)
    return found & (leaps[np.minimum(index, len(leaps) - 1)] <= after + 1.0)


def coverage(packets, leaps=np.zeros(0)):
    """Continuous segments, gaps and repeats of one channel's packets in stream order.

    A packet continues the segment when it starts within half a sample interval
    of where the previous one stopped; later is a gap, earlier a repeat. A
    repeat of at most a second where a leap second of `leaps` falls is the
    second the external clock stood still: it continues the segment and is
    listed in leap_seconds, not as a repeat.
    """
    if len(packets) == 0:
        return Coverage([], [], [], [])
    begin, stop, rate = packets.begin, packets.stop, packets.rate
    tolerance = np.where(rate > 0, 0.5 / np.where(rate > 0, rate, 1), 0.0)[1:]
    step = begin[1:] - stop[:-1]
    gap = step > tolerance
    repeat = step < -tolerance
    stuck = repeat & (-step <= 1.0 + tolerance) & _near_leap_second(begin[:-1], begin[1:], leaps)
    repeat &= ~stuck
    breaks = np.flatnonzero(gap | repeat) + 1
    starts = np.concatenate(([0], breaks))
    stops = np.maximum.reduceat(stop, starts)
    segments = list(zip(begin[starts].tolist(), stops.tolist()))
    gaps = list(zip(stop[:-1][gap].tolist(), begin[1:][gap].tolist()))
    repeats = list(zip(begin[1:][repeat].tolist(),
                       np.minimum(stop[:-1], stop[1:])[repeat].tolist()))
    return Coverage(segments, gaps, repeats, begin[1:][stuck].tolist())


def offset_series(packets, leaps=np.zeros(0), restarts=()):
    """(times, offset change in milliseconds) of time-ordered packets, arrays:
    the change from the first packet, or from the first after the latest of
    `restarts` (the ends of reboots, after which the system time counts anew).
    The seconds inserted since then (by `leaps`) are added back, so that a leap
    second is no change; a packet that begins in the second after one may
    still be the inserted second itself, and keeps the count closer to its
    predecessor's."""
    if len(packets) == 0:
        return np.zeros(0), np.zeros(0)
    times = packets.begin
    segment = np.searchsorted(np.sort(np.asarray(restarts, dtype=np.float64)), times, "right")
    first = np.searchsorted(segment, segment, "left")
    inserted = (np.searchsorted(leaps, times, "right") -
                np.searchsorted(leaps, times[first], "right"))
    offsets = (packets.offset_ns - packets.offset_ns[first]).astype(np.float64) + inserted * 1e9
    if len(leaps):
        ambiguous = np.flatnonzero(np.isin(np.floor(times), leaps) & (inserted > 0))
        for index in ambiguous:
            previous = offsets[index - 1] if index else 0.0
            if abs(offsets[index] - 1e9 - previous) < abs(offsets[index] - previous):
                offsets[index] -= 1e9
    return times, offsets / 1e6


def status_runs(packets, flag):
    """Runs (start, stop, value) of one status flag over time-ordered packets; value None
    where the packets do not report the flag. Time without packets ends a run."""
    if len(packets) == 0:
        return []
    values = getattr(packets, flag)
    begin, stop = packets.begin, packets.stop
    reach = np.maximum.accumulate(stop)
    change = (values[1:] != values[:-1]) | (begin[1:] > reach[:-1] + 1e-9)
    starts = np.concatenate(([0], np.flatnonzero(change) + 1))
    ends = np.maximum.reduceat(stop, starts)
    return [(float(begin[s]), float(e), None if values[s] < 0 else bool(values[s]))
            for s, e in zip(starts, ends)]


def increment_series(packets):
    """(times, increment error in samples) of the packets that were checked, arrays."""
    checked = ~np.isnan(packets.incerr_samp)
    return packets.begin[checked], packets.incerr_samp[checked].astype(np.int64)


def channel_reboots(packets, unset):
    """{channel code: [(start, stop, count)]}: the runs of each channel's
    unset-clock packets in stream order, placed between its packets with a set
    clock around them (infinite where none precedes or follows)."""
    runs = {}
    for code in np.unique(packets.key[unset]):
        mine = np.flatnonzero(packets.key == code)
        mine = mine[np.lexsort((packets.row[mine], packets.source[mine]))]
        mask = unset[mine]
        begin, stop = packets.begin[mine], packets.stop[mine]
        reach = np.maximum.accumulate(np.where(mask, -np.inf, stop))
        ahead = np.minimum.accumulate(np.where(mask, np.inf, begin)[::-1])[::-1]
        edges = np.diff(np.concatenate(([0], mask.astype(np.int8), [0])))
        runs[int(code)] = [
            (float(reach[first - 1]) if first else -np.inf,
             float(ahead[after]) if after < len(mask) else np.inf, int(after - first))
            for first, after in zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1))]
    return runs


def reboots(channel_runs):
    """(start, stop, count) of the stretches of a station's time without a set
    clock: the channels' runs (of channel_reboots), overlapping ones merged."""
    merged = []
    for start, stop, count in sorted(run for runs in channel_runs.values() for run in runs):
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], stop)
            merged[-1][2] += count
        else:
            merged.append([start, stop, count])
    return [tuple(run) for run in merged]


# ---------------------------------------------------------------- damage

@dataclass
class Damage:
    source: int     # index of the input
    name: str       # its name
    reason: str     # nuv10dump's account
    at: int | None  # byte offset where reading failed; None: the input could not be opened
    whole_rest: bool = True  # the rest of the input is lost (else one record)


DAMAGE_LINE = re.compile(r"^nuv10dump: (?P<name>.*?): byte (?P<at>\d+): (?P<reason>.*)$")


def damage_lines(text, source, name):
    """The Damage that nuv10dump's error text tells of one input."""
    found = []
    for line in text.splitlines():
        match = DAMAGE_LINE.match(line)
        if match:
            reason = match.group("reason")
            found.append(Damage(source, name, reason, int(match.group("at")),
                                "not decodable" not in reason))
        elif line.startswith(f"nuv10dump: {name}: "):
            found.append(Damage(source, name, line[len(f"nuv10dump: {name}: "):], None))
    return found


def damaged_stretches(table, damages):
    """(start, stop, damage) on the time axis: input lost from where reading
    failed, from the last packet read before to the first packet of the next
    input that has any (open-ended: infinities)."""
    stretches = []
    stop = table.stop
    for damage in damages:
        if not damage.whole_rest:
            continue
        mine = table.source == damage.source
        before = table.source < damage.source
        later = table.source > damage.source
        start = (stop[mine].max() if mine.any() else
                 stop[before].max() if before.any() else -np.inf)
        if later.any():
            nearest = table.source[later].min()
            end = table.begin[table.source == nearest].min()
        else:
            end = np.inf
        stretches.append((float(start), float(end), damage))
    return stretches


# ---------------------------------------------------------------- drawing

@dataclass
class Drawn:
    """What a picture shows, for its caller."""
    path: str
    title: str
    xlim: tuple          # seconds since 1970
    repeats: int
    gaps: int
    leap_seconds: list   # marked moments
    reboots: list        # (start, stop, packets) as drawn
    damaged: list        # (start, stop) as drawn
    rows: list           # the coverage panel's channel labels, bottom up
    notes: list


def _days(seconds):
    """Seconds since 1970 in matplotlib's date units (days since 1970)."""
    return np.asarray(seconds, dtype=np.float64) / 86400.0


def _bars(pairs):
    return [(start / 86400.0, max((stop - start) / 86400.0, 1e-9)) for start, stop in pairs]


def _envelope(times, values, low, high):
    """The points to draw of a line: all of them when few, else the first,
    minimum, maximum and last value of each of DRAWN_POINTS / 2 bins."""
    if len(times) <= DRAWN_POINTS:
        return times, values
    bins = np.floor((times - low) / max(high - low, 1e-9) * (DRAWN_POINTS // 4)).astype(np.int64)
    starts = np.flatnonzero(np.diff(np.concatenate(([-1], bins))))
    ends = np.concatenate((starts[1:], [len(times)])) - 1
    lows = np.minimum.reduceat(values, starts)
    highs = np.maximum.reduceat(values, starts)
    x = np.column_stack((times[starts], times[starts], times[ends], times[ends])).ravel()
    y = np.column_stack((values[starts], lows, highs, values[ends])).ravel()
    return x, y


def _utc(seconds):
    return datetime.datetime.fromtimestamp(seconds, tz=datetime.timezone.utc)


def _when(seconds):
    return f"{_utc(seconds):%Y-%m-%d %H:%M:%S}" if np.isfinite(seconds) else "?"


def station_title(station, channels, streams):
    """(title words, file stem) of a box: the station names the map gives its
    channels, with the box id; the box id alone without them."""
    named = sorted({_stream_parts(streams[c])[1::-1] for c in channels if c in streams})
    if not named:
        return f"box {station}", station
    label = ", ".join(f"{net}.{sta}" if net else sta for net, sta in named)
    stem = "+".join(sta for _, sta in named)
    return f"{label} (box {station})", stem


def plot_station(station, channels, path, leaps=np.zeros(0), streams=None, damages=(),
                 table=None):
    """Draws one station's picture into the PNG file at path; returns a Drawn."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    streams = streams or {}
    every = station_packets(channels)
    unset = unset_clock(every)
    packets = every.take(np.flatnonzero(~unset))
    names = list(channels)
    channel_runs = channel_reboots(every, unset)
    reboot_runs = reboots(channel_runs)
    if len(packets):
        low, high = float(packets.begin.min()), float(packets.stop.max())
    else:  # nothing but packets without a set clock: draw them where they are
        packets, unset = every, np.zeros(len(every), dtype=bool)
        low, high = float(every.begin.min()), float(every.stop.max())
    margin = max((high - low) * 0.01, 1.0)
    xlim = (low - margin, high + margin)

    def inside(start, stop):
        return max(start, xlim[0]), min(stop, xlim[1])

    figure, axes = plt.subplots(
        4, 1, sharex=True, figsize=FIGURE_INCHES, dpi=FIGURE_DPI,
        gridspec_kw={"height_ratios": [max(len(names), 2), 3, 2.5, 3]})
    cover_axes, offset_axes, status_axes, error_axes = axes
    who, _ = station_title(station, names, streams)
    title = (f"{who}: clock and coverage, {_when(low)} to {_when(high)} UTC")
    figure.suptitle(title)

    notes = []
    leap_marks = [float(t) for t in leaps if xlim[0] <= t <= xlim[1]]
    total_gaps = total_repeats = 0
    marked = set()

    def label(name):
        if name in marked:
            return None
        marked.add(name)
        return name

    known = table if table is not None else every
    stretches = damaged_stretches(known.take(np.flatnonzero(~unset_clock(known))), damages)
    for row, name in enumerate(names):
        channel = channels[name]
        channel = channel.take(np.flatnonzero(~unset_clock(channel)))
        cover = coverage(channel, leaps)
        # Time without packets that a reboot or an unreadable input explains
        # is marked as such, not as a gap.
        runs = channel_runs.get(every.names.index((station, name)), [])
        cover.gaps = [(start, stop) for start, stop in cover.gaps
                      if not any(a <= start + 1e-6 and stop - 1e-6 <= b for a, b, _ in runs)
                      and not any(a < stop and start < b for a, b, _ in stretches)]
        total_gaps += len(cover.gaps)
        total_repeats += len(cover.repeats)
        cover_axes.broken_barh(_bars(cover.segments), (row - 0.35, 0.7), color="tab:blue")
        if cover.gaps:
            cover_axes.broken_barh(_bars(cover.gaps), (row - 0.45, 0.9), color="tab:red",
                                   label=label("gap"))
        if cover.repeats:
            cover_axes.broken_barh(_bars(cover.repeats), (row - 0.45, 0.9), color="tab:orange",
                                   label=label("repeat"))
    labels = [f"{streams[n]}" if n in streams else
              (f"{n} (not in map)" if streams else n) for n in names]
    cover_axes.set_yticks(range(len(names)), labels)
    cover_axes.set_ylim(-0.6, len(names) - 0.4)
    cover_axes.set_title("Packet coverage", fontsize="medium")

    restarts = [stop for runs in channel_runs.values() for _, stop, _ in runs
                if np.isfinite(stop)]
    times, offsets = offset_series(packets, leaps, restarts)
    x, y = _envelope(times, offsets, *xlim)
    offset_axes.plot(_days(x), y, drawstyle="steps-post" if len(x) == len(times) else "default",
                     color="tab:purple", linewidth=1)
    offset_axes.set_ylabel("offset change (ms)")
    offset_axes.set_title("Clock offset change (external time - 1-Hz pulse) since the first "
                          "packet or reboot; leap seconds taken out", fontsize="medium")
    offset_axes.grid(True, alpha=0.3)

    flag_labels = []
    for row, (flag, good) in enumerate(STATUS_FLAGS):
        runs = status_runs(packets, flag)
        for value, color in ((None, "lightgrey"), (good, "tab:green"), (not good, "tab:red")):
            pairs = [(start, stop) for start, stop, v in runs if v == value]
            if pairs:
                status_axes.broken_barh(_bars(pairs), (row - 0.4, 0.8), color=color)
        flag_labels.append("PPS" if flag == "pps" else flag)
    status_axes.set_yticks(range(len(flag_labels)), flag_labels)
    status_axes.set_ylim(len(flag_labels) - 0.5, -0.5)
    status_axes.set_title("Clock status (green good, red bad, grey not reported)",
                          fontsize="medium")

    plotted = False
    for name, text in zip(names, labels):
        channel = channels[name]
        channel = channel.take(np.flatnonzero(~unset_clock(channel)))
        when, errors = increment_series(channel)
        shown = errors != 0
        if shown.any():
            error_axes.plot(_days(when[shown]), errors[shown], marker="o", markersize=3,
                            linestyle="none", label=text)
            plotted = True
    error_axes.axhline(0, color="black", linewidth=0.5)
    error_axes.set_ylabel("samples")
    error_axes.set_title("Increment error of the packets that have one (positive: gap, "
                         "negative: repeat)", fontsize="medium")
    if plotted:
        error_axes.legend(loc="upper right", fontsize="small", ncol=min(len(names), 4))
    else:
        error_axes.text(0.5, 0.5, "no increment errors", transform=error_axes.transAxes,
                        ha="center", va="center", color="grey")
    error_axes.grid(True, alpha=0.3)

    # Marks across all panels.
    for moment in leap_marks:
        for axis in axes:
            axis.axvline(moment / 86400.0, color="tab:green", linestyle="--", linewidth=1.2,
                         label=label("leap second") if axis is cover_axes else None)
        notes.append(f"leap second {_utc(moment - 1):%Y-%m-%d %H:%M}:60 (stuck second not "
                     f"counted as a repeat or an offset change)")
    drawn_reboots = []
    for start, stop, count in reboot_runs:
        left, right = inside(start, stop)
        for axis in axes[1:]:
            axis.axvspan(left / 86400.0, right / 86400.0, color="tab:purple", alpha=0.25,
                         hatch="//")
        drawn_reboots.append((left, right, count))
        notes.append(f"reboot {_when(start)} to {_when(stop)}: {count} packets without a set "
                     f"clock, not converted")
    for row, name in enumerate(names):
        code = every.names.index((station, name))
        pairs = [inside(start, stop) for start, stop, _ in channel_runs.get(code, [])]
        if pairs:
            cover_axes.broken_barh(_bars(pairs), (row - 0.45, 0.9), color="tab:purple",
                                   alpha=0.35, hatch="//", label=label("clock not set (reboot)"))
    drawn_damage = []
    for start, stop, damage in stretches:
        left, right = inside(start, stop)
        if right < left:
            continue
        for axis in axes:
            axis.axvspan(left / 86400.0, right / 86400.0, color="black", alpha=0.3, hatch="xx",
                         label=label("unreadable input") if axis is cover_axes else None)
        drawn_damage.append((left, right))
        notes.append(f"{damage.name}: unreadable from byte {damage.at} ({_when(start)} to "
                     f"{_when(stop)})")
    for damage in damages:
        if not damage.whole_rest or damage.at is None:
            notes.append(f"{damage.name}: " + (f"byte {damage.at}: {damage.reason}"
                                               if damage.at is not None else damage.reason))
    if marked:
        cover_axes.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize="small")

    error_axes.set_xlim(_days(xlim[0]), _days(xlim[1]))
    locator = mdates.AutoDateLocator(tz=datetime.timezone.utc)
    error_axes.xaxis.set_major_locator(locator)
    error_axes.xaxis.set_major_formatter(
        mdates.ConciseDateFormatter(locator, tz=datetime.timezone.utc))
    error_axes.set_xlabel("time (UTC)")
    summary = [f"gaps {total_gaps}, repeats {total_repeats}"] + notes
    shown_notes = summary[:4] + ([f"... {len(summary) - 4} more"] if len(summary) > 4 else [])
    figure.text(0.01, 0.005, "\n".join(shown_notes), fontsize="small", va="bottom")
    figure.tight_layout(rect=(0, 0.02 + 0.017 * len(shown_notes), 1, 1))
    figure.savefig(path, dpi=FIGURE_DPI)
    plt.close(figure)
    return Drawn(path, title, xlim, total_repeats, total_gaps, leap_marks, drawn_reboots,
                 drawn_damage, labels, summary)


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


def dump_file(nuv10dump, path, source):
    """(Table, damages, exit status) of nuv10dump --csv on one packet file; its
    CSV is read as it comes, its messages pass through to our standard error."""
    with tempfile.TemporaryFile(mode="w+", encoding="utf-8", errors="replace") as errors:
        process = subprocess.Popen([nuv10dump, "--csv", "--no-summary", path],
                                   stdout=subprocess.PIPE, stderr=errors, text=True,
                                   errors="replace")
        try:
            table = read_csv(process.stdout, source)
        except ValueError as error:
            if "input is empty" not in str(error):
                process.kill()
                process.wait()
                raise
            table = Table.empty()
        finally:
            process.stdout.close()
        code = process.wait()
        errors.seek(0)
        text = errors.read()
    sys.stderr.write(text)
    return table, damage_lines(text, source, path), code


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="nuv10plot",
        description="Draws one PNG per station: packet coverage, clock offset, clock status "
                    "and increment error over time, with leap seconds, reboots and "
                    "unreadable inputs marked.")
    parser.add_argument("files", nargs="*", help="packet files, read through nuv10dump")
    parser.add_argument("--csv", metavar="FILE",
                        help='nuv10dump --csv output instead of packet files ("-": stdin)')
    parser.add_argument("-o", "--output-dir", default=".", metavar="DIR",
                        help="where the PNG files go (default: the current directory)")
    parser.add_argument("-m", "--map", metavar="FILE",
                        help="the converter's channel map file: stations and channels are "
                             "named as it names their streams")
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
    streams = {}
    if args.map:
        try:
            streams = read_map(args.map)
        except OSError as error:
            print(f"nuv10plot: {args.map}: {error.strerror}", file=sys.stderr)
            return 1
    status = 0
    damages = []
    if args.csv:
        try:
            if args.csv == "-":
                table = read_csv(sys.stdin)
            else:
                with open(args.csv, encoding="utf-8") as stream:
                    table = read_csv(stream)
        except OSError as error:
            print(f"nuv10plot: {args.csv}: {error.strerror}", file=sys.stderr)
            return 1
        except ValueError as error:
            print(f"nuv10plot: {args.csv}: {error}", file=sys.stderr)
            return 1
        source = args.csv
    else:
        nuv10dump = find_nuv10dump(args.nuv10dump)
        if nuv10dump is None:
            print("nuv10plot: cannot find nuv10dump (use --nuv10dump or $NUV10DUMP)",
                  file=sys.stderr)
            return 1
        tables = []
        for number, path in enumerate(args.files):
            try:
                table, found, code = dump_file(nuv10dump, path, number)
            except ValueError as error:
                print(f"nuv10plot: nuv10dump output of {path}: {error}", file=sys.stderr)
                return 1
            tables.append(table)
            damages += found
            if code != 0:
                status = 1
        if status:
            print("nuv10plot: nuv10dump could not read everything; plotting what it read",
                  file=sys.stderr)
        table = concatenate(tables)
        source = "nuv10dump output"

    if not len(table):
        print(f"nuv10plot: {source}: no time-series packets", file=sys.stderr)
        return 1
    leaps, leap_source = leap_second_table()
    if not len(leaps):
        print(f"nuv10plot: no leap seconds marked ({leap_source})", file=sys.stderr)
    os.makedirs(args.output_dir, exist_ok=True)
    stations = by_station(table)
    stems = {station: station_title(station, list(channels), streams)[1]
             for station, channels in stations.items()}
    for station, channels in stations.items():
        stem = stems[station]
        if list(stems.values()).count(stem) > 1:
            stem = f"{stem}-{station}"
        name = "".join(c if c.isalnum() or c in "-_.+" else "_" for c in stem) or "station"
        path = os.path.join(args.output_dir, f"{name}-clock.png")
        plot_station(station, channels, path, leaps, streams, damages, table)
        print(path)
    return status


if __name__ == "__main__":
    sys.exit(main())
