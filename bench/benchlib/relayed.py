"""Publishers through a relay that terminates TCP (bench/relay, the tests'
own), in front of a default mosquitto (Nagle on, so its acks wait for the
relay's kernel to acknowledge them) and in front of one with
set_tcp_nodelay true (the relay's own ceiling, and ours without the wait).

Each figure is one publisher's whole run, from its start to its exit:
connect, every line, the wait for the last acks, the stop. With no added
delay: our rate beside mosquitto_pub -l's and beside ours to the nodelay
broker. With 25 ms each way (a 50 ms round trip): our rate against the
window's bound, 256 QoS 1 messages (under MQTT 5 the server's Receive
Maximum, 20) per round trip, QoS 2 taking two. And one-shot runs over the
50 ms, counted in round trips, beside mosquitto_pub and mosquitto_sub.
"""
import os
import subprocess

from .broker import Broker
from .procs import Child

NODELAY = ("set_tcp_nodelay true",)
ONE_WAY_US = 25_000
RTT = 2 * ONE_WAY_US / 1e6
# (label, qos, MQTT 5, messages a round trip allows)
RUNS = (("q1", 1, False, 256 / RTT), ("q1 mqtt5", 1, True, 20 / RTT), ("q2", 2, False, 20 / (2 * RTT)))


class Relay:
    """bench/relay in front of a broker's port; ends when its input does."""

    def __init__(self, tool, target_port, one_way_us=0):
        self.proc = subprocess.Popen([tool, str(target_port), str(one_way_us), str(one_way_us)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def _ours(build, port, topic, qos, v5):
    return [os.path.join(build, "publisher", "mqfeed"), topic, "--host", "127.0.0.1", "--port", str(port),
            "--qos", str(qos), "--clientid", "relayed-ours", *(["--protocol", "5"] if v5 else [])]


def _mosquitto(port, topic, qos, v5):
    return ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", str(qos), "-t", topic,
            "-i", "relayed-mosquitto", "-l", *(["-V", "mqttv5"] if v5 else [])]


def _seconds(argv, stdin_path, limit):
    """The run's wall time, or None when it failed or did not end in time.
    Its end is taken by the reaper of procs.Child: a timed wait of
    subprocess polls in steps of up to 50 ms, a sixth of a relay run and
    a round trip of a one-shot one."""
    with open(stdin_path, "rb") as stdin:
        child = Child(argv, stdin=stdin)
    if not child.wait(limit):
        child.stop(grace=1.0)
        return None
    return child.ended - child.started if child.exit_code == 0 else None


def _lines(directory, name, count):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.writelines(f"{n:07d} relayed line, padded to fifty-five bytes or so....\n" for n in range(count))
    return path


def _one_shots(build, port, directory):
    """Round trips of a one-line publish at QoS 2 and of a one-message
    subscribe at QoS 1 (a retained message waits), ours and the peer's."""
    line = _lines(directory, "relayed-one", 1)
    feed = os.path.join(build, "publisher", "mqfeed")
    tap = os.path.join(build, "subscriber", "mqtap")
    host = ["127.0.0.1"]
    out = {}
    for v5 in (False, True):
        ours5, peer5 = (["--protocol", "5"], ["-V", "mqttv5"]) if v5 else ([], [])
        runs = {
            "pub": ([feed, "bench/one", "--host", *host, "--port", str(port), "--qos", "2", *ours5],
                    ["mosquitto_pub", "-h", *host, "-p", str(port), "-t", "bench/one", "-q", "2", "-l", *peer5]),
            "sub": ([tap, "bench/kept", "--host", *host, "--port", str(port), "--qos", "1", "--count", "1", *ours5],
                    ["mosquitto_sub", "-h", *host, "-p", str(port), "-t", "bench/kept", "-q", "1", "-C", "1",
                     *peer5]),
        }
        for kind, (ours, peer) in runs.items():
            for who, argv in (("ours", ours), ("peer", peer)):
                seconds = _seconds(argv, line, 10)
                out[(kind, v5, who)] = seconds / RTT if seconds is not None else None
    return out


def run(build, broker, directory, counts, limit=60):
    """Every figure of the relay table: counts has "direct" (the lines of a
    run without delay) and "slow" (QoS 1 under 3.1.1; the others take a
    tenth and a twentieth, as their bound is that much lower)."""
    nodelay = Broker(NODELAY)
    relays = []
    try:
        relay_tool = os.path.join(build, "bench", "relay")
        plain, fast, slow = (Relay(relay_tool, broker.port), Relay(relay_tool, nodelay.port),
                             Relay(relay_tool, broker.port, ONE_WAY_US))
        relays += [plain, fast, slow]
        direct = _lines(directory, "relayed-direct", counts["direct"])
        figures = {}
        for label, qos, v5, _ in RUNS:
            figures[(label, "ours")] = _seconds(_ours(build, plain.port, "bench/relayed", qos, v5), direct, limit)
            figures[(label, "mosquitto")] = _seconds(_mosquitto(plain.port, "bench/relayed", qos, v5), direct, limit)
            figures[(label, "ours nodelay")] = _seconds(_ours(build, fast.port, "bench/relayed", qos, v5), direct,
                                                        limit)
        for (label, qos, v5, bound), share in zip(RUNS, (1, 10, 20)):
            count = counts["slow"] // share
            seconds = _seconds(_ours(build, slow.port, "bench/slow", qos, v5),
                               _lines(directory, f"relayed-slow-{qos}-{v5}", count), limit)
            figures[(label, "slow")] = (count, seconds, bound)
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "bench/kept", "-q", "1",
                        "-r", "-m", "kept"], timeout=10, check=True)
        figures["one-shot"] = _one_shots(build, slow.port, directory)
        return figures
    finally:
        for relay in relays:
            relay.stop()
        nodelay.stop()


def missing(figures):
    """The runs that gave no figure (failed or timed out)."""
    gone = [key for key, value in figures.items() if key != "one-shot" and
            (value is None or (isinstance(value, tuple) and value[1] is None))]
    return gone + [key for key, value in figures["one-shot"].items() if value is None]


def as_json(figures):
    """The figures with their tuple keys as text."""
    def text(key):
        return " ".join(map(str, key)) if isinstance(key, tuple) else key
    return {text(k): {text(kk): vv for kk, vv in v.items()} if isinstance(v, dict) else v
            for k, v in figures.items()}


def _rate(count, seconds):
    return count / seconds if seconds else None


def _f(value, digits=0):
    return "-" if value is None else f"{value:.{digits}f}"


def table(figures, count):
    """The relay table: rates through the relay with no delay, the 50 ms
    runs against their bound, the one-shot round trips."""
    lines = [f"{count} x 55 B lines through bench/relay    ours msgs/s  mosquitto_pub  ours/mosquitto_pub"
             "  ours to nodelay  ours/ours to nodelay"]
    for label, _, _, _ in RUNS:
        ours, mosq, fast = (_rate(count, figures[(label, who)]) for who in ("ours", "mosquitto", "ours nodelay"))
        lines.append(f"{label:<40}{_f(ours):>12}{_f(mosq):>15}{_f(ours and mosq and ours / mosq, 2):>20}"
                     f"{_f(fast):>17}{_f(ours and fast and ours / fast, 2):>22}")
    lines.append("")
    lines.append("50 ms round trip                        lines   ours msgs/s   bound msgs/s   ours/bound")
    for label, _, _, _ in RUNS:
        n, seconds, bound = figures[(label, "slow")]
        rate = _rate(n, seconds)
        lines.append(f"{label:<40}{n:>5}{_f(rate):>14}{_f(bound):>15}{_f(rate and rate / bound, 2):>13}")
    lines.append("")
    lines.append("one-shot at 50 ms, round trips          ours   peer   ours-peer")
    shots = figures["one-shot"]
    for kind, what in (("pub", "echo x | pub --qos 2"), ("sub", "sub --qos 1, one message")):
        for v5 in (False, True):
            ours, peer = shots[(kind, v5, "ours")], shots[(kind, v5, "peer")]
            lines.append(f"{what + (' mqtt5' if v5 else ''):<40}{_f(ours, 1):>4}{_f(peer, 1):>7}"
                         f"{_f(ours and peer and ours - peer, 1):>12}")
    return "\n".join(lines)


def targets(figures, count):
    """The issue's targets on the relay table."""
    checks = []

    def check(what, met, detail):
        checks.append({"target": what, "met": met, "detail": detail})

    for label, qos, v5, _ in RUNS:
        ours, mosq, fast = (_rate(count, figures[(label, who)]) for who in ("ours", "mosquitto", "ours nodelay"))
        if ours and fast:
            check(f"relay {label} rate >= 0.8 x ours to a nodelay broker", ours >= 0.8 * fast, f"{ours / fast:.2f} x")
        want = 1.5 if (qos, v5) == (1, False) else 1.0
        if ours and mosq:
            check(f"relay {label} rate >= {want} x mosquitto_pub", ours >= want * mosq, f"{ours / mosq:.2f} x")
        n, seconds, bound = figures[(label, "slow")]
        if seconds:
            check(f"50 ms {label} rate >= 0.9 x the window's bound", n / seconds >= 0.9 * bound,
                  f"{n / seconds / bound:.2f} x")
    shots = figures["one-shot"]
    for kind in ("pub", "sub"):
        for v5, more in ((False, 1), (True, 0)):
            ours, peer = shots[(kind, v5, "ours")], shots[(kind, v5, "peer")]
            if ours and peer:
                # A quarter of a round trip for starting a process.
                check(f"one-shot {kind}{' mqtt5' if v5 else ''} at most {more} round trip(s) more than the peer",
                      ours - peer <= more + 0.25, f"{ours - peer:+.1f}")
    return checks
