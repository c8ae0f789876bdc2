"""Inputs and the delivery check.

Every line starts with its sequence number, so a line that arrives can be
checked whole and in order without any search.
"""
import string

_FILL = (string.ascii_letters + string.digits) * 40
SEQ_DIGITS = 7


def line(seq, length, stamp=None):
    """One line of `length` bytes, line feed included; a latency line also
    carries its send time in nanoseconds."""
    head = f"{seq:0{SEQ_DIGITS}d} " + (f"{stamp:020d} " if stamp is not None else "")
    body = _FILL[seq % 62: seq % 62 + length - 1 - len(head)]
    return (head + body + "\n").encode()


class Input:
    """`count` lines of `length` bytes each, in a file for the publishers."""

    def __init__(self, name, path, count, length):
        self.name, self.path, self.count, self.length = name, path, count, length
        self.data = b"".join(line(seq, length) for seq in range(count))
        with open(path, "wb") as f:
            f.write(self.data)

    def delivered_in_order(self, output):
        """How many lines arrived whole, each after the one before it."""
        if output[:len(self.data)] == self.data:
            return self.count
        good, last = 0, -1
        for got in output.split(b"\n"):
            try:
                seq = int(got[:SEQ_DIGITS])
            except ValueError:
                continue
            if last < seq < self.count and got + b"\n" == line(seq, self.length):
                good += 1
                last = seq
        return good
