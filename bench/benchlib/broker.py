"""A private mosquitto on a free loopback port: with its default settings,
or with a few settings of the run's own (unbounded queues).

Its log (on stderr, which it does not buffer) tells when a client has
connected or subscribed, so a measurement starts only once the subscriber
is really listening. ServerProcess holds what any broker of the bench
shares: its log lines, the wait for one, the wait until it is idle.
"""
import os
import re
import socket
import subprocess
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerProcess:
    """A broker process (self.proc, set by the subclass) whose log lines
    arrive on a pipe that _follow reads."""

    def __init__(self):
        self._idle_at = None    # its CPU ticks when it was last found idle
        self.lines = []
        self.changed = threading.Condition()

    def _follow(self, pipe):
        threading.Thread(target=self._read_log, args=(pipe,), daemon=True).start()

    def _read_log(self, pipe):
        for raw in pipe:
            with self.changed:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.changed.notify_all()

    def wait_for(self, pattern, timeout):
        """True once a log line matches the regular expression."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        with self.changed:
            while True:
                for line in self.lines[seen:]:
                    if regex.search(line):
                        return True
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)

    def _cpu_ticks(self):
        fields = open(f"/proc/{self.proc.pid}/stat").read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])    # utime + stime

    def wait_idle(self, timeout=5.0, step=0.1):
        """Waits until the broker spends no CPU for a moment. A publisher
        exits with its last megabytes still in the socket buffers, and the
        broker drains them after it is gone: the next measurement would pay
        for them. A broker that has spent nothing since it was last found
        idle is idle still (another broker's measurements ran meanwhile)."""
        deadline = time.monotonic() + timeout
        try:
            last = self._cpu_ticks()
            if last == self._idle_at:
                return
            while time.monotonic() < deadline:
                time.sleep(step)
                now = self._cpu_ticks()
                if now == last:
                    self._idle_at = now
                    return
                last = now
        except OSError:
            pass    # the broker is gone; the measurement will say so

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Broker(ServerProcess):
    def __init__(self, settings=(), attempts=5):
        super().__init__()
        self.settings = tuple(settings)    # config lines beyond the defaults
        self.dir = tempfile.TemporaryDirectory(prefix="bench-broker-")
        for _ in range(attempts):
            self.port = free_port()
            if self._start():
                return
        raise RuntimeError("mosquitto did not start")

    def _start(self):
        config = os.path.join(self.dir.name, "mosquitto.conf")
        with open(config, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n")
            for setting in self.settings:
                f.write(setting + "\n")
            if os.geteuid() == 0:
                f.write("user root\n")
            f.write("log_dest stderr\n")
            for kind in ("error", "warning", "notice", "information", "subscribe"):
                f.write(f"log_type {kind}\n")
        self.proc = subprocess.Popen(["mosquitto", "-c", config], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._follow(self.proc.stderr)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return True
            except OSError:
                time.sleep(0.05)
        self.stop()
        return False

    def wait_subscribed(self, client_id, topic, timeout=10):
        return self.wait_for(rf": {re.escape(client_id)} \d {re.escape(topic)}$", timeout)

    def wait_connected(self, client_id, timeout=10):
        return self.wait_for(rf" as {re.escape(client_id)} \(", timeout)
