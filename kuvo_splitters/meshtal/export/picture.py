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
# The tally comment in a colour bar's label is cut to this many characters
# (the title shows it whole).
LABEL_COMMENT_CHARS = 48


def figure(size, dpi):
    from matplotlib.figure import Figure
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    w, h = size
    try:
        fig = Figure(figsize=(w / float(dpi), h / float(dpi)), dpi=dpi, layout="constrained")
    except TypeError:  # matplotlib before 3.5
        fig = Figure(figsize=(w / float(dpi), h / float(dpi)), dpi=dpi, constrained_layout=True)
    FigureCanvasAgg(fig)
    fig._meshtal_fontsize = font_size(size, dpi)
    return fig


def font_size(size, dpi):
    """Points of the text of a picture of `size` pixels: matplotlib's 10 on
    pictures of 640 x 480 and more, smaller on smaller ones (so that a small
    --size keeps its titles and ticks apart; as the square root of the
    picture's scale, so that text stays readable), never below 5."""
    w, h = size
    scale = min(w / 640.0, h / 480.0) * 100.0 / dpi
    return max(5.0, min(10.0, 10.0 * math.sqrt(max(scale, 0.0))))


def fit_text(fig, *axes):
    """Every text of the axes at the figure's font size, axis labels wrapped
    to the figure and, on a small picture, at most as many ticks as their
    labels fit side by side. Call it once everything is drawn in."""
    import textwrap
    size = getattr(fig, "_meshtal_fontsize", 10.0)
    w, h = fig.get_figwidth() * 72.0, fig.get_figheight() * 72.0    # points
    for ax in axes:
        for axis, span in ((ax.xaxis, w), (ax.yaxis, h)):
            text = axis.label.get_text()
            if text:
                chars = max(12, int(0.8 * span / (0.58 * size)))
                axis.label.set_text("\n".join(textwrap.wrap(" ".join(text.split()), chars)))
            axis.label.set_size(size)
        if size < 10.0:
            ax.tick_params(labelsize=size)
    if size < 10.0:
        _thin_ticks(fig, axes, size)


def _thin_ticks(fig, axes, size):
    """On a small picture, at most as many ticks along each axis as their
    labels fit side by side, measured on the laid-out picture."""
    from matplotlib.ticker import FixedLocator, MaxNLocator
    fig.canvas.draw()
    px = size * fig.dpi / 72.0
    for ax in axes:
        if getattr(ax, "name", "") == "polar":
            continue
        box = ax.get_window_extent()
        for axis, span, vertical in ((ax.xaxis, box.width, False), (ax.yaxis, box.height, True)):
            labels = [t.get_text() for t in axis.get_ticklabels()]
            chars = max([len(t) for t in labels] + [3])
            room = 2.2 * px if vertical else (chars + 2) * 0.6 * px
            most = max(2, int(span / room) + 1)
            locator = axis.get_major_locator()
            if isinstance(locator, FixedLocator):
                locs = list(locator.locs)
                if len(locs) > most:
                    step = -(-len(locs) // most)
                    axis.set_ticks(locs[::step])
                    if len(labels) == len(locs) and any(labels):
                        axis.set_ticklabels(labels[::step])
            elif axis.get_scale() == "linear":
                axis.set_major_locator(MaxNLocator(max(1, most - 1)))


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


def quantity_label(tally, error):
    """What the values are. A meshtal file states no unit: what a tally's
    values mean (a flux per source particle, or that times the multipliers
    of an FM card, a dose function, ...) is known only from the input, so
    no unit is asserted; the tally comment, where there is one, is shown
    as the user wrote it (it often names the quantity and its unit)."""
    if error:
        return "relative error (\u03c3 / result)"
    if getattr(tally, "layout", None) == "srcimp":
        return "source importance"
    comment = " ".join(text_of(getattr(tally, "comment", "") or "").split())
    if not comment:
        return "result (the file states no unit)"
    if len(comment) > LABEL_COMMENT_CHARS:
        comment = comment[:LABEL_COMMENT_CHARS - 1].rstrip() + "\u2026"
    return "result: " + comment


def text_of(value):
    if isinstance(value, bytes) and not isinstance(value, str):
        return value.decode("latin-1")
    return value


def theta_zero_note(tally):
    """For every picture of a cylinder whose file gives no VEC: where theta =
    0 was taken, said to be a guess (None when the file gives the VEC)."""
    if getattr(tally, "geometry", None) != "rzt" or getattr(tally, "vec", None) is not None:
        return None
    import warnings
    from . import frame as _frame
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, _, u, _ = _frame.cylinder_frame(tally, warn=False)
    return "theta 0 taken along (%s), a guess: the file gives no VEC" % " ".join("%.3g" % (v + 0.0) for v in u)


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
    points = getattr(fig, "_meshtal_fontsize", None) or FontProperties(size="medium").get_size_in_points()
    size_px = points * fig.dpi / 72.0
    width_px = fig.get_figwidth() * fig.dpi
    chars = max(12, int(0.95 * width_px / (0.58 * size_px)))
    wrapped = []
    for line in lines:
        wrapped.extend(textwrap.wrap(line, chars) or [""])
    # the figure's title, over the whole width (an axes' own title is centred
    # over the axes, and runs out of a small picture beside a colour bar)
    fig.suptitle("\n".join(wrapped), fontsize=points)


def groups_text(tally, ge, gt):
    parts = [g.describe() for g, n in ((ge, len(_bins.groups(tally, "e"))),
                                       (gt, len(_bins.groups(tally, "T")))) if g is not None and n > 1]
    return ", ".join(parts)


def bin_text(letter, index, edges, world=None):
    """'z bin 2 of 5: 0..10 cm' (index from 0 given, counted from 1 shown);
    a cylinder's height bin in world coordinates when `world` (a Height)."""
    lo, hi = float(edges[index]), float(edges[index + 1])
    if world is not None and letter == "z":
        lo, hi = sorted((world.at(lo), world.at(hi)))
        name = world.short
    else:
        name = LABELS[letter]
    unit = " rev" if letter == "t" else " cm"
    return "%s bin %d of %d: %s..%s%s" % (name, index + 1, len(edges) - 1, "%.4g" % lo, "%.4g" % hi, unit)


class Height(object):
    """A cylinder's heights along its axis as the problem sees them: along a
    world axis (x, y or z, either way) the world coordinate; else the
    distance from the origin along the axis, named so. Positions typed for
    the height (plot's `at`, --at) are taken in the same coordinate as the
    pictures show, and a cylinder along x or y answers to that letter as
    well as to the mesh's z."""

    def __init__(self, origin, axis):
        import numpy
        a = numpy.asarray(axis, dtype=float)
        a = a / math.sqrt(float(a.dot(a)))
        o = numpy.zeros(3) if origin is None else numpy.asarray(origin, dtype=float)
        k = int(numpy.argmax(numpy.abs(a)))
        if abs(abs(a[k]) - 1.0) < 1e-12:
            self.name = "xyz"[k]
            self.offset, self.sign = float(o[k]), (1.0 if a[k] > 0 else -1.0)
            if self.name == "z":
                self.short = "z"
                self.label = "z (cm)"
            else:
                # the mesh calls it z; the picture shows the world's letter
                self.short = "%s (the mesh's z)" % self.name
                self.label = "%s (cm), the mesh's z along the cylinder's axis" % self.name
        else:
            self.name = "height"
            self.short = "height"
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


def mesh_letter(tally, letter):
    """The mesh's letter for one typed: a cylinder along x (or y) takes "x"
    ("y") for its height, the letter its pictures show."""
    if letter is None or getattr(tally, "geometry", None) != "rzt" or letter in ("r", "z", "t"):
        return letter
    if letter == height_of(tally).name:
        return "z"
    return letter


def shown_edges(tally, letter):
    """The edges of an axis as the pictures show them: a cylinder's heights
    in world coordinates (see Height), every other axis as the file has it."""
    import numpy
    edges = numpy.asarray(tally.edges[letter], dtype=float)
    if getattr(tally, "geometry", None) == "rzt" and letter == "z":
        return height_of(tally).edges(edges)
    return edges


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


def add_notes(fig, ax, notes):
    """Lines under the picture, each wrapped to its width (the figure's
    x label, which constrained layout makes room for; a legend under the
    axes where matplotlib has none)."""
    import textwrap
    points = 0.83 * getattr(fig, "_meshtal_fontsize", 10.0)
    chars = max(16, int(0.95 * fig.get_figwidth() * 72.0 / (0.58 * points)))
    fig._meshtal_notes = list(notes)
    text = "\n".join(line for note in notes for line in textwrap.wrap(note, chars))
    if hasattr(fig, "supxlabel"):
        fig.supxlabel(text, x=0.01, ha="left", fontsize=points)
        return
    from matplotlib import patches
    ax.legend(handles=[patches.Patch(facecolor="none", edgecolor="none", label=text)], frameon=False,
              fontsize=points, loc="upper left", bbox_to_anchor=(0.0, -0.14), borderaxespad=0.0,
              handlelength=0, handletextpad=0)


def notes_of(fig):
    """The notes under a picture (see add_notes)."""
    return list(getattr(fig, "_meshtal_notes", []))


def title_of(fig):
    """The text of a picture's title."""
    sup = getattr(fig, "_suptitle", None)
    return sup.get_text() if sup is not None else ""
