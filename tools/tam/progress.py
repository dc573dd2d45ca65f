"""One line per step of a long piece of work, for a person watching.

    p = Progress(quiet=args.quiet)
    p.step("image built: %d bytes" % n)      # "[1] image built: ... (0.4s)"

Lines go to standard output only when it is a terminal and `quiet` is
false, so scripts and logs see nothing of them.
"""
import sys
import time


class Progress:
    def __init__(self, quiet=False, out=None):
        self.out = out or sys.stdout
        self.on = not quiet and self.out.isatty()
        self.count = 0
        self._last = time.monotonic()

    def step(self, text):
        """Reports a finished step with the time it took since the one before."""
        now = time.monotonic()
        self.count += 1
        if self.on:
            print("[%d] %s (%.1fs)" % (self.count, text, now - self._last), file=self.out, flush=True)
        self._last = now
