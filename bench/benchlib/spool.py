"""mqfeed --spool as a user's shell runs it (`mqfeed T --qos Q --spool DIR
< FILE` beside `mqtap T --delimiter > FILE`), at QoS 1 and 2, beside plain
mqfeed in the same turns, through the broker with unbounded queues: the
spool on tmpfs (/dev/shm), which the targets judge, and on disk (under the
build directory). Then, once a run: a spool filled with no server
reachable, its bytes per message, and the time it takes to drain once the
server is there, from the start of the next `mqfeed T --spool DIR <
/dev/null` until the subscriber's file holds every line.
"""
import os
import signal
import subprocess
import tempfile
import time

from .broker import free_port
from .inputs import Input
from .measure import HOST
from .pairs import publishing_with
from .procs import Child, FileWatch
from .report import _aligned, _cell, _find, _ratio

QOS_LEVELS = (1, 2)
WITHOUT = "spool none shell"
JUDGED = "tmpfs"    # the place whose figures the targets judge
# The lines of the drain: a few thousand with --quick.
DRAIN_LINES = {False: 1_000_000, True: 20_000}
DRAIN_TOPIC = "bench/drain"


def kind(place):
    return f"spool {place} shell"


def run(bench, ours, sources, places):
    """One repetition: plain mqfeed, then with its spool at each place (a
    fresh spool each run), for every input and QoS."""
    results = []
    for source in sources:
        for q in QOS_LEVELS:
            results.append(bench.shell(ours, q, source, kind=WITHOUT))
            for place, directory in places:
                with tempfile.TemporaryDirectory(prefix="bench-spool-", dir=directory) as spool:
                    results.append(bench.shell(publishing_with(ours, "--spool", spool), q, source,
                                               kind=kind(place)))
    return results


def _wait_for_line(proc, text, limit):
    """Reads the child's output until a line says text; False at its end or
    after limit seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            return False
        if line.decode(errors="replace").rstrip("\n") == text:
            return True
    return False


def drain(build, broker, places, work, quick, limit=120):
    """Fills a spool with no server reachable, on tmpfs if there is one,
    then drains it through broker to mqtap: lines, fill and drain seconds,
    log bytes per message, lines delivered in order; a None where it
    failed."""
    lines = DRAIN_LINES[quick]
    place, directory = next(((p, d) for p, d in places if p == JUDGED), ("scratch", work))
    source = Input("drain", os.path.join(work, "spool-drain"), lines, 55)
    feed = os.path.join(build, "publisher", "mqfeed")
    tap = os.path.join(build, "subscriber", "mqtap")
    figures = {"lines": lines, "place": place, "fill_s": None, "bytes_per_msg": None, "drain_s": None, "delivered": 0}
    with tempfile.TemporaryDirectory(prefix="bench-spool-", dir=directory) as spool:
        def mqfeed(port):
            return [feed, DRAIN_TOPIC, "--host", HOST, "--port", str(port), "--qos", "1", "--spool", spool,
                    "--clientid", "bench-drain"]
        with open(source.path, "rb") as given:
            began = time.monotonic()
            fill = subprocess.Popen(mqfeed(free_port()), stdin=given, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
        try:
            read = _wait_for_line(fill, "Stopping", limit)
            filled = time.monotonic() - began
            fill.send_signal(signal.SIGTERM)
            fill.wait(limit)
        finally:
            fill.kill()
            fill.wait()
        if not read or fill.returncode != 3:
            return figures
        figures["fill_s"] = filled
        figures["bytes_per_msg"] = os.path.getsize(os.path.join(spool, "messages.log")) / lines

        out = os.path.join(work, "spool-drain-out")
        pub = None
        with open(out, "wb") as written:
            sub = Child([tap, DRAIN_TOPIC, "--host", HOST, "--port", str(broker.port), "--qos", "1",
                         "--clientid", "bench-drain-sub", "--delimiter"], stdout=written.fileno())
        try:
            if not broker.wait_subscribed("bench-drain-sub", DRAIN_TOPIC):
                return figures
            watch = FileWatch(out, len(source.data), sub)
            pub = Child(mqfeed(broker.port))
            outcome = watch.wait_complete(pub.started, pub.started + limit, 10, publisher=pub)
            pub.wait(limit)
            if outcome == "complete" and pub.exit_code == 0:
                figures["drain_s"] = max(watch.complete_at, pub.ended) - pub.started
            figures["delivered"] = source.delivered_in_order(watch.data())
        finally:
            for child in (pub, sub):
                if child:
                    child.stop()
            os.remove(out)
    return figures


def table(summary, input_names, places, drained, label):
    """mqfeed with its spool at each place beside plain mqfeed, and the
    drain; label is what the kinds of the broker they ran on begin with."""
    lines = [["mqfeed --spool shell", "none"] + [p for p, _ in places] + [f"{p}/none" for p, _ in places]]
    for name in input_names:
        for q in QOS_LEVELS:
            plain = _find(summary, label + WITHOUT, "ours", q, name)
            spooled = [_find(summary, label + kind(p), "ours", q, name) for p, _ in places]
            for metric, field in (("msgs/s [hi]", "rate"), ("delivered %", "delivered_pct"),
                                  ("pub CPU us/msg [lo]", "pub_cpu_us")):
                lines.append([f"{name} q{q} {metric}", _cell(plain, field)] + [_cell(s, field) for s in spooled]
                             + [_ratio(s, plain, field) if field != "delivered_pct" else "" for s in spooled])
    text = _aligned(lines)

    def f(value, digits):
        return "-" if value is None else f"{value:.{digits}f}"
    n = drained["lines"]
    rate = n / drained["drain_s"] if drained["drain_s"] else None
    return (f"{text}\n\nspool of {n} x 55 B lines at QoS 1 on {drained['place']}, filled with no server: "
            f"read in {f(drained['fill_s'], 2)} s, {f(drained['bytes_per_msg'], 1)} bytes/msg in its log; "
            f"drained to mqtap through the unbounded broker in {f(drained['drain_s'], 2)} s "
            f"({f(rate, 0)} msgs/s), {drained['delivered']} lines in order")


def targets(summary, input_names, label):
    """At least 0.8 x the rate and at most 2 x the CPU per message of
    mqfeed without a spool, the spool on tmpfs."""
    checks = []
    for name in input_names:
        for q in QOS_LEVELS:
            plain = _find(summary, label + WITHOUT, "ours", q, name) or {}
            spooled = _find(summary, label + kind(JUDGED), "ours", q, name) or {}
            if not all(r.get(f) for r in (plain, spooled) for f in ("rate", "pub_cpu_us")):
                continue
            rate, cpu = spooled["rate"] / plain["rate"], spooled["pub_cpu_us"] / plain["pub_cpu_us"]
            checks.append({"target": f"{name} q{q} mqfeed --spool on {JUDGED} shell rate >= 0.8 x and pub CPU/msg"
                                     " <= 2 x mqfeed without a spool",
                           "met": rate >= 0.8 and cpu <= 2.0, "detail": f"{rate:.2f} x rate, {cpu:.2f} x CPU"})
    return checks


def missing(drained):
    """The drain's figures that are missing, or its lines short."""
    gone = [key for key in ("fill_s", "bytes_per_msg", "drain_s") if drained[key] is None]
    return gone + (["delivered"] if drained["delivered"] != drained["lines"] else [])
