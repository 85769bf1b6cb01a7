#!/usr/bin/env python3
"""The report of scripts/bench.

Reads the raw figures that the shell parts of the bench write (JSON lines),
holds them to their targets, prints the table, writes the run as one JSON
file and, when python3-matplotlib is installed, draws the FastCGI figures
against the number of connections as a PNG. Standard library only.

    report.py RAW [--out DIR] [--table FILE] [--no-plot]

The raw file holds one JSON object a line. The first says how the run
began:
    {"run": "start", "utc": "2026-01-02T03:04:05Z", "loadavg": "0.1 0.2 0.3",
     "groups": "a,b,c", "quick": false, "log": "/path/bench.log"}
each of the others is either a figure of one program in one group,
    {"group": "b", "program": "gateway", "case": "64K",
     "wall_ms": 101.5, "cpu_ms": 80.2, "maxrss_kib": 4800, "failed": 0}
(optional "case" and "conns" tell apart the figures of one program; "note"
says that its output was wrong; "missing" says why it has no figures), or a
line that stands for a whole part of a group that did not run,
    {"group": "f", "skip": "1 GiB file request",
     "reason": "skipped: no working gateway"}.
Records with the same group, program, case and conns add up to one.

Whatever the verdicts, the report exits 0; it exits 2 when it cannot read
its input.
"""

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys

# The groups of rows in the order of the table.
GROUPS = "abcdsefulgw"

# The targets: (group, label) -> (operator, limit). The ratio of a row is
# its value over the reference's; a row not named here is for information.
# A label's {fields} are filled in by the row.
TARGETS = {
    ("a", "gateway vs cgi-fcgi"): ("<=", 0.75),
    ("a", "gateway vs protocol floor"): ("<=", 1.2),
    ("b", "{size} chunks: wall"): ("<=", 1.15),
    ("b", "{size} chunks: CPU user+sys"): ("<=", 1.3),
    ("d", "peak RSS, {what}"): ("<=", 1),
    ("s", "{size} chunks: wall"): ("<=", 1.15),
    ("s", "{size} chunks: CPU user+sys"): ("<=", 1.3),
    ("s", "{size} chunks: wall vs baseline"): ("<=", 1.03),
    ("s", "{size} chunks: CPU vs baseline"): ("<=", 1.03),
    ("e", "{server}: gateway vs floor req/s"): (">=", 0.9),
    ("f", "peak RSS, 1 GiB file request"): ("<=", 1),
    ("u", "peak RSS, 200 MiB {how}"): ("<=", 1),
    ("g", "nginx: mwfcgi vs floor, {conns} conns"): (">=", 0.95),
    ("g", "latency p50, 8 conns"): ("<=", 1.10),
    ("g", "syscalls/request, strace, mwfcgi"): ("<=", 1),
    ("g", "peak RSS/worker, {requests} req"): ("<=", 1),
    ("g", "RSS after a 50 MiB {what}"): ("<=", 1),
}

MIB = 1048576
# Why a row whose figures are not there is not shown.
NO_FIGURE = "no figure (see the log)"


class Figures:
    """The raw records of one run, merged by group, program, case, conns."""

    def __init__(self, records):
        self.start = {}
        self.skips = []
        self.merged = {}
        self.records = []
        for record in records:
            if record.get("run") == "start":
                self.start = record
            elif "skip" in record:
                self.skips.append(record)
                self.records.append(record)
            elif "group" in record and "program" in record:
                self.records.append(record)
                key = (record["group"], record["program"],
                       str(record.get("case", "")), record.get("conns"))
                self.merged.setdefault(key, {}).update(record)
            else:
                raise ValueError("not a bench record: %s" % json.dumps(record))

    def get(self, group, program, case="", conns=None):
        return self.merged.get((group, program, case, conns))

    def value(self, group, program, key, case="", conns=None):
        """A figure, or None when the program has none."""
        figure = self.get(group, program, case, conns)
        return None if figure is None else figure.get(key)

    def median_ms(self, group, program):
        times = self.value(group, program, "times_s")
        if not times:
            return None
        return statistics.median(t * 1000 for t in times)

    def note(self, group, program, case=""):
        return self.value(group, program, "note", case) or ""

    def missing(self, group, program, case="", conns=None):
        return self.value(group, program, "missing", case, conns)

    def conns(self, group, program):
        return sorted(c for (g, p, _, c) in self.merged
                      if g == group and p == program and c is not None)

    def groups(self):
        chosen = self.start.get("groups")
        if chosen:
            return [g for g in GROUPS if g in chosen.split(",")]
        return [g for g in GROUPS
                if any(k[0] == g for k in self.merged) or
                any(s["group"] == g for s in self.skips)]


class Rows:
    """The rows of the table in the order they are made."""

    def __init__(self):
        self.rows = []

    def row(self, group, template, value, unit, against, reference,
            note="", **fields):
        label = template.format(**fields)
        if value is None or (against and reference is None):
            self.skip(group, label, NO_FIGURE)
            return
        reference = reference or 0
        op, target = TARGETS.get((group, template), ("-", 0))
        ratio = value / reference if reference > 0 else 0
        verdict = "info"
        if op == "<=":
            verdict = "met" if ratio <= target else "MISSED"
        elif op == ">=":
            verdict = "met" if ratio >= target else "MISSED"
        self.rows.append({
            "group": group, "label": label, "value": value, "unit": unit,
            "against": against, "reference": reference,
            "ratio": ratio if reference > 0 else None,
            "op": op, "target": target if op != "-" else None,
            "verdict": verdict, "note": note})

    def skip(self, group, label, reason, verdict=None):
        entry = {"group": group, "label": label, "skipped": reason}
        if verdict:
            entry["verdict"] = verdict
        self.rows.append(entry)


def rows_a(f, r):
    static = f.median_ms("a", "trivial-static")
    dynamic = f.median_ms("a", "trivial-dynamic")
    fcgi = f.median_ms("a", "cgi-fcgi")
    floor = f.median_ms("a", "floor")
    gateway = f.median_ms("a", "gateway")
    shared = f.median_ms("a", "gateway-shared-libc")
    fcgi_note = f.note("a", "cgi-fcgi")
    if gateway is not None:
        # The gateway is held to the protocol floor, which no client of the
        # protocol can beat; the static CGI, which talks to no server, is
        # shown.
        r.row("a", "gateway vs static CGI", gateway, "ms", "static CGI", static)
        r.row("a", "gateway vs cgi-fcgi", gateway, "ms", "cgi-fcgi", fcgi,
              fcgi_note)
    else:
        r.skip("a", "gateway",
               f.missing("a", "gateway") or NO_FIGURE)
    r.row("a", "dynamic CGI vs static CGI", dynamic, "ms", "static CGI", static)
    if floor is not None:
        r.row("a", "protocol floor vs static CGI", floor, "ms", "static CGI",
              static)
        if gateway is not None:
            r.row("a", "gateway vs protocol floor", gateway, "ms", "floor",
                  floor)
    if shared is not None:
        r.row("a", "shared-libc gw vs static CGI", shared, "ms", "static CGI",
              static)
        r.row("a", "shared-libc gw vs cgi-fcgi", shared, "ms", "cgi-fcgi", fcgi)
    r.row("a", "cgi-fcgi vs static CGI", fcgi, "ms", "static CGI", static,
          fcgi_note)


def rows_b(f, r):
    for case, size in (("64K", "64 KiB"), ("1M", "1 MiB")):
        floor = f.get("b", "floor", case)
        if floor is None:
            continue
        fnote = floor.get("note")
        fnote = "floor: " + fnote if fnote else ""
        gateway = f.get("b", "gateway", case) or {}
        if "wall_ms" in gateway:
            r.row("b", "{size} chunks: wall", gateway["wall_ms"], "ms", "floor",
                  floor["wall_ms"], fnote, size=size)
            r.row("b", "{size} chunks: CPU user+sys", gateway["cpu_ms"], "ms",
                  "floor", floor["cpu_ms"], fnote, size=size)
            if gateway.get("failed", 0) != 0:
                r.skip("b", size + " chunks", "gateway runs FAILED")
        else:
            r.skip("b", size + " chunks",
                   gateway.get("missing", NO_FIGURE))
        if case == "64K":
            for program, name in (("raw-copy", "raw copy"),
                                  ("cgi-fcgi", "cgi-fcgi")):
                other = f.get("b", program, case) or {}
                note = other.get("note", "")
                r.row("b", name + ": wall", other.get("wall_ms"), "ms",
                      "floor 64 KiB", floor["wall_ms"], note)
                r.row("b", name + ": CPU user+sys", other.get("cpu_ms"), "ms",
                      "floor 64 KiB", floor["cpu_ms"], note)


def rows_c(f, r):
    floor = f.get("c", "floor")
    if floor is None:
        return
    gateway = f.get("c", "gateway") or {}
    if "wall_ms" in gateway:
        r.row("c", "gateway: wall", gateway["wall_ms"], "ms", "floor",
              floor["wall_ms"])
        r.row("c", "gateway: CPU user+sys", gateway["cpu_ms"], "ms", "floor",
              floor["cpu_ms"])
    else:
        r.skip("c", "gateway",
               gateway.get("missing", NO_FIGURE))
    r.row("c", "cgi-fcgi: wall", f.value("c", "cgi-fcgi", "wall_ms"), "ms",
          "floor", floor["wall_ms"])
    r.row("c", "cgi-fcgi: CPU user+sys", f.value("c", "cgi-fcgi", "cpu_ms"),
          "ms", "floor", floor["cpu_ms"])


def rows_d(f, r):
    # The limit is 4 MiB plus the largest item the gateway holds: the chunk
    # in b; in c the part of the request body it keeps in memory (1 MiB: the
    # rest is spooled to a file before it connects).
    for what, kib, item, against in (
            ("64 KiB chunks", f.value("b", "gateway", "maxrss_kib", "64K"),
             65536, "4 MiB + 64 KiB"),
            ("1 MiB chunks", f.value("b", "gateway", "maxrss_kib", "1M"),
             MIB, "4 MiB + 1 MiB"),
            ("50 MiB request", f.value("c", "gateway", "maxrss_kib"),
             MIB, "4 MiB + 1 MiB")):
        if kib is None:
            r.skip("d", "peak RSS, " + what, "skipped: no gateway figure")
            continue
        r.row("d", "peak RSS, {what}", kib / 1024, "MiB", against,
              4 + item / MIB, what=what)
    # What the runner reports for the floor client (a 1 MiB buffer) is the
    # least it can report: a child's peak RSS counts the runner's own at
    # spawn.
    floor = f.value("b", "floor", "maxrss_kib", "64K")
    if floor is not None:
        r.row("d", "peak RSS, floor, 64 KiB chunks", floor / 1024, "MiB", "",
              0)


def rows_s(f, r):
    for case, size in (("64k", "64 KiB"), ("1m", "1 MiB"), ("100", "100 B")):
        floor = f.get("s", "floor", case)
        if floor is None:
            continue
        new = f.get("s", "gateway", case) or {}
        base = f.get("s", "baseline", case) or {}
        if case == "100":
            if "wall_ms" in new:
                r.row("s", "{size} chunks: wall", new["wall_ms"], "ms", "floor",
                      floor["wall_ms"], size=size)
                r.row("s", "{size} chunks: CPU user+sys", new["cpu_ms"], "ms",
                      "floor", floor["cpu_ms"], size=size)
            else:
                r.skip("s", size + " chunks",
                       new.get("missing", NO_FIGURE))
            if "wall_ms" in base:
                r.row("s", "{size} chunks: wall, baseline", base["wall_ms"],
                      "ms", "floor", floor["wall_ms"], size=size)
        if "wall_ms" in new and "wall_ms" in base:
            r.row("s", "{size} chunks: wall vs baseline", new["wall_ms"], "ms",
                  "baseline", base["wall_ms"], size=size)
            r.row("s", "{size} chunks: CPU vs baseline", new["cpu_ms"], "ms",
                  "baseline", base["cpu_ms"], size=size)


def rows_e(f, r):
    for server in ("nginx", "apache"):
        trivial = f.value("e", "trivial", "rps", server)
        if trivial is None:
            reason = f.missing("e", "trivial", server)
            if reason:
                r.skip("e", server, reason)
            continue
        floor = f.value("e", "floor", "rps", server)
        if floor is not None:
            r.row("e", "{server}: protocol floor req/s", floor, "r/s",
                  "trivial CGI", trivial, server=server)
        gateway = f.value("e", "gateway", "rps", server)
        if gateway is not None:
            # Held to the protocol floor through the same server; the
            # trivial CGI talks to no application server.
            r.row("e", "{server}: gateway req/s", gateway, "r/s",
                  "trivial CGI", trivial, server=server)
            if floor is not None:
                r.row("e", "{server}: gateway vs floor req/s", gateway, "r/s",
                      "protocol floor", floor, server=server)
        else:
            r.skip("e", server + ": gateway",
                   f.missing("e", "gateway", server) or NO_FIGURE)
        shared = f.value("e", "gateway-shared-libc", "rps", server)
        if shared is not None:
            r.row("e", "{server}: shared-libc gw req/s", shared, "r/s",
                  "trivial CGI", trivial, server=server)


def rows_f(f, r):
    big = f.get("f", "file-1GiB")
    if big is None:
        return
    big_mib = big["maxrss_kib"] / 1024
    r.row("f", "peak RSS, 1 GiB file request", big_mib, "MiB", "8 MiB", 8)
    small = f.value("f", "file-5B", "maxrss_kib")
    r.row("f", "peak RSS, 1 GiB vs 5-byte file", big_mib, "MiB",
          "5-byte file", None if small is None else small / 1024)
    r.row("f", "1 GiB file request: wall", big["wall_ms"], "ms", "", 0)
    r.row("f", "1 GiB file request: CPU user+sys", big["cpu_ms"], "ms", "", 0)


def rows_u(f, r):
    small = f.value("u", "small", "maxrss_kib")
    if small is None:
        return
    for how in ("upload", "chunked"):
        upload = f.get("u", how) or {}
        if "maxrss_kib" not in upload or upload.get("failed", 0) != 0:
            r.skip("u", "200 MiB " + how, "gateway runs FAILED")
            continue
        r.row("u", "peak RSS, 200 MiB {how}", upload["maxrss_kib"] / 1024,
              "MiB", "8 MiB", 8, how=how)
    r.row("u", "peak RSS, small request", small / 1024, "MiB", "", 0)


def rows_l(f, r):
    log = f.start.get("log", "the log")
    for program in ("apache", "nginx+mwfcgi"):
        load = f.get("l", program)
        if load is None:
            continue
        if "missing" in load:
            r.skip("l", program + ": load", load["missing"])
            continue
        r.row("l", program + ": answered req/s", load.get("rps"), "r/s", "", 0)
        r.row("l", program + ": p99 latency", load.get("p99_ms"), "ms", "", 0)
        verdict = "MISSED" if load.get("checks_failed", 1) else "met"
        r.skip("l", program + ": checks",
               "%s requests, %s mixed up, %s lost, %s error pages, nothing "
               "left behind: %s" % (
                   load.get("requests"), load.get("mixed"), load.get("lost"),
                   load.get("error_pages"),
                   verdict if verdict == "met" else "MISSED (see %s)" % log),
               verdict)


def rows_g(f, r):
    conns = f.conns("g", "mwfcgi")
    for c in f.conns("g", "demo-alone"):
        rps = f.value("g", "demo-alone", "rps", conns=c)
        if rps is not None:
            r.row("g", "demo server alone, {conns} conns", rps, "r/s", "", 0,
                  conns=c)
    requests = 0
    for c in conns:
        mwfcgi = f.value("g", "mwfcgi", "rps", conns=c)
        if mwfcgi is None:
            r.skip("g", "nginx: mwfcgi, %d conns" % c, "FAILED under load")
            continue
        requests += f.value("g", "mwfcgi", "requests", conns=c) or 0
        cgi = f.value("g", "mwcgi+fcgiwrap", "rps", conns=c)
        if cgi is not None:
            r.row("g", "nginx: mwfcgi req/s, {conns} conns", mwfcgi, "r/s",
                  "mwcgi+fcgiwrap", cgi, conns=c)
        else:
            r.skip("g", "nginx: mwfcgi vs mwcgi, %d conns" % c,
                   "no CGI gateway figure")
        floor = f.value("g", "floor", "rps", conns=c)
        if floor is not None:
            r.row("g", "nginx: mwfcgi vs floor, {conns} conns", mwfcgi, "r/s",
                  "FastCGI floor", floor, conns=c)
    mwfcgi8 = f.get("g", "mwfcgi", conns=8) or {}
    floor8 = f.get("g", "floor", conns=8) or {}
    if "rps" in mwfcgi8 and "rps" in floor8:
        r.row("g", "latency p50, 8 conns", mwfcgi8["p50_ms"], "ms",
              "FastCGI floor", floor8["p50_ms"])
        r.row("g", "latency p99, 8 conns", mwfcgi8["p99_ms"], "ms",
              "FastCGI floor", floor8["p99_ms"])
    # The answer here is one 5-byte chunk: the limit is 4 MiB and that.
    hwm = f.value("g", "workers", "peak_rss_kib")
    if hwm is not None:
        r.row("g", "peak RSS/worker, {requests} req", hwm / 1024, "MiB",
              "4 MiB + chunk", 4 + 5 / MIB, requests=requests)
    # Memory back at its baseline after a 50 MiB answer and after a 50 MiB
    # request body, each through one worker.
    for what in ("answer", "body"):
        rss = f.get("g", "after-" + what)
        if rss is not None:
            r.row("g", "RSS after a 50 MiB {what}", rss["after_kib"] / 1024,
                  "MiB", "baseline + 1 MiB", rss["before_kib"] / 1024 + 1,
                  what=what)
    # System calls per request over requests one after another. Counted
    # under strace, where the answer of the application server always waits
    # for the traced program, they are what a request needs, and mwfcgi may
    # make at most 4 more than the FastCGI floor; counted with perf at full
    # speed they include the waits for readiness, for information.
    for tool, more in (("strace", 4), ("perf", None)):
        floor = None
        for program in ("floor", "mwfcgi"):
            label = "syscalls/request, %s, %s" % (tool, program)
            count = f.get("g", program, "syscalls-" + tool)
            if count is None:
                continue
            if count.get("missing") or not count.get("requests"):
                r.skip("g", label, count.get("missing") or NO_FIGURE)
                continue
            calls = count["calls"] / count["requests"]
            note = "%d req" % count["requests"]
            if program == "floor":
                floor = calls
                r.row("g", label, calls, "calls", "", 0, note)
            elif more is not None:
                r.row("g", label, calls, "calls", "floor + %d" % more,
                      None if floor is None else floor + more, note)
            else:
                r.row("g", label, calls, "calls", "FastCGI floor", floor,
                      note)


def rows_w(f, r):
    # For information: mwfcgi.exe under Wine beside the Linux mwfcgi, one
    # process each, through the same nginx.
    for c in sorted(set(f.conns("w", "mwfcgi.exe") + f.conns("w", "mwfcgi"))):
        wine = f.value("w", "mwfcgi.exe", "rps", conns=c)
        linux = f.value("w", "mwfcgi", "rps", conns=c)
        if wine is not None:
            r.row("w", "mwfcgi.exe under Wine, {conns} conns", wine, "r/s",
                  "Linux mwfcgi" if linux is not None else "", linux or 0,
                  conns=c)
        else:
            r.skip("w", "mwfcgi.exe under Wine, %d conns" % c,
                   f.missing("w", "mwfcgi.exe", conns=c) or NO_FIGURE)
        if linux is None:
            r.skip("w", "Linux mwfcgi, %d conns" % c,
                   f.missing("w", "mwfcgi", conns=c) or NO_FIGURE)
        elif wine is None:
            r.row("w", "Linux mwfcgi, {conns} conns", linux, "r/s", "", 0,
                  conns=c)


ROWS_OF = {"a": rows_a, "b": rows_b, "c": rows_c, "d": rows_d, "s": rows_s,
           "e": rows_e, "f": rows_f, "u": rows_u, "l": rows_l, "g": rows_g,
           "w": rows_w}


def build_rows(figures):
    """Every row of the groups of the run, in the order of the table."""
    r = Rows()
    for group in figures.groups():
        for skip in figures.skips:
            if skip["group"] == group:
                r.skip(group, skip["skip"], skip["reason"])
        ROWS_OF[group](figures, r)
    return r.rows


def format_row(row):
    if "skipped" in row:
        return "%-2s %-32s %s" % (row["group"], row["label"], row["skipped"])
    if row["ratio"] is not None:
        against = "%10.2f %6.2f" % (row["reference"], row["ratio"])
    else:
        against = "%17s" % ""
    target = "-" if row["op"] == "-" else "%s %.2f" % (row["op"], row["target"])
    line = "%-2s %-32s %10.2f %-5s %-17s %s  %-7s %s %s" % (
        row["group"], row["label"], row["value"], row["unit"], row["against"],
        against, target, row["verdict"], row["note"])
    return line.rstrip()


def format_table(run):
    machine = run["machine"]
    load = run["load_average"]
    lines = [
        "",
        "== scripts/bench, %s, commit %s%s" % (
            run["started"].replace("T", " ")[:16] + " UTC",
            (run["commit"]["hash"] or "?")[:7],
            " (dirty)" if run["commit"]["dirty"] else ""),
        "   %s cores, %s, load %s at the start, %s at the end" % (
            machine["nproc"], machine["model_name"],
            " ".join(load["start"]) or "?", " ".join(load["end"]) or "?"),
        "%-2s %-32s %16s %-17s %10s %6s  %-7s %s" % (
            "", "", "value", "against", "value", "ratio", "target", "result"),
    ]
    lines += [format_row(row) for row in run["rows"]]
    return "\n".join(lines) + "\n"


def read_machine():
    """nproc, the processor's model name, memory and kernel of this host."""
    model = "?"
    memory = None
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo", encoding="utf-8") as meminfo:
            for line in meminfo:
                if line.startswith("MemTotal:"):
                    memory = int(line.split()[1])
                    break
    except OSError:
        pass
    return {"nproc": len(os.sched_getaffinity(0)), "model_name": model,
            "memory_kib": memory, "kernel": os.uname().release}


def read_loadavg():
    try:
        with open("/proc/loadavg", encoding="utf-8") as loadavg:
            return loadavg.read().split()[:3]
    except OSError:
        return []


def read_commit(root):
    """The commit checked out in root and whether the tree differs from it."""
    def git(*args):
        return subprocess.run(["git", "-C", root] + list(args),
                              capture_output=True, text=True, timeout=30,
                              check=False)
    try:
        head = git("rev-parse", "HEAD")
        status = git("status", "--porcelain", "--untracked-files=no")
    except (OSError, subprocess.TimeoutExpired):
        return {"hash": None, "dirty": None}
    if head.returncode != 0:
        return {"hash": None, "dirty": None}
    return {"hash": head.stdout.strip(),
            "dirty": status.returncode != 0 or bool(status.stdout.strip())}


def make_run(figures, machine, commit, load_end, finished):
    start = figures.start
    return {
        "started": start.get("utc", finished),
        "finished": finished,
        "groups": figures.groups(),
        "quick": bool(start.get("quick", False)),
        "machine": machine,
        "load_average": {"start": (start.get("loadavg") or "").split(),
                         "end": load_end},
        "commit": commit,
        "rows": build_rows(figures),
        "figures": figures.records,
    }


# The series of the picture: (program in group g, label).
PLOT_SERIES = (("mwfcgi", "mwfcgi"),
               ("mwcgi+fcgiwrap", "mwcgi (CGI) + fcgiwrap"),
               ("trivial+fcgiwrap", "trivial CGI + fcgiwrap"),
               ("floor", "FastCGI floor"),
               ("demo-alone", "demo server alone"))


def plot(figures, path):
    """Draws g's figures against connections; returns why not, or None."""
    series = [(program, label, figures.conns("g", program))
              for program, label in PLOT_SERIES]
    if not any(conns for _, _, conns in series):
        return "no g figures in this run"
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
    except ImportError:
        return "python3-matplotlib is not installed"
    fig, (left, right) = pyplot.subplots(1, 2, figsize=(12, 5))
    ticks = sorted({c for _, _, conns in series for c in conns})
    for program, label, conns in series:
        points = [(c, figures.get("g", program, conns=c)) for c in conns]
        points = [(c, p) for c, p in points if p and "rps" in p]
        if not points:
            continue
        xs = [c for c, _ in points]
        line, = left.plot(xs, [p["rps"] for _, p in points], marker="o",
                          label=label)
        if all("p50_ms" in p for _, p in points):
            right.plot(xs, [p["p50_ms"] for _, p in points], marker="o",
                       color=line.get_color(), label=label)
            right.plot(xs, [p["p99_ms"] for _, p in points], marker="x",
                       linestyle="--", color=line.get_color())
    left.set(xlabel="connections", ylabel="requests/s",
             title="requests/s, 5-byte answers through nginx")
    right.set(xlabel="connections", ylabel="ms",
              title="latency: median (solid) and p99 (dashed)")
    for axes in (left, right):
        axes.set_xscale("log", base=2)
        axes.set_yscale("log")
        axes.set_xticks(ticks, [str(c) for c in ticks])
        axes.minorticks_off()
        axes.grid(True, alpha=0.3)
        axes.legend(fontsize="small")
    fig.suptitle("scripts/bench, " + figures.start.get("utc", ""))
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    pyplot.close(fig)
    return None


def read_raw(path):
    records = []
    with open(path, encoding="utf-8") as raw:
        for number, line in enumerate(raw, 1):
            if line.strip():
                try:
                    records.append(json.loads(line))
                except json.JSONDecodeError as error:
                    raise ValueError("%s:%d: %s" % (path, number, error))
    return records


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("raw", help="the raw figures (JSON lines)")
    parser.add_argument("--out", default=".",
                        help="directory of the run's JSON file and picture")
    parser.add_argument("--table", help="also write the table to this file")
    parser.add_argument("--no-plot", action="store_true",
                        help="draw no picture")
    args = parser.parse_args(argv)
    try:
        figures = Figures(read_raw(args.raw))
    except (OSError, ValueError) as error:
        print("report.py: %s" % error, file=sys.stderr)
        return 2
    finished = datetime.datetime.now(datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    run = make_run(figures, read_machine(), read_commit(root), read_loadavg(),
                   finished)
    table = format_table(run)
    sys.stdout.write(table)
    if args.table:
        with open(args.table, "w", encoding="utf-8") as out:
            out.write(table)
    os.makedirs(args.out, exist_ok=True)
    stamp = run["started"].replace("-", "").replace(":", "")
    json_path = os.path.join(args.out, stamp + ".json")
    with open(json_path, "w", encoding="utf-8") as out:
        json.dump(run, out, indent=1)
        out.write("\n")
    print("run written to %s" % json_path)
    if not args.no_plot:
        png_path = os.path.join(args.out, stamp + ".png")
        why = plot(figures, png_path)
        print("no picture: %s" % why if why else "picture in %s" % png_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
