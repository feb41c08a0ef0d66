"""Whole meshtal files of independent runs of one problem merged tally by
tally: each file is read once, one tally at a time, and added into the
pooled sums in place (analysis.merge's formulas). While one tally is added,
a thread reads the next one (of the same file, or the first of the next), so
that memory holds the merged tallies and at most two tallies of the runs."""
from __future__ import absolute_import, division

import sys
import threading
import warnings

import numpy

from . import arithmetic, fields
from .arithmetic import RunMismatch  # noqa: F401 (the name users catch)

try:
    import queue
except ImportError:  # Python 2
    import Queue as queue

# How often a waiting side looks again (for Ctrl-C, and for the end).
_POLL = 0.05


class _ReadAhead(object):
    """The items of the iterator `items`, each next one read by a thread
    while the caller works on the one handed out: at most two at a time (the
    caller's and the one being read). An exception of the reading is raised
    where the item would have come.

    close() (also on leaving a with-block) stops the thread and waits for it:
    it finishes the item it reads, if any, closes `items` and ends. The
    caller must reach close() on every way out (another mesh, a read error,
    Ctrl-C): a thread left inside the compiled reader while the interpreter
    shuts down crashes the process."""

    _END = object()

    def __init__(self, items, prepare=None):
        """prepare(item), when given, runs on the thread for each item, and
        the items come out as (item, what prepare returned)."""
        self._items = items
        self._prepare = prepare
        self._handoff = queue.Queue(maxsize=1)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._work, name="meshtal read-ahead")
        self._thread.daemon = True
        self._thread.start()

    def _hand(self, entry):
        while not self._stop.is_set():
            try:
                self._handoff.put(entry, timeout=_POLL)
                return True
            except queue.Full:
                continue
        return False

    def _work(self):
        outcome = (self._END, None)
        try:
            try:
                for item in self._items:
                    if self._prepare is not None:
                        item = (item, self._prepare(item))
                    if not self._hand((item, None)):
                        return
                    del item
            except BaseException:
                outcome = (self._END, sys.exc_info()[1])
            self._hand(outcome)
        finally:
            close = getattr(self._items, "close", None)
            if close is not None:
                try:
                    close()
                except Exception:
                    pass  # the reading's own error, if any, has been handed out

    def __iter__(self):
        while True:
            try:
                item, error = self._handoff.get(timeout=_POLL)
            except queue.Empty:
                if not self._thread.is_alive() and self._handoff.empty():
                    return
                continue
            if item is self._END:
                if error is not None:
                    raise error
                return
            yield item
            del item

    def close(self):
        self._stop.set()
        interrupted = None
        while self._thread.is_alive():
            try:
                self._thread.join(_POLL)
            except KeyboardInterrupt as e:  # a second Ctrl-C: still wait for the thread
                interrupted = e
        if interrupted is not None:
            raise interrupted

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def _read(path, tallies):
    from kuvo_splitters.meshtal.export import source
    return source.read_tallies(path, tallies)


# ---------------------------------------------------------------- runs given twice

# Bytes at the head of each file compared before two files of one size are compared whole.
_HEAD_BYTES = 1 << 16


def same_run_message(path, first):
    """The one refusal of a run given twice (the same file, or a copy of it)."""
    return ("%s: the same run as %s (the same file, or a copy of it); a run merged twice counts its histories "
            "twice" % (path, first))


def check_distinct(paths):
    """RunMismatch (a ValueError) when two of `paths` are one run: the same
    file (by its device and inode, whatever the path: links, "./a" and "a")
    or files of the same bytes (a copy). Files are compared only when their
    sizes and first 64 KiB agree, and then to their first differing byte,
    so runs of one problem (the same size, other numbers) cost a read of
    their first 64 KiB."""
    import filecmp
    import os
    seen = {}
    by_size = {}
    for p in paths:
        st = os.stat(p)  # a missing file is named here
        key = (st.st_dev, st.st_ino)
        if key in seen:
            raise RunMismatch(same_run_message(p, seen[key]))
        seen[key] = p
        by_size.setdefault(st.st_size, []).append(p)
    for group in by_size.values():
        if len(group) < 2:
            continue
        heads = {}
        for p in group:
            with open(p, "rb") as f:
                head = f.read(_HEAD_BYTES)
            for q in heads.get(head, ()):
                if filecmp.cmp(q, p, shallow=False):
                    raise RunMismatch(same_run_message(p, q))
            heads.setdefault(head, []).append(p)


# ---------------------------------------------------------------- merge_files

def merge_files(paths, tallies=None, on_tally=None, check_first=None):
    """The mesh tallies of meshtal files `paths` (runs of one problem),
    merged: a list of Tally in the first file's order.

    tallies: None for every tally, else the tally numbers to merge (each
    file must have them). Every file must hold the same tallies on the same
    meshes and bins (RunMismatch, a ValueError, saying which file and what
    differs), and histories (a run with nps = 0 is refused); a file whose
    title differs from the first's gets a UserWarning (runs of one problem
    share their input's title). A file given twice, or two files of the same
    bytes, are refused (RunMismatch); a tally with the same nps, results and
    errors as in another file gets an IdenticalRunsWarning.

    on_tally(path, number), when given, is called as each tally of each file
    is done (for progress). check_first(tallies), when given, is called with
    the first file's tallies (their attributes, arrays of the right shape but
    no values, None where the file has none) before any other file is read
    but the first tally of the next (read ahead): the place to refuse what
    the caller could not use."""
    paths = list(paths)
    if not paths:
        raise ValueError("merge_files: no files given")
    check_distinct(paths)
    wanted = None if tallies is None else set(tallies)
    merging = _Merging(paths[0])
    # one thread reads the tallies of all files in turn (into the next file
    # while the last tally of one is added), and takes each tally's CRC-32s
    # (the check for runs given twice) beside the adding of the one before
    # (zlib lets go of the lock)
    with _ReadAhead(_tallies_of(paths, wanted), _fingerprint_of) as ahead:
        items = iter(ahead)
        for k, path in enumerate(paths):
            seen = merging.add_run(k, path, _until_end(items), on_tally)
            if k == 0:
                if wanted is not None and wanted - set(seen):
                    raise RunMismatch("%s has no mesh tally %s"
                                      % (path, ", ".join(str(n) for n in sorted(wanted - set(seen)))))
                if check_first is not None:
                    check_first(merging.firsts)
                for t in merging.firsts:
                    arithmetic._need_values(t, "merged")
                merging.firsts = None
            missing = [n for n in merging.order if n not in seen]
            if missing:
                raise RunMismatch("%s has no tally %s, which %s has"
                                  % (path, ", ".join(str(n) for n in missing), paths[0]))
    return merging.finish()


def _tallies_of(paths, wanted):
    """The tallies of each file in turn, None after each file's last."""
    for path in paths:
        reader = _read(path, wanted)
        try:
            for t in reader:
                yield t
        finally:
            close = getattr(reader, "close", None)
            if close is not None:
                close()
        yield None


def _fingerprint_of(t):
    return None if t is None else arithmetic.fingerprint(t)


def _until_end(items):
    """The (tally, fingerprint) pairs of `items` up to the end of one file."""
    for t, fingerprint in items:
        if t is None:
            return
        yield t, fingerprint


class _Merging(object):
    """The pooled sums of each tally of the runs added so far."""

    def __init__(self, first_path):
        self.first_path = first_path
        self.order = []
        self.templates = {}
        self.sums = {}
        self.volumes = {}
        self.twins = arithmetic.Twins()
        self.firsts = []

    def add_run(self, k, path, tallies, on_tally):
        seen = []
        for t, fingerprint in tallies:
            n = t.number
            if k == 0 and t.result is None:
                # no values (cuv): said after the first run, by check_first or as not mergeable
                self.firsts.append(_Bins(fields.state(t), None))
                seen.append(n)
                continue
            arithmetic._need_values(t, "merged")
            if n in seen:
                raise RunMismatch("%s: tally %d appears twice" % (path, n))
            seen.append(n)
            if t.nps <= 0:
                raise RunMismatch("%s: tally %d has no histories (nps = %d); runs of no histories cannot be merged"
                                  % (path, n, t.nps))
            if k == 0:
                self.order.append(n)
                state = fields.state(t)
                state.update(result=None, error=None)
                self.templates[n] = state
                self.sums[n] = arithmetic.MergeSums(t.result.shape)
                self.volumes[n] = t.volume
                self.firsts.append(_Bins(state, t.result.shape))
            else:
                if n not in self.templates:
                    raise RunMismatch("%s has tally %d, which %s has not" % (path, n, self.first_path))
                if not seen[:-1] and t.title != self.templates[n]["title"]:
                    warnings.warn("%s has the title %r, %s has %r: are these runs of one problem?"
                                  % (path, t.title.strip(), self.first_path, self.templates[n]["title"].strip()))
                d = arithmetic.run_difference(self.templates[n], t)
                if d is not None:
                    raise RunMismatch("%s: tally %d is not a run of tally %d of %s (%s)"
                                      % (path, n, n, self.first_path, d))
                if self.volumes[n] is None and t.volume is not None:
                    self.volumes[n] = t.volume
            self.twins.look(n, fingerprint, path)
            self.sums[n].add(t.nps, t.result, t.error)
            del t
            if on_tally is not None:
                on_tally(path, n)
        return seen

    def finish(self):
        from kuvo_splitters.meshtal import mesh
        merged = []
        for n in self.order:
            nps, x, r = self.sums.pop(n).finish()
            state = self.templates.pop(n)
            state.update(nps=nps, result=x, error=r, volume=self.volumes[n])
            merged.append(mesh.Tally(**state))
        return merged


class _Bins(object):
    """A tally's attributes with arrays of its shape that take no memory (None
    for a tally without values): what check_first sees of the first run, the
    sums having taken the arrays' place."""

    def __init__(self, state, shape):
        self.__dict__.update(state)
        if shape is not None:
            zero = numpy.zeros((), dtype=numpy.float64)
            self.result = self.error = numpy.broadcast_to(zero, shape)
