"""nuv10plot: the CSV it reads, the series it plots and the picture it writes.

Run by CTest with NUV10SYNTH and NUV10DUMP naming the built programs and
NUV10PLOT_DIR the directory of nuv10plot.py.
"""

import io
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

import numpy as np

sys.path.insert(0, os.environ["NUV10PLOT_DIR"])
import nuv10plot  # noqa: E402

NUV10SYNTH = os.environ["NUV10SYNTH"]
NUV10DUMP = os.environ["NUV10DUMP"]

# One channel at 100 sps, one packet a second: two packets (2 s) missing
# before packet 10 and a GPS outage over packets 20 to 22.
SCENARIO = """seed 9
length packets=30
digitizer subformat=7 boxid=0x0b0c
channel HHZ type=int32 rate=100 nsamp=100
gap chan=HHZ at=10 packets=2
gps-outage at=20 count=3
"""

HEADER = ",".join(nuv10plot.COLUMNS)


def manifest_records(text):
    """TS manifest lines as {key: value} (values here hold no blanks)."""
    records = []
    for line in text.splitlines():
        if line.startswith("TS "):
            records.append(dict(field.split("=", 1) for field in line.split()[1:]))
    return records


class StreamCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        with open(os.path.join(cls.dir, "scenario"), "w", encoding="utf-8") as out:
            out.write(SCENARIO)
        subprocess.run([NUV10SYNTH, "-f", "scenario", "-z", "-o", "stream.nuv10.gz", "-m",
                        "manifest"], cwd=cls.dir, check=True)
        with open(os.path.join(cls.dir, "manifest"), encoding="utf-8") as stream:
            cls.manifest = manifest_records(stream.read())
        dumped = subprocess.run([NUV10DUMP, "--csv", "-S", "stream.nuv10.gz"], cwd=cls.dir,
                                check=True, stdout=subprocess.PIPE, text=True)
        cls.csv = dumped.stdout
        cls.packets = nuv10plot.read_csv(io.StringIO(cls.csv))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_packet_is_read_with_its_times(self):
        self.assertEqual(len(self.packets), len(self.manifest))
        for packet, record in zip(self.packets, self.manifest):
            self.assertEqual(packet.station, "0b0c")
            self.assertEqual(packet.channel, "HHZ")
            self.assertEqual(f"{packet.begin:.6f}", record["beg"])
            self.assertEqual(f"{packet.end:.6f}", record["end"])
            self.assertEqual(packet.avail, bool(int(record["status"], 16) & 0x2))

    def test_coverage_shows_the_gap(self):
        stations = nuv10plot.by_station(self.packets)
        self.assertEqual(list(stations), ["0b0c"])
        cover = nuv10plot.coverage(stations["0b0c"]["HHZ"])
        before = [r for r in self.manifest if int(r["pkt"]) == 9][0]
        after = [r for r in self.manifest if int(r["pkt"]) == 10][0]
        self.assertEqual(len(cover.gaps), 1)
        gap_start, gap_stop = cover.gaps[0]
        self.assertAlmostEqual(gap_start, float(before["end"]) + 0.01, places=6)
        self.assertAlmostEqual(gap_stop, float(after["beg"]), places=6)
        self.assertAlmostEqual(gap_stop - gap_start, 2.0, places=6)
        self.assertEqual(cover.repeats, [])
        self.assertEqual(len(cover.segments), 2)
        self.assertAlmostEqual(cover.segments[0][0], float(self.manifest[0]["beg"]), places=6)
        self.assertAlmostEqual(cover.segments[1][1], float(self.manifest[-1]["end"]) + 0.01,
                               places=6)

    def test_status_strip_shows_the_outage(self):
        packets = nuv10plot.station_packets(nuv10plot.by_station(self.packets)["0b0c"])
        outage = [r for r in self.manifest if not int(r["status"], 16) & 0x2]
        self.assertEqual(len(outage), 3)
        runs = nuv10plot.status_runs(packets, "avail")
        # Time without packets (the gap) ends a run: nothing is known there.
        self.assertEqual([value for _, _, value in runs], [True, True, False, True])
        self.assertAlmostEqual(runs[2][0], float(outage[0]["beg"]), places=6)
        self.assertAlmostEqual(runs[2][1], float(outage[-1]["end"]) + 0.01, places=6)
        self.assertEqual([value for _, _, value in nuv10plot.status_runs(packets, "init")],
                         [True, True])

    def test_increment_error_series(self):
        times, errors = (series.tolist() for series in nuv10plot.increment_series(self.packets))
        self.assertEqual(len(errors), len(self.packets) - 1)  # the first is not checked
        self.assertEqual(sorted(set(errors)), [0, 200])
        self.assertEqual(times[errors.index(200)], self.packets[10].begin)

    def test_offset_series_starts_at_zero(self):
        times, offsets = (series.tolist() for series in nuv10plot.offset_series(self.packets))
        self.assertEqual(times[0], self.packets[0].begin)
        self.assertEqual(offsets[0], 0.0)
        expected = [(p.offset_ns - self.packets[0].offset_ns) / 1e6 for p in self.packets]
        self.assertEqual(offsets, expected)

    def png_size(self, path):
        with open(path, "rb") as stream:
            head = stream.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(head[12:16], b"IHDR")
        return struct.unpack(">II", head[16:24])

    def test_writes_a_png_of_the_expected_size(self):
        with tempfile.TemporaryDirectory() as out:
            script = os.path.join(os.environ["NUV10PLOT_DIR"], "nuv10plot.py")
            result = subprocess.run(
                [sys.executable, script, "--nuv10dump", NUV10DUMP, "-o", out,
                 os.path.join(self.dir, "stream.nuv10.gz")],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=False)
            self.assertEqual(result.returncode, 0, result.stderr)
            path = os.path.join(out, "0b0c-clock.png")
            self.assertEqual(result.stdout, path + "\n")
            width, height = self.png_size(path)
            self.assertEqual((width, height), (1000, 900))
            import matplotlib.image
            image = matplotlib.image.imread(path)
            self.assertEqual(image.shape[:2], (900, 1000))
            self.assertGreater(image.std(), 0.05)  # not a blank page

    def test_without_matplotlib_it_says_so_and_fails(self):
        # The import of matplotlib fails as it does where it is not installed.
        script = os.path.join(os.environ["NUV10PLOT_DIR"], "nuv10plot.py")
        runner = ("import runpy, sys; sys.modules['matplotlib'] = None; "
                  "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')")
        with tempfile.TemporaryDirectory() as out:
            result = subprocess.run(
                [sys.executable, "-c", runner, script, "--nuv10dump", NUV10DUMP, "-o", out,
                 os.path.join(self.dir, "stream.nuv10.gz")],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=False)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stdout, "")
            self.assertTrue(result.stderr.startswith(
                "nuv10plot: cannot draw without matplotlib (Debian package python3-matplotlib): "),
                result.stderr)
            self.assertEqual(os.listdir(out), [])


def synthesize(directory, scenario):
    """Writes the scenario's stream (plain) into directory; returns its manifest records."""
    with open(os.path.join(directory, "scenario"), "w", encoding="utf-8") as out:
        out.write(scenario)
    subprocess.run([NUV10SYNTH, "-f", "scenario", "-o", "stream.nuv10", "-m", "manifest"],
                   cwd=directory, check=True)
    with open(os.path.join(directory, "manifest"), encoding="utf-8") as stream:
        return manifest_records(stream.read())


def dumped(path, source=0):
    """nuv10dump's packets and damage of one input; its messages are kept quiet."""
    with unittest.mock.patch("sys.stderr", io.StringIO()):
        table, damages, _ = nuv10plot.dump_file(NUV10DUMP, path, source)
    return table, damages


class Marks(unittest.TestCase):
    """Reboots, leap seconds, map names and unreadable inputs in the picture."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def draw(self, packets, **options):
        channels = nuv10plot.by_station(packets)["0a3c"]
        return nuv10plot.plot_station("0a3c", channels, os.path.join(self.dir, "out.png"),
                                      **options)

    def test_packets_without_a_set_clock_stay_off_the_time_axis(self):
        manifest = synthesize(self.dir, """seed 3
length packets=120
digitizer subformat=7 boxid=0x0a3c start=2016-06-01T00:00:00Z
channel HHZ type=int32 rate=100 nsamp=100
channel HHN type=int32 rate=100 nsamp=100
reboot at=60 down=20
""")
        table, _ = dumped(os.path.join(self.dir, "stream.nuv10"))
        down = [r for r in manifest if "reboot-down" in r["events"]]
        timed = [r for r in manifest if "reboot-down" not in r["events"]]
        self.assertEqual(len(down), 40)
        self.assertTrue(all(float(r["beg"]) < 946684800 for r in down))  # timed from 1999
        first = min(float(r["beg"]) for r in timed)
        last = max(float(r["end"]) for r in timed)
        drawn = self.draw(table)
        low, high = drawn.xlim
        self.assertLessEqual(low, first)
        self.assertGreaterEqual(high, last + 0.01)
        self.assertGreater(low, first - 60)
        self.assertLess(high, last + 60)
        self.assertIn(str(2016), drawn.title)
        self.assertNotIn("1999", drawn.title)
        # The reboot is marked between the packets with a set clock around it.
        self.assertEqual(len(drawn.reboots), 1)
        start, stop, count = drawn.reboots[0]
        self.assertEqual(count, len(down))
        before = [float(r["end"]) + 0.01 for r in timed if int(r["pkt"]) < 60]
        after = [float(r["beg"]) for r in timed if int(r["pkt"]) >= 80]
        self.assertAlmostEqual(start, max(before), places=6)
        self.assertAlmostEqual(stop, min(after), places=6)
        # The time the reboot took is no gap of the channels.
        self.assertEqual(drawn.gaps, 0)

    def test_a_leap_second_is_no_repeat_and_no_offset_change(self):
        leap = 1483228800.0  # 2017-01-01T00:00:00Z, after the inserted 2016-12-31T23:59:60
        synthesize(self.dir, """seed 4
length seconds=20m
digitizer subformat=7 boxid=0x0a3c start=2016-12-31T23:50:00Z
channel HHZ type=int32 rate=100 nsamp=100
channel LHZ type=int32 rate=1 nsamp=60
leap-second at=2017-01-01T00:00:00Z
dup chan=HHZ at=120
offset-jump at=16m tics=100000
""")
        table, _ = dumped(os.path.join(self.dir, "stream.nuv10"))
        with open(os.path.join(self.dir, "leapseconds"), "w", encoding="ascii") as out:
            out.write("# inserted seconds\nLeap\t2016\tDec\t31\t23:59:60\t+\tS\n")
        cases = [("with the leap second in the table", [leap]), ("without it", [])]
        for case, expected in cases:
            with self.subTest(case):
                environment = {"LEAPSECONDS": os.path.join(self.dir, "leapseconds")} \
                    if expected else {"LEAPSECONDS": os.path.join(self.dir, "none")}
                with unittest.mock.patch.dict(os.environ, environment):
                    leaps, _ = nuv10plot.leap_second_table()
                self.assertEqual(leaps.tolist(), expected)
                stations = nuv10plot.by_station(table)["0a3c"]
                hhz = nuv10plot.coverage(stations["HHZ"], leaps)
                lhz = nuv10plot.coverage(stations["LHZ"], leaps)
                # The duplicated packet is a repeat either way; the stuck second only
                # without the table.
                dup = [r for r in hhz.repeats if r[0] < leap - 60]
                self.assertEqual(len(dup), 1)
                stuck = [r for r in hhz.repeats + lhz.repeats if r[0] > leap - 60]
                self.assertEqual(len(stuck), 0 if expected else 2)
                self.assertEqual(len(hhz.leap_seconds) + len(lhz.leap_seconds),
                                 2 if expected else 0)
                times, change = nuv10plot.offset_series(
                    nuv10plot.station_packets(stations), leaps)
                jump = leap + 6 * 60  # the offset jump, 16 minutes after the start
                before = change[times < jump]
                after = change[times >= jump + 60]
                if expected:
                    self.assertLess(np.abs(before).max(), 1.0)
                else:
                    self.assertAlmostEqual(before.min(), -1000.0, places=3)
                # A one-second step that is no leap second shows all the same
                # (without the table it takes back the leap second's).
                self.assertTrue(np.allclose(after, 1000.0 if expected else 0.0), after)
                drawn = self.draw(table, leaps=leaps)
                self.assertEqual(drawn.leap_seconds, expected)
                self.assertEqual(drawn.repeats, 1 if expected else 3)

    def test_the_map_names_the_station_and_its_channels(self):
        synthesize(self.dir, """seed 5
length packets=20
digitizer subformat=7 boxid=0x0a3c
channel HHZ type=int32 rate=100 nsamp=100
channel HHX type=int32 rate=100 nsamp=100
""")
        with open(os.path.join(self.dir, "chan.map"), "w", encoding="utf-8") as out:
            out.write("# channel stream\nHHZ  DEMO.XX.HHZ.00 spare\nHHZ OTHER.YY.HHZ.00\n")
        table, _ = dumped(os.path.join(self.dir, "stream.nuv10"))
        drawn = self.draw(table, streams=nuv10plot.read_map(os.path.join(self.dir, "chan.map")))
        self.assertTrue(drawn.title.startswith("XX.DEMO (box 0a3c): "), drawn.title)
        self.assertEqual(drawn.rows, ["HHX (not in map)", "DEMO.XX.HHZ.00"])
        script = os.path.join(os.environ["NUV10PLOT_DIR"], "nuv10plot.py")
        out = os.path.join(self.dir, "plots")
        result = subprocess.run(
            [sys.executable, script, "--nuv10dump", NUV10DUMP, "-o", out, "-m",
             os.path.join(self.dir, "chan.map"), os.path.join(self.dir, "stream.nuv10")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, os.path.join(out, "DEMO-clock.png") + "\n")
        self.assertEqual(os.listdir(out), ["DEMO-clock.png"])

    def test_an_unreadable_stretch_is_marked_up_to_the_next_input(self):
        manifest = synthesize(self.dir, """seed 6
length packets=100
digitizer subformat=7 boxid=0x0a3c start=2020-02-01T00:00:00Z
channel HHZ type=int32 rate=100 nsamp=100
""")
        with open(os.path.join(self.dir, "stream.nuv10"), "rb") as stream:
            data = stream.read()
        offset = {int(r["pkt"]): int(r["off"]) for r in manifest}
        # Packets 0-59 in the first input, whose packet 40 is overwritten; 60-99 in the second.
        damaged = bytearray(data[:offset[60]])
        damaged[offset[40]:offset[40] + 8] = b"\xff" * 8
        inputs = {"intact": bytes(data[:offset[60]]), "damaged": bytes(damaged)}
        with open(os.path.join(self.dir, "second"), "wb") as out:
            out.write(data[offset[60]:])
        for name, first in inputs.items():
            with self.subTest(name):
                with open(os.path.join(self.dir, name), "wb") as out:
                    out.write(first)
                one, damages = dumped(os.path.join(self.dir, name), 0)
                two, more = dumped(os.path.join(self.dir, "second"), 1)
                self.assertEqual(more, [])
                table = nuv10plot.concatenate([one, two])
                drawn = self.draw(table, damages=damages, table=table)
                if name == "intact":
                    self.assertEqual(damages, [])
                    self.assertEqual(drawn.damaged, [])
                    self.assertEqual(drawn.gaps, 0)
                    continue
                self.assertEqual([d.at for d in damages], [offset[40]])
                last = [r for r in manifest if int(r["pkt"]) == 39][0]
                next_input = [r for r in manifest if int(r["pkt"]) == 60][0]
                self.assertEqual(len(drawn.damaged), 1)
                start, stop = drawn.damaged[0]
                self.assertAlmostEqual(start, float(last["end"]) + 0.01, places=6)
                self.assertAlmostEqual(stop, float(next_input["beg"]), places=6)
                # The packets lost there are the unreadable input, not a gap.
                self.assertEqual(drawn.gaps, 0)


class ReadCsv(unittest.TestCase):
    ROW = ("STA,\"HH,Z\",1000.5,1001.49,x,1,2,3,-4,0x0113,1,0,,1,0,,,100,100")

    def test_quoted_names_and_missing_values(self):
        packets = nuv10plot.read_csv(io.StringIO(HEADER + "\n" + self.ROW + "\n"))
        self.assertEqual(len(packets), 1)
        packet = packets[0]
        self.assertEqual(packet.channel, "HH,Z")
        self.assertEqual(packet.offset_ns, -4)
        self.assertIsNone(packet.pps)
        self.assertIsNone(packet.incerr_samp)
        self.assertFalse(packet.avail)
        self.assertAlmostEqual(packet.stop, 1001.5)

    def test_errors_name_the_line(self):
        cases = [
            ("", "empty"),
            ("station,channel\n", "missing columns"),
            (HEADER + "\n" + self.ROW.replace(",1,0,,1,", ",1,2,,1,") + "\n",
             "line 2: column avail"),
            (HEADER + "\n" + self.ROW + ",extra\n", "line 2: 20 fields"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(ValueError) as caught:
                    nuv10plot.read_csv(io.StringIO(text))
                self.assertIn(message, str(caught.exception))

    def test_a_repeat_is_time_covered_twice(self):
        def row(begin):
            return self.ROW.replace("1000.5,1001.49", f"{begin},{begin + 0.99}")
        text = "\n".join([HEADER, row(0), row(1), row(1.5), row(2.5)]) + "\n"
        cover = nuv10plot.coverage(nuv10plot.read_csv(io.StringIO(text)))
        self.assertEqual(cover.gaps, [])
        self.assertEqual(cover.repeats, [(1.5, 2.0)])
        self.assertEqual(cover.segments, [(0, 2.0), (1.5, 3.5)])


if __name__ == "__main__":
    unittest.main()
