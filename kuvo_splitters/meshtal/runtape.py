"""Mesh tallies of MCNP 6.3 HDF5 run tapes, as `mesh.Tally` objects.

MCNP 6.3 writes its mesh tallies (FMESH with out=xdmf, or any FMESH: the
run tape holds them for restarts and the plotter) into the HDF5 run tape,
`runtpe.h5`. An HDF5 file starts with the signature \\x89HDF\\r\\n\\x1a\\n at
offset 0, or after a user block of 512, 1024, 2048, ... bytes. In it:

    /config_control                 attributes: the code and its version
    /results/mesh_tally/
        mesh_tally_<n>              one group per tally, n its number
            mean                    float64, axes (energy, time, k, j, i)
            relative_standard_error the same shape
            grid_x grid_y grid_z    bin boundaries (rectangular), or
            grid_r grid_z grid_t    (cylindrical; theta in radians)
            grid_energy grid_time   energy (MeV) and time (shakes) bounds
            basis_axis basis_vector basis_cross   a cylinder's frame
            coords                  the curvilinear points (passed over)
            comment_lines_1, ...    the FC card's lines (256 characters)
            transformation_matrix   17 numbers, when has_transformation
            ...                     dose functions, multipliers, flags

The spatial axes of the values are reversed against the text's (i, j, k)
order; where an energy or time axis has several bins, the Total is one
more index at its end (as the text gives it after the bins). A `Tally`
here is the one `mesh.read` gives for the text of the same run (out=col):
result and error (ne, nt, i, j, k) in C order, theta in revolutions, the
particle word, the comment lines, the origin, axis and VEC of a cylinder,
and `totals` from the Totals present. What the text does not show (the
tally type and quantity, the multiplier, a dose function's tables, flagged
cells and surfaces) goes into `extra` under its name in the file; the
mesh's TR transformation is the tally's `transform`.

Reading needs Python 3 and h5py (Debian's python3-h5py). The values of an
uncompressed, contiguous dataset are copied straight from a read-only
mapping of the file into the reordered arrays, on several threads (numpy
releases the interpreter lock while it copies); any other dataset is read
by h5py first and then reordered the same way.
"""
from __future__ import absolute_import, division

import math
import mmap
import numbers
import os
import sys
import warnings

import numpy

from kuvo_splitters.meshtal import mesh
from kuvo_splitters.meshtal.errors import FormatWarning

SIGNATURE = b"\x89HDF\r\n\x1a\n"
NEEDS = "reading HDF5 run tapes needs Python 3 and h5py (Debian's python3-h5py)"
TALLIES_GROUP = "/results/mesh_tally"
TALLY_PREFIX = "mesh_tally_"

# MCNP's particle numbers (particle_number) and the word the text's
# "<particle>  mesh tally." line gives for each.
PARTICLES = {
    1: "neutron", 2: "photon", 3: "electron", 4: "mu_minus", 5: "anti_neutron", 6: "nu_e", 7: "nu_m",
    8: "positron", 9: "proton", 10: "lambda0", 11: "sigma_plus", 12: "sigma_minus", 13: "xi0",
    14: "xi_minus", 15: "omega_minus", 16: "mu_plus", 17: "anti_nu_e", 18: "anti_nu_m", 19: "anti_proton",
    20: "pi_plus", 21: "pi_zero", 22: "k_plus", 23: "k0_short", 24: "k0_long", 25: "anti_lambda0",
    26: "anti_sigma_plus", 27: "anti_sigma_minus", 28: "anti_xi0", 29: "xi_plus", 30: "anti_omega",
    31: "deuteron", 32: "triton", 33: "helion", 34: "alpha", 35: "pi_minus", 36: "k_minus", 37: "heavy_ion",
}

# The line MCNP prints under the particle line of a tally with a DE/DF dose
# function; mesh.read gives it in the comment.
DOSE_LINE = " This mesh tally is modified by a dose response function."

_SPATIAL = {"xyz": ("x", "y", "z"), "rzt": ("r", "z", "t")}
_COORDINATE_SYSTEMS = {"xyz": "xyz", "rec": "xyz", "rect": "xyz", "rectangular": "xyz", "cartesian": "xyz",
                       "cyl": "rzt", "rzt": "rzt", "cylinder": "rzt", "cylindrical": "rzt"}
# Attributes and datasets that become a Tally attribute (the rest go to extra).
_TAKEN = frozenset(["coordinate_system", "particle_number", "number_of_normalizing_histories", "has_comment_lines",
                    "has_transformation", "has_dose_response_function", "mean", "relative_standard_error",
                    "grid_x", "grid_y", "grid_z", "grid_r", "grid_t", "grid_energy", "grid_time",
                    "basis_axis", "basis_vector", "basis_cross", "coords", "origin"])
# Candidate names of the run header's pieces in /config_control (and the root).
_CODE_NAMES = ("code_name", "code")
_VERSION_NAMES = ("code_version", "version")
_LD_NAMES = ("code_date", "load_date", "ld")
_PROBID_NAMES = ("problem_id", "probid")
_TITLE_NAMES = ("title", "problem_title")

# A tile of the reordering copy: this many i-planes, about this many bytes.
_I_BLOCK = 16
_PIECE_BYTES = 1 << 18
_MAX_THREADS = 8


def available():
    """True when this interpreter can read run tapes (Python 3 with h5py)."""
    return _h5py(False) is not None


def _h5py(required=True):
    if sys.version_info[0] < 3:
        if required:
            raise ImportError(NEEDS)
        return None
    try:
        import h5py
    except ImportError:
        if required:
            raise ImportError(NEEDS)
        return None
    return h5py


# ---------------------------------------------------------------- telling the file

def signature_offset(source):
    """Where the HDF5 signature of `source` starts (0, 512, 1024, ...: HDF5
    looks for it at 0 and after each power of two from 512 up), or None when
    it is not an HDF5 file. `source`: a path or a seekable binary file
    object (its position is kept). Needs no h5py."""
    if hasattr(source, "read") and hasattr(source, "seek"):
        start = source.tell()
        try:
            source.seek(0, os.SEEK_END)
            size = source.tell()

            def head(at):
                source.seek(at)
                return source.read(len(SIGNATURE))
            return _offset_in(head, size)
        finally:
            source.seek(start)
    with open(_fspath(source), "rb") as f:
        return signature_offset(f)


def signature_offset_in(data):
    """signature_offset of a file whose first bytes are `data`."""
    data = bytes(data)
    return _offset_in(lambda at: data[at:at + len(SIGNATURE)], len(data))


def _offset_in(head, size):
    at = 0
    while at + len(SIGNATURE) <= size:
        if head(at) == SIGNATURE:
            return at
        at = 512 if at == 0 else at * 2
    return None


def is_hdf5(source):
    """True when `source` (a path or a seekable binary file object) is an HDF5 file."""
    return signature_offset(source) is not None


def _fspath(path):
    fspath = getattr(os, "fspath", None)
    return fspath(path) if fspath is not None else path


def _name(path):
    if hasattr(path, "read"):
        return getattr(path, "name", repr(path))
    p = _fspath(path)
    if isinstance(p, bytes):
        p = p.decode(sys.getfilesystemencoding() or "utf-8", "replace")
    return p


# ---------------------------------------------------------------- reading

def read(path, tallies=None, threads=None, values=True):
    """Yields one Tally per mesh tally of the run tape `path` (a path or a
    seekable binary file object), in the order of their numbers, as
    `mesh.read` gives them for the text of the same run. `tallies`: None for
    all, a tally number, or a collection of tally numbers (numbers the file does not hold are
    named in a FormatWarning at its end). `threads`: None for the cores (at
    most 8), or a count; 1 copies on the calling thread. `values`: False
    gives bins and attributes only (result and error None), no value read.
    ImportError under Python 2 or without h5py (raised here); the file is
    opened at the first advance: OSError when it cannot be opened, FormatError
    (a ValueError) naming the file when it is not HDF5 or a tally breaks the
    layout."""
    h5py = _h5py()
    if tallies is None:
        wanted = None
    elif isinstance(tallies, numbers.Integral) and not isinstance(tallies, bool):
        wanted = frozenset([int(tallies)])
    else:
        wanted = frozenset(int(n) for n in tallies)
    count = _thread_count(threads)
    return _tallies(h5py, path, wanted, count, bool(values))


def read_if_runtape(path, tallies=None, threads=None, values=True):
    """The hook of mesh.read and mesh.open: read(path, ...) when `path` (a
    path or a seekable binary file object) is an HDF5 file, else None (also
    when it cannot be looked at: the text reader then reports that itself).
    Under Python 2 or without h5py an HDF5 file raises ImportError here."""
    try:
        if not is_hdf5(path):
            return None
    except (IOError, OSError, TypeError, AttributeError, ValueError):
        return None
    return read(path, tallies=tallies, threads=threads, values=values)


def _from_mesh_read(path, tallies, threads, values, input):
    """What mesh.read(path, ...) returns for a run tape (it tells one by its
    signature): read(...), each tally placed by the deck when input= is given."""
    stream = read(path, tallies=tallies, threads=threads, values=values)
    if input is None:
        return stream
    from kuvo_splitters.meshtal import deck
    place = deck._placement(input, _name(path))
    return (place(t) for t in stream)


def _thread_count(threads):
    if threads is None:
        return max(1, min(_MAX_THREADS, os.cpu_count() or 1))
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError("threads: expected an int or None, not %r" % (threads,))
    if threads < 1:
        raise ValueError("threads: must be at least 1 (got %d)" % threads)
    return threads


def _tallies(h5py, path, wanted, threads, values):
    name = _name(path)
    source = path if hasattr(path, "read") else _fspath(path)
    if signature_offset(source) is None:
        raise mesh.FormatError('"%s": not an HDF5 file (no HDF5 signature at offset 0, 512, 1024, ...)' % name)
    mapping = copier = None
    try:
        with h5py.File(source, "r") as f:
            if values and not hasattr(source, "read"):
                mapping = _Mapping(source)
            copier = _Copier(threads if values else 1, mapping)
            run = _run_header(f)
            found = set()
            for number, group in _tally_groups(f, name):
                if wanted is not None and number not in wanted:
                    continue
                found.add(number)
                yield _tally(group, number, run, name, values, copier)
            if wanted is not None and wanted - found:
                warnings.warn(FormatWarning('"%s": no tallies %s in the file (asked for by tallies=)'
                                            % (name, ", ".join(str(n) for n in sorted(wanted - found)))),
                              stacklevel=2)
    finally:
        if copier is not None:
            copier.close()
        if mapping is not None:
            mapping.close()


def _tally_groups(f, name):
    if TALLIES_GROUP not in f:
        if "results" in f or "config_control" in f:
            return []           # a run tape of a run without mesh tallies
        raise mesh.FormatError('"%s": no %s group: not an MCNP run tape with mesh tallies' % (name, TALLIES_GROUP))
    groups = []
    for key, group in f[TALLIES_GROUP].items():
        number = key[len(TALLY_PREFIX):] if key.startswith(TALLY_PREFIX) else ""
        if not number.isdigit() or not hasattr(group, "keys"):
            warnings.warn(FormatWarning('"%s": %s/%s is not a mesh tally group (mesh_tally_<n>): passed over'
                                        % (name, TALLIES_GROUP, key)), stacklevel=3)
            continue
        groups.append((int(number), group))
    groups.sort(key=lambda item: item[0])
    return groups


def _run_header(f):
    """(probid, title) as the text's first two lines give them, from the
    code, version and dates of /config_control (or the root)."""
    places = [f[k].attrs for k in ("config_control",) if k in f] + [f.attrs]

    def first(names):
        for attrs in places:
            for n in names:
                if n in attrs:
                    return _text(attrs[n]).rstrip(" \0")
        return None
    code, version = first(_CODE_NAMES), first(_VERSION_NAMES)
    ld, probid = first(_LD_NAMES), first(_PROBID_NAMES)
    line = ""
    if code is not None or version is not None:
        line = "%s   version %s" % (code or "mcnp", version or "")
        if ld is not None or probid is not None:
            line += "     ld=%s  probid =  %s" % (ld or "", probid or "")
    # the text prints the title card after a blank (Fortran's carriage control)
    title = first(_TITLE_NAMES)
    return line, " " + title if title else ""


def _tally(group, number, run, name, values, copier):
    where = '"%s", %s' % (name, group.name)
    geometry = _geometry(group, where)
    letters = _SPATIAL[geometry]
    edges = {}
    for letter in letters:
        key = "grid_" + letter
        if key not in group:
            raise mesh.FormatError("%s: no %s dataset" % (where, key))
        edges[letter] = _vector(group[key], where)
    if geometry == "rzt":
        edges["t"] = _revolutions(edges["t"])
    if "grid_energy" in group:
        edges["e"] = _vector(group["grid_energy"], where)
    if "grid_time" in group:
        time = _vector(group["grid_time"], where)
        if len(time) > 2:
            edges["T"] = time
    attrs = group.attrs
    for key in ("mean", "relative_standard_error"):
        if key not in group:
            raise mesh.FormatError("%s: no %s dataset" % (where, key))
    shape, totals = _shape(group["mean"], edges, letters, where)
    if group["relative_standard_error"].shape != group["mean"].shape:
        raise mesh.FormatError("%s: relative_standard_error has the shape %s, mean %s"
                               % (where, group["relative_standard_error"].shape, group["mean"].shape))
    fields = dict(number=number, geometry=geometry, edges=edges, totals=totals,
                  particle=_particle(attrs), comment=_comment(group, attrs),
                  probid=run[0], title=run[1], nps=_histories(attrs, where), extra=_extra(group, where))
    if _flag(attrs.get("has_transformation")):
        if "transformation_matrix" not in group:
            raise mesh.FormatError("%s: has_transformation without a transformation_matrix" % where)
        fields["transform"] = _transform(group["transformation_matrix"][()], where)
    if geometry == "rzt":
        fields.update(origin=_origin(group, where), axis=_optional_vector(group, "basis_axis", where),
                      vec=_optional_vector(group, "basis_vector", where))
    if values:
        started = []
        try:
            fields["result"] = _values(group["mean"], shape, copier, started)
            fields["error"] = _values(group["relative_standard_error"], shape, copier, started)
        finally:
            copier.wait(started)
    return mesh.Tally(**fields)


def _geometry(group, where):
    by_grid = "rzt" if "grid_r" in group else "xyz" if "grid_x" in group else None
    word = group.attrs.get("coordinate_system")
    by_word = None
    if word is not None:
        # a word the table does not know leaves the geometry to the grids
        by_word = _COORDINATE_SYSTEMS.get(_text(word).strip().lower())
    if by_grid is None and by_word is None:
        raise mesh.FormatError("%s: neither grid_x nor grid_r: no mesh geometry (coordinate_system %r)"
                               % (where, None if word is None else _text(word)))
    if by_grid is not None and by_word is not None and by_grid != by_word:
        raise mesh.FormatError("%s: coordinate_system %r does not fit the grid datasets (%s)"
                               % (where, _text(word), "grid_r" if by_grid == "rzt" else "grid_x"))
    return by_word or by_grid


def _shape(dataset, edges, letters, where):
    """The (ne, nt, i, j, k) shape of the Tally's arrays and its totals, from
    the stored (energy, time, k, j, i) shape: an energy or time axis one
    longer than its bins holds the Total at its end."""
    stored = dataset.shape
    if len(stored) != 5:
        raise mesh.FormatError("%s: %s has %d axes; expected (energy, time, k, j, i)"
                               % (where, dataset.name.rsplit("/", 1)[-1], len(dataset.shape)))
    spatial = tuple(len(edges[c]) - 1 for c in letters)
    if tuple(stored[:1:-1]) != spatial:
        raise mesh.FormatError("%s: mean has the spatial shape (k, j, i) = %s; the grids give %s"
                               % (where, tuple(stored[2:]), spatial[::-1]))
    totals = ""
    for axis, letter in ((0, "e"), (1, "T")):
        bins = len(edges[letter]) - 1 if letter in edges else 1
        if stored[axis] == bins + 1 and bins > 1:
            totals += letter
        elif stored[axis] != bins:
            raise mesh.FormatError("%s: mean has %d %s bins; the grid gives %d"
                                   % (where, stored[axis], "energy" if letter == "e" else "time", bins))
    return (stored[0], stored[1]) + spatial, totals


def _revolutions(radians):
    """Theta bounds in revolutions, as the text prints them. A value within
    1e-12 of a number of 9 decimals is that number: the conversion of the
    card's revolutions to radians and back leaves the last bit astray."""
    turns = radians / (2.0 * math.pi)
    rounded = numpy.round(turns, 9)
    return numpy.where(numpy.abs(turns - rounded) < 1e-12, rounded, turns)


def _particle(attrs):
    number = attrs.get("particle_number")
    if number is None:
        return "unknown"
    return PARTICLES.get(int(numpy.asarray(number).ravel()[0]), "unknown")


def _histories(attrs, where):
    value = attrs.get("number_of_normalizing_histories")
    if value is None:
        return 0
    value = float(numpy.asarray(value).ravel()[0])
    if not value >= 0:
        raise mesh.FormatError("%s: number_of_normalizing_histories is %r" % (where, value))
    return int(round(value))


def _comment(group, attrs):
    lines = []
    if _flag(attrs.get("has_comment_lines")) or "comment_lines_1" in group:
        k = 1
        while "comment_lines_%d" % k in group:
            lines.extend(line.rstrip(" \0") for line in _lines(group["comment_lines_%d" % k][()]))
            k += 1
    if _flag(attrs.get("has_dose_response_function")):
        lines.append(DOSE_LINE)
    return "\n".join(lines)


def _lines(data):
    """The strings of a string dataset: one string, an array of strings, or
    an array of single characters (or bytes) whose last axis spells a line."""
    a = numpy.asarray(data)
    if a.ndim and (a.dtype.kind in "iu" and a.dtype.itemsize == 1 or a.dtype.kind in "SU" and
                   a.dtype.itemsize == (1 if a.dtype.kind == "S" else 4)):
        rows = a.reshape(-1, a.shape[-1])
        return [bytes(bytearray(r)).decode("latin-1") if a.dtype.kind in "iu" else _text(r) for r in rows]
    return [_text(item) for item in a.astype(object).ravel()]


def _extra(group, where):
    """What the text does not show: every other attribute and dataset of the
    group under its own name (as _plain gives it)."""
    extra = {}
    for key, value in group.attrs.items():
        if key not in _TAKEN:
            extra[key] = _plain(value, True)
    for key, item in group.items():
        if key in _TAKEN or key.startswith("comment_lines_") or not hasattr(item, "shape"):
            continue
        extra[key] = _plain(item[()], False)
    return extra


def _transform(matrix, where):
    """The 17 numbers of a TR transformation: the rotation in entries 5-13
    (the card's B1..B9: x', y', z' written in the problem frame) and the
    displacement (the mesh frame's origin in the problem frame) in the last
    three."""
    from kuvo_splitters.meshtal.analysis.transform import Transform
    m = numpy.asarray(matrix, dtype=numpy.float64).ravel()
    if m.size != 17:
        raise mesh.FormatError("%s: transformation_matrix has %d entries, not 17" % (where, m.size))
    return Transform(origin=m[14:17], rotation=m[4:13].reshape(3, 3).T)


def _plain(value, attribute):
    """An attribute's or a dataset's value for extra: strings decoded
    without their padding; numbers of a 0-d dataset, or of an attribute of
    one element (as Fortran writers give scalars), as Python numbers."""
    if isinstance(value, bytes):
        return _text(value).rstrip(" \0")
    a = numpy.asarray(value)
    if a.dtype.kind in "SUO":
        texts = [_text(v).rstrip(" \0") for v in a.ravel()]
        return texts[0] if a.ndim == 0 or attribute and len(texts) == 1 else texts
    if a.ndim == 0 or attribute and a.size == 1:
        return a.ravel()[0].item()
    return a


def _text(value):
    if isinstance(value, bytes):
        return value.decode("latin-1")
    if isinstance(value, numpy.ndarray):
        return "".join(_text(v) for v in value.ravel())
    return value if isinstance(value, str) else str(value)


def _flag(value):
    if value is None:
        return False
    value = numpy.asarray(value).ravel()
    if value.size == 0:
        return False
    v = value[0]
    if isinstance(v, (bytes, str, numpy.bytes_, numpy.str_)):
        return _text(v).strip().lower() in ("1", "t", "true", "yes", "y", "on")
    return bool(v)


def _vector(dataset, where):
    a = numpy.asarray(dataset[()], dtype=numpy.float64)
    if a.ndim != 1:
        raise mesh.FormatError("%s: %s is not a list of numbers (shape %s)" % (where, dataset.name, a.shape))
    return a


def _optional_vector(group, key, where):
    if key not in group and key not in group.attrs:
        return None
    a = numpy.asarray(group[key][()] if key in group else group.attrs[key], dtype=numpy.float64).ravel()
    if a.size != 3:
        raise mesh.FormatError("%s: %s has %d numbers, not 3" % (where, key, a.size))
    return a


def _origin(group, where):
    """A cylinder's origin: an origin attribute or dataset, else the first
    of its curvilinear points (r = 0, z = 0: the origin itself)."""
    origin = _optional_vector(group, "origin", where)
    if origin is None and "coords" in group and group["coords"].size >= 3:
        coords = group["coords"]
        first = coords[(0,) * (coords.ndim - 1)] if coords.shape[-1] == 3 else coords[()].ravel()[:3]
        origin = numpy.asarray(first, dtype=numpy.float64).ravel()[:3]
    return origin


# ---------------------------------------------------------------- the values

class _Mapping(object):
    """A read-only mapping of the run tape, opened once for its tallies."""

    def __init__(self, path):
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            self.map = mmap.mmap(f.fileno(), size, access=mmap.ACCESS_READ) if size else None
        self.size = size

    def view(self, offset, count):
        if self.map is None or offset < 0 or offset + count * 8 > self.size:
            return None
        return numpy.frombuffer(self.map, dtype="<f8", count=count, offset=offset)

    def close(self):
        if self.map is not None:
            try:
                self.map.close()
            except BufferError:
                pass    # an array still views it; the mapping goes with the last view
            self.map = None


def _mapped(dataset, mapping):
    """The stored values as a view of the mapping, of the stored shape,
    where the dataset is one contiguous, unfiltered run of little-endian
    doubles; else None."""
    if mapping is None or dataset.dtype != numpy.dtype("<f8"):
        return None
    import h5py
    plist = dataset.id.get_create_plist()
    if plist.get_layout() != h5py.h5d.CONTIGUOUS or plist.get_nfilters() != 0:
        return None
    offset = dataset.id.get_offset()     # from the file's first byte, past a user block
    if offset is None:
        return None
    view = mapping.view(offset, dataset.size)
    return None if view is None else view.reshape(dataset.shape)


def _values(dataset, shape, copier, started):
    """The dataset in the Tally's (ne, nt, i, j, k) C order: the stored
    (ne, nt, k, j, i) with its spatial axes reversed by a copy. From the
    mapping in one go, the copy's jobs left running in `started` (so that
    the next dataset's copy starts without a pause); otherwise h5py reads it
    group by group into a buffer while the copier reorders the group before
    (two buffers in turn)."""
    out = numpy.empty(shape)
    if not out.size:
        return out
    spatial = shape[2:]
    groups = out.reshape((-1,) + spatial)
    view = _mapped(dataset, copier.mapping)
    if view is not None:
        source = view.reshape((-1,) + spatial[::-1]).transpose(0, 3, 2, 1)
        started.extend(copier.copy(groups, source) or ())
        return out
    if dataset.dtype != numpy.dtype("<f8") and dataset.dtype != numpy.dtype("=f8"):
        stored = numpy.asarray(dataset[()], dtype=numpy.float64).reshape((-1,) + spatial[::-1])
        copier.wait(copier.copy(groups, stored.transpose(0, 3, 2, 1)))
        return out
    buffers = [numpy.empty(spatial[::-1]) for _ in range(min(2, len(groups)))]
    pending = [None] * len(buffers)
    try:
        for g in range(len(groups)):
            b = g % len(buffers)
            copier.wait(pending[b])
            pending[b] = None
            dataset.read_direct(buffers[b], numpy.s_[g // shape[1], g % shape[1]])
            pending[b] = copier.copy(groups[g:g + 1], buffers[b][None].transpose(0, 3, 2, 1))
    finally:
        for jobs in pending:
            copier.wait(jobs)
    return out


class _Copier(object):
    """Copies a reordered (strided) source into C-ordered arrays in tiles
    of about _PIECE_BYTES on a pool of threads (numpy lets go of the
    interpreter lock while it copies); with one thread on the caller's."""

    def __init__(self, threads, mapping):
        self.mapping = mapping
        self.pool = None
        if threads > 1:
            from concurrent.futures import ThreadPoolExecutor
            self.pool = ThreadPoolExecutor(threads)
        self.threads = threads

    def copy(self, out, source):
        """Starts the copy of source into out (both (groups, ni, nj, nk));
        returns what wait() takes."""
        pieces = _pieces(out.shape)
        if self.pool is None:
            _run(out, source, pieces)
            return None
        step = max(1, self.threads)
        return [self.pool.submit(_run, out, source, pieces[k::step]) for k in range(min(step, len(pieces)))]

    def wait(self, jobs):
        for job in jobs or ():
            job.result()

    def close(self):
        if self.pool is not None:
            self.pool.shutdown()
            self.pool = None


def _pieces(shape):
    """(group, i slice, j slice) tiles of an output of this shape: _I_BLOCK
    i-planes (two cache lines of the source's rows, which run along i) by as
    many j-rows as make about _PIECE_BYTES, so that the source lines a tile
    reads stay in the core's cache while the tile's rows are written."""
    groups, ni, nj, nk = shape
    rows = max(1, _PIECE_BYTES // (_I_BLOCK * nk * 8))
    return [(g, slice(i, i + _I_BLOCK), slice(j, j + rows))
            for g in range(groups) for i in range(0, ni, _I_BLOCK) for j in range(0, nj, rows)]


def _run(out, source, pieces):
    for g, i, j in pieces:
        numpy.copyto(out[g, i, j], source[g, i, j])
