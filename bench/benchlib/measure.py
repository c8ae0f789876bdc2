"""One measurement each: end-to-end throughput, the same as a user's shell
runs it, a subscriber's JSON output, the publisher alone, latency, and the
broker's own ceiling.

Every measurement is bounded by its time-out and stops every process it
started; a pair that stalls or loses data gives a result that says so.
"""
import itertools
import json
import math
import os
import subprocess
import time

from . import inputs
from .procs import Child, FileWatch, OutputWatch

HOST = "127.0.0.1"
SKIPPED = "skipped"    # the run's deadline had passed


def percentile(sorted_values, fraction):
    """Nearest-rank percentile of an already sorted list."""
    rank = max(1, math.ceil(fraction * len(sorted_values)))
    return sorted_values[rank - 1]


class Bench:
    def __init__(self, broker, meter, ceiling_tool, limits, deadline, label="", scratch=None, idle_too=()):
        self.broker = broker
        self.meter = meter
        self.ceiling_tool = ceiling_tool
        self.limits = limits    # seconds: "throughput", "shell", "alone", "stall", "ceiling"
        self.deadline = deadline
        self.label = label      # put before each result's kind: which broker it ran on
        self.scratch = scratch or meter.directory    # for the output files of the shell runs
        # Other brokers of the run: one may still be draining the last
        # measurement's bytes when a measurement here begins.
        self.idle_too = tuple(idle_too)
        self._serial = itertools.count()
        self._cut_short = False

    def _limit(self, kind):
        """The measurement's time-out, cut short so the run ends by its deadline."""
        left = self.deadline - time.monotonic()
        self._cut_short = left < self.limits[kind]
        return max(0.5, min(self.limits[kind], left))

    def _timed_out(self):
        """A measurement that ran out of a time the deadline had cut short
        says nothing of the pair: it counts as skipped, not as a time-out."""
        return SKIPPED if self._cut_short else "time-out"

    def _begin(self, needed=1.0):
        """Lets the broker finish the last measurement's work, then tells
        whether the run still has the time this one needs."""
        for broker in (self.broker, *self.idle_too):
            if self.deadline - time.monotonic() >= needed:
                broker.wait_idle(min(5.0, self.deadline - time.monotonic() - needed))
        return self.deadline - time.monotonic() >= needed

    def _names(self, pair, kind):
        n = next(self._serial)
        return f"bench/{kind}/{n}", f"{pair.name}-pub-{n}", f"{pair.name}-sub-{n}"

    def _subscriber(self, pair, qos, topic, client_id, expected_bytes, argv=None):
        """A running, subscribed subscriber (the pair's, or argv) and the
        watch on its output, or (None, None) when it did not get subscribed
        in time."""
        read_end, write_end = os.pipe()
        sub = Child(argv or pair.subscriber(HOST, self.broker.port, topic, qos, client_id), stdout=write_end,
                    meter=self.meter)
        os.close(write_end)
        watch = OutputWatch(read_end, expected_bytes)
        if self.broker.wait_subscribed(client_id, topic):
            return sub, watch
        sub.stop()
        return None, None

    def _piped_publisher(self, pair, qos, topic, client_id, source):
        """The publisher with `cat FILE` piped into its standard input."""
        read_end, write_end = os.pipe()
        pub = Child(pair.publisher(HOST, self.broker.port, topic, qos, client_id, source.length),
                    stdin=read_end, meter=self.meter)
        os.close(read_end)
        cat = Child(["cat", source.path], stdout=write_end)
        os.close(write_end)
        return pub, cat

    @staticmethod
    def _finish(sub, watch, *others):
        """Stops the subscriber, lets the others end by themselves for a
        moment, then stops them too; returns the subscriber's whole output."""
        if sub:
            sub.stop()
        for child in others:
            if not child.wait(5):
                child.stop()
        if watch:
            watch.wait_closed(5)
            return watch.data()
        return b""

    def throughput(self, pair, qos, source):
        topic, pub_id, sub_id = self._names(pair, "throughput")
        result = {"kind": self.label + "throughput", "pair": pair.name, "qos": qos, "input": source.name,
                  "lines": source.count}
        if not self._begin():
            return dict(result, status=SKIPPED)
        sub, watch = self._subscriber(pair, qos, topic, sub_id, len(source.data))
        if not sub:
            return dict(result, status="failed: subscriber never subscribed")
        pub, cat = self._piped_publisher(pair, qos, topic, pub_id, source)
        start = pub.started
        outcome = watch.wait_complete(start, start + self._limit("throughput"),
                                      self.limits["stall"], publisher=pub)
        end = watch.complete_at or watch.last
        output = self._finish(sub, watch, pub, cat)
        return self._delivery(result, source, source.delivered_in_order(output), outcome, end, pub, sub)

    def shell(self, pair, qos, source, kind="shell", scratch=None):
        """The pair as a user's shell starts it: `mqtap T --delimiter > FILE`
        and `mqfeed T < FILE`, the same command lines as the throughput run.
        There the bench reads the subscriber's output from a pipe, and a
        subscriber that falls behind that reader finds large blocks waiting
        on its socket, cheap to read; writing to a file it keeps up, and can
        pay a wake-up per message. So nothing reads the output here until
        the end: done once the file holds the input's size (ours writes each
        line whole, the peers add the line feed they took off; mqtap writes
        "Stopping" only at the stop, after the data). kind names the result,
        scratch the directory of the output file (one on tmpfs or on disk,
        for --sync)."""
        topic, pub_id, sub_id = self._names(pair, "shell")
        result = {"kind": self.label + kind, "pair": pair.name, "qos": qos, "input": source.name,
                  "lines": source.count}
        if not self._begin():
            return dict(result, status=SKIPPED)
        path = os.path.join(scratch or self.scratch, f"shell-{topic.rsplit('/', 1)[1]}")
        try:
            with open(path, "wb") as out:
                sub = Child(pair.subscriber(HOST, self.broker.port, topic, qos, sub_id), stdout=out.fileno(),
                            meter=self.meter)
            if not self.broker.wait_subscribed(sub_id, topic):
                sub.stop()
                return dict(result, status="failed: subscriber never subscribed")
            watch = FileWatch(path, len(source.data), sub)
            with open(source.path, "rb") as given:
                pub = Child(pair.publisher(HOST, self.broker.port, topic, qos, pub_id, source.length),
                            stdin=given.fileno(), meter=self.meter)
            start = pub.started
            outcome = watch.wait_complete(start, start + self._limit("shell"), self.limits["stall"],
                                          publisher=pub)
            end = watch.complete_at or watch.last
            self._finish(sub, None, pub)
            delivered = source.delivered_in_order(watch.data())
        finally:
            if os.path.exists(path):
                os.remove(path)    # megabytes each, three times over
        return self._delivery(result, source, delivered, outcome, end, pub, sub)

    def _delivery(self, result, source, delivered, outcome, end, pub, sub):
        """An end-to-end run's result, from how many lines came in order,
        the watch's outcome and when the last byte came."""
        seconds = end - pub.started if end else None
        usage = pub.usage()
        if delivered != source.count:
            status = "corrupt" if outcome == "complete" else (self._timed_out() if outcome == "time-out" else outcome)
        else:
            # Everything arrived, but a publisher must also end by itself.
            status = "ok" if usage["exit"] == 0 else f"publisher exit {usage['exit']}"
        return dict(result, status=status, seconds=seconds, delivered=delivered,
                    rate=delivered / seconds if seconds else None,
                    pub=usage, sub=sub.usage())

    def json_output(self, pair, publisher_pair, qos, source):
        """The pair's subscriber writing each message as a line of JSON, fed
        by the same publisher for every pair: what it costs per message, to
        set beside its plain throughput run. It ends by itself once the
        input's count has arrived."""
        topic, pub_id, sub_id = self._names(pair, "json")
        result = {"kind": self.label + "json", "pair": pair.name, "qos": qos, "input": source.name,
                  "lines": source.count}
        if not self._begin():
            return dict(result, status=SKIPPED)
        argv = pair.json_subscriber(HOST, self.broker.port, topic, qos, sub_id, source.count)
        sub, watch = self._subscriber(pair, qos, topic, sub_id, 0, argv=argv)
        if not sub:
            return dict(result, status="failed: subscriber never subscribed")
        pub, cat = self._piped_publisher(publisher_pair, qos, topic, pub_id, source)
        ended = sub.wait(self._limit("throughput"))
        output = self._finish(sub, watch, pub, cat)
        delivered = source.delivered_in_order(b"".join(self._json_payloads(output)))
        if not ended:
            status = self._timed_out()
        else:
            status = "ok" if delivered == source.count else "corrupt"
        seconds = sub.ended - pub.started if ended else None
        return dict(result, status=status, seconds=seconds, delivered=delivered,
                    rate=delivered / seconds if seconds else None, sub=sub.usage())

    @staticmethod
    def _json_payloads(output):
        """The payload of every line that is a JSON object with one, as bytes."""
        for line in output.splitlines():
            try:
                yield json.loads(line)["payload"].encode()
            except (ValueError, KeyError, TypeError, AttributeError):
                continue

    def alone(self, pair, source):
        topic, pub_id, _ = self._names(pair, "alone")
        result = {"kind": self.label + "alone", "pair": pair.name, "qos": 0, "input": source.name,
                  "lines": source.count}
        if not self._begin():
            return dict(result, status=SKIPPED)
        pub, cat = self._piped_publisher(pair, 0, topic, pub_id, source)
        exited = pub.wait(self._limit("alone"))
        self._finish(None, None, pub, cat)
        usage = pub.usage()
        status = "ok" if exited and usage["exit"] == 0 else (self._timed_out() if not exited else f"exit {usage['exit']}")
        seconds = pub.ended - pub.started if exited else None
        return dict(result, status=status, seconds=seconds,
                    rate=source.count / seconds if seconds else None, pub=usage)

    def latency(self, pair, qos, count, length, interval=0.010):
        """One pair with the broker and the machine to itself: a pair whose
        messages take milliseconds, run alongside, put its load into the
        others' tails even through a broker of its own."""
        if not self._begin(count * interval + 2 * self.limits["stall"]):
            return {"kind": self.label + "latency", "pair": pair.name, "qos": qos, "input": f"{length}B",
                    "lines": count, "status": SKIPPED}
        run = self._start_latency(pair, qos, count, length)
        if "status" in run["result"]:
            return run["result"]
        time.sleep(0.2)  # lets a publisher that reads its input only after CONNACK get there
        began = time.monotonic()
        for seq in range(count):
            pause = began + seq * interval - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            try:
                os.write(run["input"], inputs.line(seq, length, stamp=time.monotonic_ns()))
            except (BrokenPipeError, BlockingIOError):
                pass    # a publisher that stopped reading: its lines count as lost
        now = time.monotonic()
        os.close(run["input"])
        outcome = run["watch"].wait_complete(now, now + self.limits["stall"] * 2, self.limits["stall"],
                                             publisher=run["pub"])
        self._finish(run["sub"], run["watch"], run["pub"])
        delays = sorted(self._delays(run["watch"].timed_chunks(), count, length))
        result = run["result"]
        result.update(status="ok" if len(delays) == count else outcome, delivered=len(delays),
                      pub=run["pub"].usage(), sub=run["sub"].usage())
        if delays:
            result.update(p50_ms=percentile(delays, 0.50) * 1e3, p99_ms=percentile(delays, 0.99) * 1e3)
        return result

    def _start_latency(self, pair, qos, count, length):
        """A subscribed subscriber and a connected publisher whose standard
        input we hold; a failure leaves its status in the result."""
        topic, pub_id, sub_id = self._names(pair, "latency")
        run = {"result": {"kind": self.label + "latency", "pair": pair.name, "qos": qos,
                          "input": f"{length}B", "lines": count}}
        sub, watch = self._subscriber(pair, qos, topic, sub_id, count * length)
        if not sub:
            run["result"]["status"] = "failed: subscriber never subscribed"
            return run
        read_end, write_end = os.pipe()
        pub = Child(pair.publisher(HOST, self.broker.port, topic, qos, pub_id, length),
                    stdin=read_end, meter=self.meter)
        os.close(read_end)
        if not self.broker.wait_connected(pub_id):
            os.close(write_end)
            self._finish(sub, watch, pub)
            run["result"]["status"] = "failed: publisher never connected"
            return run
        os.set_blocking(write_end, False)    # a stalled publisher must not stall the run
        run.update(sub=sub, watch=watch, pub=pub, input=write_end)
        return run

    @staticmethod
    def _delays(timed_chunks, count, length):
        """Seconds from each stamp to the arrival of the chunk that ended its
        line, for every line that came whole, in order and only once."""
        pending, last = b"", -1
        for arrived, chunk in timed_chunks:
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for got in lines:
                try:
                    seq = int(got[:inputs.SEQ_DIGITS])
                    stamp = int(got[inputs.SEQ_DIGITS + 1:inputs.SEQ_DIGITS + 21])
                except ValueError:
                    continue
                if last < seq < count and got + b"\n" == inputs.line(seq, length, stamp):
                    last = seq
                    yield arrived - stamp / 1e9

    def ceiling(self, source, qos=0, alone=False):
        """The broker's forwarding rate at a QoS, with what each side of a
        raw client cost at 1 and 2, or, alone, how fast it takes in a
        publisher's QoS 0 stream with no subscriber."""
        result = {"kind": self.label + ("alone" if alone else "ceiling"), "pair": "ceiling", "qos": qos,
                  "input": source.name, "lines": source.count}
        if not self._begin():
            return dict(result, status=SKIPPED)
        topic = f"bench/ceiling/{next(self._serial)}"
        argv = [self.ceiling_tool, "--host", HOST, "--port", str(self.broker.port),
                "--topic", topic, "--input", source.path, "--qos", str(qos)] + (["--alone"] if alone else [])
        try:
            done = subprocess.run(argv, capture_output=True, timeout=self._limit("ceiling"))
        except subprocess.TimeoutExpired:
            return dict(result, status=self._timed_out())
        fields = done.stdout.split()
        if done.returncode != 0 or len(fields) != (5 if qos else 3):
            return dict(result, status="failed: " + done.stdout.decode(errors="replace").strip())
        seconds = float(fields[0])
        if qos:
            result.update(pub={"cpu_s": float(fields[3])}, sub={"cpu_s": float(fields[4])})
        return dict(result, status="ok", seconds=seconds, rate=source.count / seconds,
                    **({} if alone else {"delivered": source.count}))
