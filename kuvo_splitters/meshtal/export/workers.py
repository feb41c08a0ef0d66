"""Jobs run side by side on threads of their own: the files of several
tallies are written at once. Separate files go to the page cache far faster
together than one file can (a file takes its writes one at a time, several
files do not wait for each other), and numpy's copies and the writes run
without the interpreter lock.

    writers = Writers(4)
    writers.submit(job)        # waits while 4 jobs run; raises an earlier job's error
    writers.finish()           # waits for them all; raises the first error

The calling thread waits in short steps, so that Ctrl-C reaches it; cancel()
makes the writers stop at their next piece (output.CANCEL).
"""
from __future__ import absolute_import

import os
import threading

from . import output as _output

# Files written at once, at most, by default.
MAX_WRITERS = 8


def default_writers():
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        try:
            import multiprocessing
            cpus = multiprocessing.cpu_count()
        except (ImportError, NotImplementedError):
            cpus = 1
    return max(1, min(MAX_WRITERS, cpus))


class Writers(object):
    def __init__(self, workers=None):
        self.workers = default_writers() if workers is None else int(workers)
        if self.workers < 1:
            raise ValueError("workers must be at least 1, not %r" % (workers,))
        self.threads = []
        self.errors = []
        self.lock = threading.Lock()

    def submit(self, job):
        """Runs job() on a thread of its own once fewer than `workers` run."""
        self._raise()
        while True:
            self.threads = [t for t in self.threads if t.is_alive()]
            if len(self.threads) < self.workers:
                break
            self.threads[0].join(0.05)
            self._raise()
        t = threading.Thread(target=self._run, args=(job,))
        t.daemon = True
        # listed before it starts: start() waits for the thread to run, and a
        # Ctrl-C met in that wait must not leave a running job that cancel()
        # does not know of (it would make its temporary file again after the
        # temporaries were removed)
        self.threads.append(t)
        t.start()

    def _run(self, job):
        try:
            job()
        except BaseException as e:  # handed to the calling thread
            with self.lock:
                self.errors.append(e)

    def _raise(self):
        with self.lock:
            if not self.errors:
                return
            error = self.errors[0]
            self.errors = []
        raise error

    def wait(self):
        for t in self.threads:
            while t.is_alive():
                t.join(0.05)
        self.threads = []

    def finish(self):
        """Waits for every job; raises the first error of them."""
        self.wait()
        self._raise()

    def cancel(self):
        """Stops the jobs at their next piece and waits for them; their errors are dropped.
        A Ctrl-C while it waits is raised once every job has stopped."""
        _output.CANCEL.set()
        interrupted = None
        try:
            while True:
                try:
                    self.wait()
                    break
                except KeyboardInterrupt as e:
                    interrupted = e
            if interrupted is not None:
                raise interrupted
        finally:
            _output.CANCEL.clear()
            with self.lock:
                self.errors = []
