"""Files that appear whole or not at all.

Every file the export package writes is first written under a temporary
name in the folder of the file asked for (so that the last step is a rename
within one file system), and takes its own name only once it is complete.
Any error or interruption (KeyboardInterrupt included) removes every
temporary file, and the messages name the file the user asked for, never a
temporary one.

`Outputs` holds the files of one call (a write_vtk of a cuv tally makes two)
or of one command (all its files): `commit()` renames them all, putting back
what an existing file held when a later rename fails, so that a command is
all-or-nothing over its outputs.
"""
from __future__ import absolute_import

import binascii
import errno
import os
import threading

from .errors import OutputError  # noqa: F401

# Set by a command that was interrupted: the writers stop at their next piece.
CANCEL = threading.Event()


class Cancelled(KeyboardInterrupt):
    """The writing stopped because CANCEL was set."""


def check_cancel():
    if CANCEL.is_set():
        raise Cancelled()


def fspath(path):
    if hasattr(os, "fspath"):
        return os.fspath(path)
    return path


def check_target(path, what="output"):
    """Raises OutputError when `path` cannot be a file to write."""
    if not path:
        raise OutputError("no file name given for the %s" % what)
    if path.endswith(os.sep) or (os.altsep and path.endswith(os.altsep)) or os.path.isdir(path):
        raise OutputError("%s: is a directory, not a file name for the %s" % (path, what))
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        raise OutputError("%s: no such directory %s" % (path, folder))
    name = os.path.basename(path)
    if name in (".", ".."):
        raise OutputError("%s: not a file name" % path)


def naming(e, final):
    """An OSError/IOError met while making or writing a temporary file, as
    one that names `final`, the file asked for."""
    code = getattr(e, "errno", None) or errno.EIO
    text = getattr(e, "strerror", None) or os.strerror(code)
    try:
        # the same kind of error (Python 2.7 tells IOError from OSError)
        return type(e)(code, text, final)
    except Exception:
        return IOError(code, text, final)


class Outputs(object):
    """Temporary files standing for final ones, renamed by commit()."""

    def __init__(self):
        self.items = []       # (temporary path, final path)
        self.reserved = {}    # final path -> its temporary, made by reserve() and not yet taken by add()
        self.lock = threading.Lock()

    def reserve(self, final):
        """The temporary file of `final` made now, in this order among the
        outputs, for an add() of the same final path later (from another
        thread, say: files written side by side keep the order they were
        named in)."""
        tmp = self.add(final)
        with self.lock:
            self.reserved[os.path.abspath(final)] = tmp
        return tmp

    def add(self, final):
        """A temporary file beside `final` (checked first); returns its path."""
        with self.lock:
            tmp = self.reserved.pop(os.path.abspath(final), None)
            if tmp is not None:
                return tmp
            return self._add(final)

    def _add(self, final):
        check_target(final)
        for _, other in self.items:
            if os.path.abspath(other) == os.path.abspath(final):
                raise OutputError("%s: named twice among the outputs" % final)
        folder = os.path.dirname(final) or "."
        prefix = os.path.join(folder, "." + os.path.basename(final) + ".")
        while True:
            tmp = prefix + binascii.hexlify(os.urandom(4)).decode("ascii") + ".part"
            # named among the items before it is made: a Ctrl-C at any moment
            # after the file exists leaves it to discard()
            self.items.append((tmp, final))
            try:
                # the modes of a file made by open() (0666 less the umask)
                fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            except (IOError, OSError) as e:
                self.items.pop()
                if e.errno == errno.EEXIST:
                    continue
                raise naming(e, final)
            os.close(fd)
            return tmp

    def final_of(self, tmp):
        for t, f in self.items:
            if t == tmp:
                return f
        return tmp

    def commit(self):
        """Gives every file its name. When a rename fails, the files renamed
        before it are put back as they were (an existing file restored, a new
        one removed) and the error is raised."""
        done = []        # (final, backup or None)
        try:
            for tmp, final in self.items:
                if os.path.isdir(final):
                    raise OutputError("%s: is a directory, not a file name for the output" % final)
                backup = None
                if os.path.lexists(final):
                    backup = self._backup(final)
                try:
                    os.rename(tmp, final)
                except (IOError, OSError) as e:
                    if backup is not None:
                        _remove(backup)
                    raise naming(e, final)
                done.append((final, backup))
        except BaseException:
            for final, backup in reversed(done):
                if backup is not None:
                    try:
                        os.rename(backup, final)
                    except OSError:
                        pass
                else:
                    _remove(final)
            self.discard()
            raise
        for _, backup in done:
            if backup is not None:
                _remove(backup)
        finals = [f for _, f in self.items]
        self.items = []
        return finals

    @staticmethod
    def _backup(final):
        """A hard link to the existing file, to put it back with (None where
        the file system has no hard links)."""
        folder = os.path.dirname(final) or "."
        for k in range(100):
            name = os.path.join(folder, ".%s.%d.%d.old" % (os.path.basename(final), os.getpid(), k))
            try:
                os.link(final, name)
                return name
            except OSError as e:
                if e.errno != errno.EEXIST:
                    return None
        return None

    def discard(self):
        """Removes every temporary file not yet renamed."""
        for tmp, _ in self.items:
            _remove(tmp)
        self.items = []
        self.reserved = {}


def _remove(path):
    try:
        os.remove(path)
    except OSError:
        pass
