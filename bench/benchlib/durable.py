"""mqtap --durable as a user's shell runs it (`mqtap T --durable --clientid
ID --delimiter > FILE`, each row under its own identifier), beside plain
mqtap of the same build and the plain figures of the last bench/RESULTS.md;
and --durable --sync into a file on tmpfs and on one on disk, with the
rate each reaches.

The targets compare with plain mqtap as RESULTS.md has it: the figures of
the last full run, taken before its acks waited for its writes, whichever
build runs now.
"""
import os
import re
import tempfile

from .pairs import subscribing_with
from .report import _aligned, _cell, _find, _ratio

DURABLE = "durable shell"
QOS_LEVELS = (1, 2)
# A plain shell figure of ours in RESULTS.md: input, QoS, metric, our column.
_LAST = re.compile(r"^(\S+) q(\d) shell (msgs/s \[hi\]|sub CPU us/msg \[lo\])\s+([\d.]+)\s")


def sync_kind(place):
    return f"sync {place} shell"


def _fs_type(path):
    """The type of the file system that holds path, from /proc/mounts."""
    real, best, kind = os.path.realpath(path), "", None
    try:
        with open("/proc/mounts") as f:
            for line in f:
                fields = line.split()
                mount = fields[1]
                inside = real == mount or real.startswith(mount.rstrip("/") + "/")
                if inside and len(mount) >= len(best):
                    best, kind = mount, fields[2]
    except (OSError, IndexError):
        return None
    return kind


def sync_places(build):
    """(name, directory) of the places --sync writes to that are what their
    name says: /dev/shm on tmpfs, and the build directory on a disk."""
    places = []
    if _fs_type("/dev/shm") == "tmpfs":
        places.append(("tmpfs", "/dev/shm"))
    if _fs_type(build) not in (None, "tmpfs", "ramfs", "overlay"):
        places.append(("disk", build))
    return places


def run(bench, ours, sources, places):
    """One repetition: the durable shell runs at QoS 1 and 2, and the same
    with --sync at each place."""
    durable = subscribing_with(ours, "--durable")
    synced = subscribing_with(ours, "--durable", "--sync")
    results = []
    for source in sources:
        for q in QOS_LEVELS:
            results.append(bench.shell(durable, q, source, kind=DURABLE))
            for place, directory in places:
                with tempfile.TemporaryDirectory(prefix="bench-sync-", dir=directory) as scratch:
                    results.append(bench.shell(synced, q, source, kind=sync_kind(place), scratch=scratch))
    return results


def last_results(path):
    """Our plain shell rate and CPU per message of the first table of
    RESULTS.md (the default broker's), by (input, QoS); empty without one."""
    figures = {}
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return figures
    for line in lines:
        match = _LAST.match(line)
        if match:
            field = "rate" if match.group(3).startswith("msgs") else "sub_cpu_us"
            figures.setdefault((match.group(1), int(match.group(2))), {}).setdefault(field, float(match.group(4)))
    return figures


def table(summary, input_names, last):
    """Durable beside plain mqtap, this build's and RESULTS.md's."""
    lines = [["mqtap shell", "durable", "plain", "RESULTS.md plain", "durable/plain", "durable/RESULTS.md"]]
    for name in input_names:
        for q in QOS_LEVELS:
            durable, plain = _find(summary, DURABLE, "ours", q, name), _find(summary, "shell", "ours", q, name)
            before = last.get((name, q))
            for metric, field in (("msgs/s [hi]", "rate"), ("delivered %", "delivered_pct"),
                                  ("sub CPU us/msg [lo]", "sub_cpu_us"), ("sub wake-ups/msg [lo]", "sub_wakeups")):
                kept = before if before and field in before else None
                lines.append([f"{name} q{q} {metric}", _cell(durable, field), _cell(plain, field),
                              _cell(dict(kept, status="ok"), field) if kept else "-",
                              _ratio(durable, plain, field) if field != "delivered_pct" else "",
                              _ratio(durable, kept, field) if kept else ""])
    return _aligned(lines)


def sync_table(summary, input_names, places):
    """--durable --sync at each place, beside --durable alone."""
    lines = [["mqtap --durable --sync"] + [p for p, _ in places] + [f"{p}/durable" for p, _ in places]]
    for name in input_names:
        for q in QOS_LEVELS:
            durable = _find(summary, DURABLE, "ours", q, name)
            synced = [_find(summary, sync_kind(p), "ours", q, name) for p, _ in places]
            for metric, field in (("msgs/s [hi]", "rate"), ("delivered %", "delivered_pct"),
                                  ("sub CPU us/msg [lo]", "sub_cpu_us")):
                lines.append([f"{name} q{q} {metric}"] + [_cell(s, field) for s in synced]
                             + [_ratio(s, durable, field) if field != "delivered_pct" else "" for s in synced])
    return _aligned(lines)


def targets(summary, input_names, last):
    """At least 0.95 x the rate and at most 1.2 x the CPU per message of
    plain mqtap before the acks waited for the writes."""
    checks = []
    for name in input_names:
        for q in QOS_LEVELS:
            durable = _find(summary, DURABLE, "ours", q, name) or {}
            plain = _find(summary, "shell", "ours", q, name) or {}
            before = last.get((name, q), {})
            what = f"{name} q{q} durable shell rate >= 0.95 x and sub CPU/msg <= 1.2 x plain mqtap before it"
            if not (before.get("rate") and before.get("sub_cpu_us")):
                checks.append({"target": what, "met": None, "detail": "not judged: no plain figure in RESULTS.md"})
                continue
            if not (durable.get("rate") and durable.get("sub_cpu_us")):
                continue
            rate, cpu = durable["rate"] / before["rate"], durable["sub_cpu_us"] / before["sub_cpu_us"]
            same = (f"; {durable['rate'] / plain['rate']:.2f} x rate, {durable['sub_cpu_us'] / plain['sub_cpu_us']:.2f}"
                    " x CPU of plain mqtap of this build" if plain.get("rate") and plain.get("sub_cpu_us") else "")
            checks.append({"target": what, "met": rate >= 0.95 and cpu <= 1.2,
                           "detail": f"{rate:.2f} x rate, {cpu:.2f} x CPU (RESULTS.md){same}"})
    return checks
