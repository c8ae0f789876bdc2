"""mqtap --durable as a user's shell runs it (`mqtap T --durable --clientid
ID --delimiter > FILE`, each row under its own identifier), beside plain
mqtap of the same build and the plain figures of the last bench/RESULTS.md;
and --durable --sync into a file on tmpfs and on one on disk, with the
rate each reaches.

The targets compare with plain mqtap before its acks waited for its
writes: given an older build (`bench/run --before DIR`), its plain mqtap
run in the same turns; without one, the figures of RESULTS.md, whichever
build runs now, which another day's load may move by more than the
targets' margin.
"""
import os
import re
import tempfile

from .pairs import Pair, subscribing_with
from .report import _aligned, _cell, _find, _ratio

DURABLE = "durable shell"
PLAIN = "shell"
BEFORE = "before shell"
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


def find_before(directory):
    """The mqtap of an older build directory or install prefix."""
    for parts in (("subscriber", "mqtap"), ("bin", "mqtap"), ("mqtap",)):
        path = os.path.join(directory, *parts)
        if os.access(path, os.X_OK) and os.path.isfile(path):
            return os.path.abspath(path)
    return None


def before_pair(ours, mqtap):
    """Ours with that older mqtap as the subscriber: the publisher, and so
    what the broker is sent, stays this build's."""
    return Pair("before", ours._publisher, lambda *a: [mqtap] + ours._subscriber(*a)[1:])


def run(bench, ours, sources, places, before=None, plain=False, turn=0):
    """One repetition: the durable shell runs at QoS 1 and 2, and the same
    with --sync at each place; with before (a Pair) that build's plain
    mqtap beside each, and with plain this build's too (a full run has
    those in its shell rows). The order of the compared runs shifts by
    turn, so that no one of them always runs first."""
    durable = subscribing_with(ours, "--durable")
    synced = subscribing_with(ours, "--durable", "--sync")
    compared = [(durable, DURABLE)] + ([(ours, PLAIN)] if plain else []) + ([(before, BEFORE)] if before else [])
    shift = turn % len(compared)
    compared = compared[shift:] + compared[:shift]
    results = []
    for source in sources:
        for q in QOS_LEVELS:
            for pair, kind in compared:
                results.append(bench.shell(pair, q, source, kind=kind))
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


def _before(summary, name, q):
    return _find(summary, BEFORE, "before", q, name)


def _judged_by_before(summary):
    return any(kind == BEFORE for kind, *_ in summary)


def table(summary, input_names, last):
    """Durable beside plain mqtap, this build's, the older build's when one
    ran, and RESULTS.md's."""
    older = _judged_by_before(summary)
    lines = [["mqtap shell", "durable", "plain"] + (["before"] if older else [])
             + ["RESULTS.md plain", "durable/plain"] + (["durable/before"] if older else [])
             + ["durable/RESULTS.md"]]
    for name in input_names:
        for q in QOS_LEVELS:
            durable, plain = _find(summary, DURABLE, "ours", q, name), _find(summary, PLAIN, "ours", q, name)
            before, recorded = _before(summary, name, q), last.get((name, q))
            for metric, field in (("msgs/s [hi]", "rate"), ("delivered %", "delivered_pct"),
                                  ("sub CPU us/msg [lo]", "sub_cpu_us"), ("sub wake-ups/msg [lo]", "sub_wakeups")):
                kept = recorded if recorded and field in recorded else None
                ratios = field != "delivered_pct"
                lines.append([f"{name} q{q} {metric}", _cell(durable, field), _cell(plain, field)]
                             + ([_cell(before, field)] if older else [])
                             + [_cell(dict(kept, status="ok"), field) if kept else "-",
                                _ratio(durable, plain, field) if ratios else ""]
                             + ([_ratio(durable, before, field) if ratios else ""] if older else [])
                             + [_ratio(durable, kept, field) if kept else ""])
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


def _measured(record):
    return bool(record.get("rate") and record.get("sub_cpu_us"))


def _ratios(durable, other):
    """Rate and CPU per message of durable against other, or None."""
    if not (_measured(durable) and _measured(other)):
        return None
    return durable["rate"] / other["rate"], durable["sub_cpu_us"] / other["sub_cpu_us"]


def targets(summary, input_names, last):
    """At least 0.95 x the rate and at most 1.2 x the CPU per message of
    plain mqtap before the acks waited for the writes: the older build's
    of the same turns when one ran, else RESULTS.md's."""
    older = _judged_by_before(summary)
    checks = []
    for name in input_names:
        for q in QOS_LEVELS:
            durable = _find(summary, DURABLE, "ours", q, name) or {}
            others = ([("before build, same turns", _before(summary, name, q) or {})] if older else []) + [
                ("RESULTS.md", last.get((name, q), {})),
                ("plain mqtap of this build", _find(summary, PLAIN, "ours", q, name) or {})]
            judge, against = others[0]
            what = f"{name} q{q} durable shell rate >= 0.95 x and sub CPU/msg <= 1.2 x plain mqtap before it"
            if not _measured(against):
                checks.append({"target": what, "met": None, "detail": f"not judged: no plain figure of the {judge}"})
                continue
            if not _measured(durable):
                continue
            rate, cpu = _ratios(durable, against)
            detail = []
            for label, other in others:
                got = _ratios(durable, other)
                if got:
                    detail.append(f"{got[0]:.2f} x rate, {got[1]:.2f} x CPU ({label})")
            checks.append({"target": what, "met": rate >= 0.95 and cpu <= 1.2, "detail": "; ".join(detail)})
    return checks
