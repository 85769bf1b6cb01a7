"""Tests of bench/report.py on a small fixture of raw figures.

    cd bench && python3 -m unittest report_test
"""

import contextlib
import io
import json
import os
import tempfile
import unittest

import report

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "testdata", "raw.jsonl")
MACHINE = {"nproc": 2, "model_name": "Test CPU", "memory_kib": 1024,
           "kernel": "6.1.0"}
COMMIT = {"hash": "0123456789abcdef0123456789abcdef01234567", "dirty": True}


def fixture_run():
    figures = report.Figures(report.read_raw(FIXTURE))
    return report.make_run(figures, MACHINE, COMMIT, ["1.00", "0.90", "0.80"],
                           "2026-01-02T03:10:00Z")


class RowsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.result = fixture_run()
        cls.rows = {(r["group"], r["label"]): r for r in cls.result["rows"]}

    def test_ratios_and_verdicts(self):
        # (group, label, value, reference, ratio, verdict)
        cases = [
            # Medians of hyperfine's times, in ms; an even count takes the
            # mean of the middle two.
            ("a", "gateway vs static CGI", 3.5, 2, 1.75, "info"),
            ("a", "gateway vs cgi-fcgi", 3.5, 4, 0.875, "MISSED"),
            ("a", "gateway vs protocol floor", 3.5, 2, 1.75, "MISSED"),
            ("a", "dynamic CGI vs static CGI", 3, 2, 1.5, "info"),
            ("b", "64 KiB chunks: wall", 110, 100, 1.1, "met"),
            ("b", "64 KiB chunks: CPU user+sys", 70, 50, 1.4, "MISSED"),
            ("b", "raw copy: wall", 90, 100, 0.9, "info"),
            # RSS in MiB against 4 MiB and the chunk.
            ("d", "peak RSS, 64 KiB chunks", 5, 4.0625, 5 / 4.0625,
             "MISSED"),
            # Exactly on the target is met.
            ("e", "nginx: gateway vs floor req/s", 720, 800, 0.9, "met"),
            ("e", "nginx: protocol floor req/s", 800, 1000, 0.8, "info"),
            ("u", "peak RSS, 200 MiB upload", 6, 8, 0.75, "met"),
            # Against the CGI gateway for information; held to the floor.
            ("g", "nginx: mwfcgi req/s, 8 conns", 9000, 1000, 9, "info"),
            ("g", "nginx: mwfcgi vs floor, 8 conns", 9000, 10000, 0.9,
             "MISSED"),
            ("g", "latency p50, 8 conns", 0.5, 0.4, 1.25, "MISSED"),
            ("g", "latency p99, 8 conns", 2, 1, 2, "info"),
            ("g", "peak RSS/worker, 90000 req", 4000 / 1024, 4 + 5 / 1048576,
             (4000 / 1024) / (4 + 5 / 1048576), "met"),
            ("g", "RSS after a 50 MiB answer", 4000 / 1024, 4, 4000 / 4096,
             "met"),
            ("g", "RSS after a 50 MiB body", 5000 / 1024, 4, 5000 / 4096,
             "MISSED"),
            # mwfcgi.exe under Wine beside the Linux mwfcgi: no target.
            ("w", "mwfcgi.exe under Wine, 8 conns", 1500, 6000, 0.25, "info"),
            # Per request, against the floor's count plus 4 calls.
            ("g", "syscalls/request, strace, mwfcgi", 22.5, 22, 22.5 / 22,
             "MISSED"),
        ]
        for group, label, value, reference, ratio, verdict in cases:
            with self.subTest(label=label):
                row = self.rows[(group, label)]
                self.assertAlmostEqual(row["value"], value)
                self.assertAlmostEqual(row["reference"], reference)
                self.assertAlmostEqual(row["ratio"], ratio)
                self.assertEqual(row["verdict"], verdict)

    def test_rows_without_a_reference_are_information(self):
        for key in (("d", "peak RSS, floor, 64 KiB chunks"),
                    ("u", "peak RSS, small request"),
                    ("g", "demo server alone, 8 conns"),
                    ("g", "syscalls/request, strace, floor"),
                    ("g", "syscalls/request, perf, floor"),
                    ("l", "apache: answered req/s")):
            with self.subTest(label=key[1]):
                row = self.rows[key]
                self.assertIsNone(row["ratio"])
                self.assertIsNone(row["target"])
                self.assertEqual(row["verdict"], "info")

    def test_what_was_not_measured_is_said(self):
        cases = [
            ("b", "64 KiB chunks", "gateway runs FAILED"),
            ("b", "1 MiB chunks", "skipped: no working gateway"),
            ("d", "peak RSS, 1 MiB chunks", "skipped: no gateway figure"),
            ("d", "peak RSS, 50 MiB request", "skipped: no gateway figure"),
            ("e", "apache", "the trivial CGI fails here"),
            ("u", "200 MiB chunked", "gateway runs FAILED"),
            ("l", "nginx+mwfcgi: load", "skipped: no mwfcgi or load client"),
            ("g", "nginx: mwfcgi, 32 conns", "FAILED under load"),
            ("g", "syscalls/request, perf, mwfcgi", "no working perf"),
        ]
        for group, label, reason in cases:
            with self.subTest(label=label):
                self.assertEqual(self.rows[(group, label)]["skipped"], reason)
        checks = self.rows[("l", "apache: checks")]
        self.assertEqual(checks["verdict"], "MISSED")
        self.assertIn("5000 requests, 0 mixed up, 0 lost",
                      checks["skipped"])
        self.assertIn("MISSED (see /tmp/bench.log)", checks["skipped"])

    def test_notes_follow_the_verdict(self):
        self.assertEqual(self.rows[("a", "gateway vs cgi-fcgi")]["note"],
                         "WRONG OUTPUT")
        self.assertEqual(self.rows[("b", "cgi-fcgi: wall")]["note"],
                         "WRONG OUTPUT")
        self.assertEqual(self.rows[("b", "raw copy: wall")]["note"], "")

    def test_rows_come_in_the_order_of_the_groups(self):
        groups = [r["group"] for r in self.result["rows"]]
        self.assertEqual(sorted(groups, key=report.GROUPS.index), groups)
        self.assertEqual(self.result["groups"],
                         ["a", "b", "c", "d", "e", "u", "l", "g", "w"])

    def test_w_says_what_did_not_run(self):
        # (raw records, expected rows as (label, value or skip reason))
        cases = [
            ([{"group": "w", "skip": "mwfcgi.exe under Wine",
               "reason": "skipped: Wine is not installed"}],
             [("mwfcgi.exe under Wine", "skipped: Wine is not installed")]),
            # Wine failed under load: the Linux figure is still shown.
            ([{"group": "w", "program": "mwfcgi", "conns": 8, "rps": 6000},
              {"group": "w", "program": "mwfcgi.exe", "conns": 8,
               "missing": "FAILED under load"}],
             [("mwfcgi.exe under Wine, 8 conns", "FAILED under load"),
              ("Linux mwfcgi, 8 conns", 6000)]),
            ([{"group": "w", "program": "mwfcgi", "conns": 8,
               "missing": "FAILED under load"},
              {"group": "w", "program": "mwfcgi.exe", "conns": 8,
               "rps": 1500}],
             [("mwfcgi.exe under Wine, 8 conns", 1500),
              ("Linux mwfcgi, 8 conns", "FAILED under load")]),
        ]
        for records, expected in cases:
            with self.subTest(records=records):
                rows = report.build_rows(report.Figures(records))
                self.assertEqual(
                    [(row["label"], row.get("skipped", row.get("value")))
                     for row in rows], expected)
                for row in rows:
                    self.assertNotIn(row.get("verdict"), ("met", "MISSED"))


class TableTest(unittest.TestCase):
    def test_lines_are_those_of_the_old_table(self):
        table = report.format_table(fixture_run()).splitlines()
        for line in (
                "a  gateway vs cgi-fcgi                    3.50 ms    "
                "cgi-fcgi                4.00   0.88  <= 0.75 MISSED "
                "WRONG OUTPUT",
                "d  peak RSS, floor, 64 KiB chunks         2.00 MiB     "
                "                                   -       info",
                "e  nginx: gateway vs floor req/s        720.00 r/s   "
                "protocol floor        800.00   0.90  >= 0.90 met",
                "g  peak RSS/worker, 90000 req             3.91 MiB   "
                "4 MiB + chunk           4.00   0.98  <= 1.00 met",
                "b  1 MiB chunks                     "
                "skipped: no working gateway"):
            self.assertIn(line, table)
        self.assertIn("== scripts/bench, 2026-01-02 03:04 UTC, commit "
                      "0123456 (dirty)", table)
        self.assertIn("   2 cores, Test CPU, load 0.50 0.40 0.30 at the "
                      "start, 1.00 0.90 0.80 at the end", table)


class RunFileTest(unittest.TestCase):
    def test_json_shape(self):
        run = json.loads(json.dumps(fixture_run()))
        self.assertEqual(run["machine"], MACHINE)
        self.assertEqual(run["commit"], COMMIT)
        self.assertEqual(run["load_average"],
                         {"start": ["0.50", "0.40", "0.30"],
                          "end": ["1.00", "0.90", "0.80"]})
        self.assertEqual(run["started"], "2026-01-02T03:04:05Z")
        self.assertTrue(run["quick"])
        for row in run["rows"]:
            if "skipped" in row:
                continue
            self.assertEqual(
                set(row), {"group", "label", "value", "unit", "against",
                           "reference", "ratio", "op", "target", "verdict",
                           "note"})
            self.assertIn(row["verdict"], ("met", "MISSED", "info"))
        # Every raw figure is kept, the start line aside.
        with open(FIXTURE, encoding="utf-8") as raw:
            self.assertEqual(len(run["figures"]), len(raw.readlines()) - 1)

    def test_main_writes_the_run_and_exits_0_with_targets_missed(self):
        with tempfile.TemporaryDirectory() as out:
            table = os.path.join(out, "results.txt")
            with contextlib.redirect_stdout(io.StringIO()) as printed:
                status = report.main([FIXTURE, "--out", out, "--table",
                                      table, "--no-plot"])
            self.assertEqual(status, 0)
            with open(os.path.join(out, "20260102T030405Z.json"),
                      encoding="utf-8") as run_file:
                run = json.load(run_file)
            self.assertTrue(any(r.get("verdict") == "MISSED"
                                for r in run["rows"]))
            with open(table, encoding="utf-8") as written:
                self.assertIn(written.read(), printed.getvalue())

    def test_unreadable_input_exits_2(self):
        with tempfile.TemporaryDirectory() as out:
            bad = os.path.join(out, "raw.jsonl")
            for content in ("{not json\n", '{"group": "a"}\n'):
                with self.subTest(content=content):
                    with open(bad, "w", encoding="utf-8") as raw:
                        raw.write(content)
                    with contextlib.redirect_stderr(io.StringIO()):
                        self.assertEqual(
                            report.main([bad, "--out", out, "--no-plot"]), 2)
            self.assertEqual(os.listdir(out), ["raw.jsonl"])

    def test_no_picture_without_g(self):
        figures = report.Figures([{"group": "a", "program": "floor",
                                   "times_s": [0.001]}])
        self.assertEqual(report.plot(figures, os.devnull),
                         "no g figures in this run")


if __name__ == "__main__":
    unittest.main()
