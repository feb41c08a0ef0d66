"""Small utilities: a stop-watch for reporting progress."""
import sys
import time

__all__ = ["Timer"]


class Timer(object):
    """A stop-watch. While `active` is true, lap(msg) writes the message and the
    seconds since the previous lap (or since the Timer was made) to standard
    error; while it is false, lap() only restarts the watch."""

    def __init__(self):
        self.active = False
        self._last = time.time()

    def lap(self, msg=None):
        now = time.time()
        elapsed = now - self._last
        self._last = now
        if self.active:
            text = "%.6f s" % elapsed if msg is None else "%s: %.6f s" % (msg, elapsed)
            sys.stderr.write(text + "\n")
        return elapsed
