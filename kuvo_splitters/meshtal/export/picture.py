"""What the pictures share: the figure, scales with enough ticks, the words
of titles and labels, and saving a picture whole in the format its name says.

Bins are counted from 1 in every title ("z bin 1 of 5" is the first), as
users count them; coordinates are the problem's own where they can be:
a cylinder's heights along its axis are shown as the world coordinate the
axis runs along (z when the axis is +z, with the origin added), and as the
distance from the origin, said so, when the axis is oblique.
"""
from __future__ import absolute_import, division

import math
import os

from . import bins as _bins
from . import output as _output

ZERO_COLOUR = "#d0d0d0"
NEGATIVE_COLOUR = "#e0218a"
LABELS = {"x": "x", "y": "y", "z": "z", "r": "r", "t": "theta"}
# Words of a tally comment that say its values are no plain flux.
_MODIFIED = ("modified", "dose", "response", "multipl", "heating", "energy deposition")


def figure(size, dpi):
    from matplotlib.figure import Figure
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    w, h = size
    try:
        fig = Figure(figsize=(w / float(dpi), h / float(dpi)), dpi=dpi, layout="constrained")
    except TypeError:  # matplotlib before 3.5
        fig = Figure(figsize=(w / float(dpi), h / float(dpi)), dpi=dpi, constrained_layout=True)
    FigureCanvasAgg(fig)
    return fig


def picture_format(path):
    """The format a picture's name asks for ("png" when it names none)."""
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    if not ext:
        return "png"
    return {"jpg": "jpeg", "tif": "tiff"}.get(ext, ext)


def save(fig, path, dpi):
    """Saves the picture under a temporary name beside `path`, renamed when whole."""
    path = _output.fspath(path)
    _output.check_target(path, "picture")
    outputs = _output.Outputs()
    try:
        tmp = outputs.add(path)
        try:
            fig.savefig(tmp, format=picture_format(path), dpi=dpi)
        except (IOError, OSError) as e:
            raise _output.naming(e, path)
        outputs.commit()
    finally:
        outputs.discard()


def units(tally):
    """The unit of a tally's result, where the file lets one know it."""
    layout = getattr(tally, "layout", "col")
    if layout == "srcimp":
        return None
    comment = (getattr(tally, "comment", "") or "").lower()
    if any(w in comment for w in _MODIFIED):
        return None
    return "1/cm\u00b2 per source particle"


def quantity_label(tally, error):
    if error:
        return "relative error (\u03c3 / result)"
    if getattr(tally, "layout", None) == "srcimp":
        return "source importance"
    unit = units(tally)
    return "result" + (" (%s)" % unit if unit else "")


def head(tally):
    """'tally 14, neutron: <comment>'."""
    text = "tally %s, %s" % (tally.number, tally.particle)
    comment = " ".join((getattr(tally, "comment", "") or "").split())
    if comment:
        text += ": " + comment
    return text


def set_title(fig, ax, lines):
    """The title, each line wrapped to the figure's width (constrained
    layout makes room for text, but does not shorten it)."""
    import textwrap
    from matplotlib.font_manager import FontProperties
    size_px = FontProperties(size="medium").get_size_in_points() * fig.dpi / 72.0
    width_px = fig.get_figwidth() * fig.dpi
    chars = max(24, int(0.95 * width_px / (0.58 * size_px)))
    wrapped = []
    for line in lines:
        wrapped.extend(textwrap.wrap(line, chars) or [""])
    ax.set_title("\n".join(wrapped), fontsize="medium")


def groups_text(tally, ge, gt):
    parts = [g.describe() for g, n in ((ge, len(_bins.groups(tally, "e"))),
                                       (gt, len(_bins.groups(tally, "T")))) if g is not None and n > 1]
    return ", ".join(parts)


def bin_text(letter, index, edges, world=None):
    """'z bin 2 of 5: 0..10 cm' (index from 0 given, counted from 1 shown)."""
    lo, hi = float(edges[index]), float(edges[index + 1])
    if world is not None and letter == "z":
        lo, hi = sorted((world.at(lo), world.at(hi)))
        name = world.name
    else:
        name = LABELS[letter]
    unit = " rev" if letter == "t" else " cm"
    return "%s bin %d of %d: %s..%s%s" % (name, index + 1, len(edges) - 1, "%.4g" % lo, "%.4g" % hi, unit)


class Height(object):
    """A cylinder's heights along its axis as the problem sees them: along a
    world axis (x, y or z, either way) the world coordinate; else the
    distance from the origin along the axis, named so."""

    def __init__(self, origin, axis):
        import numpy
        a = numpy.asarray(axis, dtype=float)
        a = a / math.sqrt(float(a.dot(a)))
        o = numpy.zeros(3) if origin is None else numpy.asarray(origin, dtype=float)
        k = int(numpy.argmax(numpy.abs(a)))
        if abs(abs(a[k]) - 1.0) < 1e-12:
            self.name = "xyz"[k]
            self.offset, self.sign = float(o[k]), (1.0 if a[k] > 0 else -1.0)
            self.label = "%s (cm)" % self.name
        else:
            self.name = "height"
            self.offset, self.sign = 0.0, 1.0
            self.label = ("height along the axis (%s) from the origin (%s) (cm)"
                          % (" ".join("%.3g" % v for v in a), " ".join("%.4g" % v for v in o)))

    def at(self, z):
        return self.offset + self.sign * z

    def edges(self, z_edges):
        import numpy
        return self.offset + self.sign * numpy.asarray(z_edges, dtype=float)


def height_of(tally):
    return Height(tally.origin, [0.0, 0.0, 1.0] if tally.axis is None else tally.axis)


def axis_label(letter, tally=None):
    if letter == "t":
        return "theta (revolutions)"
    if letter == "r":
        return "r, from the axis (cm)"
    if letter == "z" and tally is not None and tally.geometry == "rzt":
        return height_of(tally).label
    return "%s (cm)" % letter


# ---------------------------------------------------------------- colour scales

def log_ticks(lo, hi):
    """Tick values for a log scale over lo..hi (0 < lo < hi), at least three
    where the span allows: decades, then 1-3, 1-2-5, every digit, then
    evenly spaced round numbers."""
    k0, k1 = int(math.floor(math.log10(lo))), int(math.ceil(math.log10(hi)))
    for subs in ((1,), (1, 3), (1, 2, 5), tuple(range(1, 10))):
        ticks = [s * 10.0 ** k for k in range(k0, k1 + 1) for s in subs]
        ticks = [t for t in ticks if lo * (1 - 1e-9) <= t <= hi * (1 + 1e-9)]
        if len(ticks) >= 3:
            if len(ticks) > 12:
                step = int(math.ceil(len(ticks) / 10.0))
                ticks = ticks[::step]
            return ticks
    return linear_ticks(lo, hi)


def linear_ticks(lo, hi, count=5):
    span = hi - lo
    if span <= 0:
        return [lo]
    raw = span / count
    mag = 10.0 ** math.floor(math.log10(raw))
    for m in (1, 2, 2.5, 5, 10):
        step = m * mag
        if span / step <= count + 1:
            break
    first = math.ceil(lo / step - 1e-9) * step
    ticks = []
    t = first
    while t <= hi * (1 + 1e-12) + 1e-300 and len(ticks) < 20:
        ticks.append(t)
        t += step
    return ticks


def tick_text(v):
    return "%.3g" % v


def scale_for(values, log):
    """(norm, masked values, words for the bar label, ticks or None) for
    drawing `values`; zero and negative cells are left to their own colours
    on a log scale."""
    import numpy
    from matplotlib import colors
    finite = numpy.isfinite(values)
    positive = (values > 0) & finite
    if log and positive.any():
        vals = values[positive]
        lo, hi = float(vals.min()), float(vals.max())
        if lo == hi:
            lo, hi = lo / 2.0, hi * 2.0
        return (colors.LogNorm(vmin=lo, vmax=hi), numpy.ma.masked_where(~positive, values), "log scale",
                log_ticks(lo, hi))
    vals = values[finite]
    if not vals.size or not numpy.any(vals):
        note = "all zero" if vals.size else "no finite values"
        return colors.Normalize(vmin=0.0, vmax=1.0), numpy.ma.masked_where(~finite, values), note, [0.0, 0.5, 1.0]
    lo, hi = float(vals.min()), float(vals.max())
    if lo == hi:
        pad = abs(lo) * 0.1
        lo, hi = lo - pad, hi + pad
    note = "no positive values, linear scale" if log else None
    shown = numpy.ma.masked_where(~finite | ((values == 0) if log else False), values)
    return colors.Normalize(vmin=lo, vmax=hi), shown, note, linear_ticks(lo, hi)


def colour_bar(fig, mapped, ax, label, ticks):
    bar = fig.colorbar(mapped, ax=ax, fraction=0.06, pad=0.03)
    if ticks:
        bar.set_ticks(ticks)
        bar.set_ticklabels([tick_text(t) for t in ticks])
        try:
            bar.ax.minorticks_off()
        except AttributeError:
            pass
    bar.set_label(label)
    return bar
