"""Child processes with their resource usage, and watches on their output:
a pipe that the bench reads, or a file that it only looks at.

Each child is reaped by a thread blocked in wait4, so that its exit time is
taken the moment it ends, without polling.  A measured child is started
through bench's rusage tool, which reports the program's own peak resident
memory and CPU time (forked from this interpreter, its peak would include
the interpreter's size).
"""
import itertools
import os
import signal
import subprocess
import threading
import time


class Meter:
    """Hands out a report file of the rusage tool for each measured child."""

    def __init__(self, tool, directory):
        self.tool = tool
        self.directory = directory
        self._serial = itertools.count()

    def wrap(self, argv):
        path = os.path.join(self.directory, f"usage-{next(self._serial)}")
        return path, [self.tool, path, *argv]


_started = []


def stop_all():
    """Stops whatever is still running, after a failure of the run itself."""
    for child in _started:
        child.stop(grace=2.0)


class Child:
    def __init__(self, argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, meter=None):
        self.usage_path = None
        if meter:
            self.usage_path, argv = meter.wrap(argv)
        self.argv = argv
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout,
                                     stderr=subprocess.DEVNULL, close_fds=True)
        self.ended = None
        self.exit_code = None
        self.rusage = None
        self._exited = threading.Event()
        _started.append(self)
        threading.Thread(target=self._reap, daemon=True).start()

    def _reap(self):
        _, status, usage = os.wait4(self.proc.pid, 0)
        self.ended = time.monotonic()
        self.rusage = usage
        self.exit_code = os.waitstatus_to_exitcode(status)
        # Tells Popen the child is gone, so it never waits for it again.
        self.proc.returncode = self.exit_code
        self._exited.set()

    def running(self):
        return not self._exited.is_set()

    def wait(self, timeout):
        return self._exited.wait(timeout)

    def stop(self, grace=5.0):
        """SIGTERM, then SIGKILL if it is still there after the grace time."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if not self.running():
                return
            try:
                os.kill(self.proc.pid, sig)
            except ProcessLookupError:
                pass
            self.wait(grace)

    def usage(self):
        """Exit code, peak resident memory in kB, user + system CPU seconds
        and the sleeps (voluntary context switches) of the measured program;
        None where it never reported."""
        try:
            with open(self.usage_path) as f:
                code, rss_kb, user, system, *rest = f.read().split()
            return {"exit": int(code), "rss_kb": int(rss_kb), "cpu_s": float(user) + float(system),
                    "sleeps": int(rest[0]) if rest else None}
        except (OSError, TypeError, ValueError):
            return {"exit": self.exit_code, "rss_kb": None, "cpu_s": None, "sleeps": None}


def _gave_up(now, latest, deadline, stall, publisher, quiet):
    """Why a wait for a subscriber's output ends short of completion, given
    when its latest byte came; None while it goes on."""
    if now >= deadline:
        return "time-out"
    if publisher and not publisher.running() and now - max(latest, publisher.ended) >= quiet:
        return "lost"
    if now - latest >= stall:
        return "stalled"
    return None


class OutputWatch:
    """Reads a pipe to its end, keeping each chunk with the time it came."""

    def __init__(self, fd, expected_bytes):
        self.fd = fd
        self.expected = expected_bytes
        self.chunks = []            # (monotonic time, bytes)
        self.count = 0
        self.last = None            # time of the latest chunk
        self.complete_at = None     # time the expected byte count was reached
        self.progress = threading.Condition()
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            data = os.read(self.fd, 1 << 20)
            now = time.monotonic()
            with self.progress:
                if not data:
                    self.closed = True
                    self.progress.notify_all()
                    break
                self.chunks.append((now, data))
                self.count += len(data)
                self.last = now
                if self.complete_at is None and self.count >= self.expected:
                    self.complete_at = now
                self.progress.notify_all()
        os.close(self.fd)

    def wait_complete(self, since, deadline, stall, publisher=None, quiet=1.0):
        """Waits for the expected byte count.  Returns "complete", or why it
        gave up: "time-out" at the deadline, "lost" once the publisher has
        exited and nothing came for `quiet` seconds, "stalled" after `stall`
        seconds without a byte, "closed" when the pipe ended early."""
        with self.progress:
            while self.complete_at is None:
                now = time.monotonic()
                gave_up = _gave_up(now, max(self.last or since, since), deadline, stall, publisher, quiet)
                if gave_up:
                    return gave_up
                if self.closed:
                    return "closed"
                self.progress.wait(0.05)
            return "complete"

    def wait_closed(self, timeout):
        with self.progress:
            return self.progress.wait_for(lambda: self.closed, timeout)

    def data(self):
        with self.progress:
            return b"".join(chunk for _, chunk in self.chunks)

    def timed_chunks(self):
        with self.progress:
            return list(self.chunks)


class FileWatch:
    """Watches the size of a file that a program writes, as a user's `>
    FILE` would hold it: nothing reads the file while it grows, so the
    program's writes meet no reader's pace. It polls, and so knows the time
    of completion only to within `step`."""

    step = 0.002    # seconds; a poll costs the machine next to nothing

    def __init__(self, path, expected_bytes, writer):
        self.path = path
        self.expected = expected_bytes
        self.writer = writer        # the Child that writes the file
        self.size = 0
        self.last = None            # when the file was last seen to grow
        self.complete_at = None     # when it was first seen to hold the expected bytes

    def _look(self):
        size = os.stat(self.path).st_size
        now = time.monotonic()
        if size != self.size:
            self.size = size
            self.last = now
        if self.complete_at is None and size >= self.expected:
            self.complete_at = now
        return now

    def wait_complete(self, since, deadline, stall, publisher=None, quiet=1.0):
        """As OutputWatch.wait_complete; "closed" when the writer has exited
        short of the expected size."""
        while True:
            now = self._look()
            if self.complete_at is not None:
                return "complete"
            gave_up = _gave_up(now, max(self.last or since, since), deadline, stall, publisher, quiet)
            if gave_up:
                return gave_up
            if not self.writer.running():
                self._look()
                return "complete" if self.complete_at is not None else "closed"
            time.sleep(self.step)

    def data(self):
        with open(self.path, "rb") as f:
            return f.read()
