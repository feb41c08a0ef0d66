"""Whole meshtal files of independent runs of one problem merged tally by
tally: each file is read once, one tally at a time, and added into the
pooled sums in place (analysis.merge's formulas). While one tally is added,
a thread reads the next tally of the same file, so that memory holds the
merged tallies and at most two tallies of one run."""
from __future__ import absolute_import, division

import sys
import threading
import warnings

from . import arithmetic, fields
from .arithmetic import RunMismatch

try:
    import queue
except ImportError:  # Python 2
    import Queue as queue

# How often a waiting side looks again (for Ctrl-C, and for the end).
_POLL = 0.05


def _read_ahead(items):
    """The items of the iterator `items`, each next one read by a thread
    while the caller works on the one yielded: at most two at a time (the
    caller's and the one being read). An exception of the reading is raised
    here, where the item would have come."""
    handoff = queue.Queue(maxsize=1)
    stop = threading.Event()
    end = object()

    def hand(entry):
        while not stop.is_set():
            try:
                handoff.put(entry, timeout=_POLL)
                return True
            except queue.Full:
                continue
        return False

    def work():
        outcome = (end, None)
        try:
            for item in items:
                if not hand((item, None)):
                    return
                del item
        except BaseException:
            outcome = (end, sys.exc_info()[1])
        hand(outcome)

    thread = threading.Thread(target=work, name="meshtal read-ahead")
    thread.daemon = True
    thread.start()
    try:
        while True:
            try:
                item, error = handoff.get(timeout=_POLL)
            except queue.Empty:
                continue
            if item is end:
                if error is not None:
                    raise error
                return
            yield item
            del item
    finally:
        # the caller stopped (an error, Ctrl-C) or the items ended: the thread
        # finishes the tally it reads, if any, and leaves
        stop.set()


def _read(path, tallies):
    from kuvo_splitters.meshtal.export import source
    return source.read_tallies(path, tallies)


def merge_files(paths, tallies=None, on_tally=None):
    """The mesh tallies of meshtal files `paths` (runs of one problem),
    merged: a list of Tally in the first file's order.

    tallies: None for every tally, else the tally numbers to merge (each
    file must have them). Every file must hold the same tallies on the same
    meshes and bins (RunMismatch, a ValueError, saying which file and what
    differs); a file whose title differs from the first's gets a
    UserWarning (runs of one problem share their input's title). on_tally(path, number), when given, is called as each tally
    of each file is done (for progress)."""
    paths = list(paths)
    if not paths:
        raise ValueError("merge_files: no files given")
    wanted = None if tallies is None else set(tallies)
    order = []
    templates = {}
    sums = {}
    volumes = {}
    for k, path in enumerate(paths):
        seen = []
        for t in _read_ahead(iter(_read(path, wanted))):
            arithmetic._need_values(t, "merged")
            n = t.number
            if n in seen:
                raise RunMismatch("%s: tally %d appears twice" % (path, n))
            seen.append(n)
            if k == 0:
                order.append(n)
                state = fields.state(t)
                state.update(result=None, error=None)
                templates[n] = state
                sums[n] = arithmetic.MergeSums(t.result.shape)
                volumes[n] = t.volume
            else:
                if n not in templates:
                    raise RunMismatch("%s has tally %d, which %s has not" % (path, n, paths[0]))
                if not seen[:-1] and t.title != templates[n]["title"]:
                    warnings.warn("%s has the title %r, %s has %r: are these runs of one problem?"
                                  % (path, t.title.strip(), paths[0], templates[n]["title"].strip()))
                d = arithmetic.run_difference(templates[n], t)
                if d is not None:
                    raise RunMismatch("%s: tally %d is not a run of tally %d of %s (%s)" % (path, n, n, paths[0], d))
                if volumes[n] is None and t.volume is not None:
                    volumes[n] = t.volume
            sums[n].add(t.nps, t.result, t.error)
            del t
            if on_tally is not None:
                on_tally(path, n)
        if k == 0 and wanted is not None and wanted - set(seen):
            raise RunMismatch("%s has no mesh tally %s" % (path, ", ".join(str(n) for n in sorted(wanted - set(seen)))))
        missing = [n for n in order if n not in seen]
        if missing:
            raise RunMismatch("%s has no tally %s, which %s has"
                              % (path, ", ".join(str(n) for n in missing), paths[0]))
    from kuvo_splitters.meshtal import mesh
    merged = []
    for n in order:
        nps, x, r = sums.pop(n).finish()
        state = templates.pop(n)
        state.update(nps=nps, result=x, error=r, volume=volumes[n])
        merged.append(mesh.Tally(**state))
    return merged
