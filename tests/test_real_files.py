"""Real MCNP output: every column-layout tally of the corpus is read with the
right number, particle, comment, bins and values, and every matrix or
cell-under-voxel tally is passed over.

The expected values are taken independently of the reader: each tally's text
is cut out of the file and its lines are parsed here with regular
expressions, column by column.
"""
import glob
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
from helpers import corpus_dir, module as meshtal  # noqa: E402

NUMBER = r"[-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+|[-+]\d{3})?"
RUN_HEADER = ("mcnp   version 6     ld=02/20/18  probid =  01/01/20 00:00:00 \n"
              " fragment\n"
              " Number of histories used for normalizing tallies =      1000.00\n"
              "\n")


def to_float(text):
    m = re.match(r"^([-+]?(?:\d+\.\d*|\.\d+|\d+))([-+]\d+)$", text)
    if m:  # Fortran exponent without E
        text = m.group(1) + "E" + m.group(2)
    return float(text)


def numbers(line):
    return [to_float(t) for t in re.findall(NUMBER, line)]


def expected_tallies(text):
    """The tallies of a meshtal file, parsed from their own lines."""
    lines = text.splitlines()
    starts = [i for i, l in enumerate(lines) if re.match(r"^\s*Mesh Tally Number\s+\d+\s*$", l)]
    out = []
    for k, start in enumerate(starts):
        end = starts[k + 1] if k + 1 < len(starts) else len(lines)
        out.append(parse_tally(lines[start:end]))
    return out


def parse_tally(block):
    tally = {"n": int(block[0].split()[-1])}
    head_end = next(i for i, l in enumerate(block) if not l.strip() or "Tally bin boundaries:" in l)
    head = block[1:head_end]
    particle_at = next((i for i, l in enumerate(head) if l.rstrip().endswith("mesh tally.")), None)
    if particle_at is None:
        tally["layout"] = "derived"  # no particle line: a derived code's own mesh (importance, say), passed over
        return tally
    pline = head[particle_at]
    tally["p"] = "neutron" if "neutron" in pline.split() else "photon" if "photon" in pline.split() else "unknown"
    if particle_at == 0:
        tally["c"] = head[1] if len(head) > 1 else ""
    else:
        tally["c"] = "\n".join(head[:particle_at])
    b0 = next(i for i, l in enumerate(block) if "Tally bin boundaries:" in l)
    bins = {}
    i = b0 + 1
    while block[i].strip():
        line = block[i]
        label, _, rest = line.partition(":") if "origin" not in line else ("origin", None, line)
        vals = numbers(rest) if "origin" not in line else None
        label = label.strip()
        if label == "origin":
            nums = numbers(line)
            bins["o"], bins["a"], bins["d"] = nums[0:3], nums[3:6], nums[6:]
        elif label.startswith("Theta"):
            bins["t"] = tuple(numbers(line.split(":", 1)[1]))
        elif label in ("X direction", "Y direction", "Z direction", "R direction"):
            bins[label[0].lower()] = tuple(vals)
        elif label == "Time bin boundaries":
            bins["T"] = tuple(vals) + (("t",) if len(vals) > 2 else ())
        elif label == "Energy bin boundaries":
            bins["e"] = tuple(vals) + (("t",) if len(vals) > 2 else ())
        i += 1
        if label == "Energy bin boundaries":
            break
    tally["bins"] = bins
    rest = block[i:]
    header_at = next((j for j, l in enumerate(rest) if l.strip()), None)
    header = rest[header_at].split() if header_at is not None else []
    if header[:1] in (["Cell"], ["Nuclide"]):
        tally["layout"] = "derived"  # a derived code's own bins: not checked
        return tally
    if "Result" not in header:
        tally["layout"] = "matrix"  # tables, or cells under voxels: passed over
        return tally
    tally["layout"] = "columns"
    columns = " ".join(header).replace("Rel Error", "RelError").replace("Rslt * Vol", "RsltVol").split()
    ri = columns.index("Result")
    letters = "".join("T" if c == "Time" else c[0].lower() for c in columns[:ri])
    tally["h"] = letters if letters.startswith("e") else "e" + letters
    vals = []
    for line in rest[header_at + 1:]:
        if not line.strip():
            break
        cells = re.findall(r"Total|" + NUMBER, line)
        vals.append((to_float(cells[ri]), to_float(cells[ri + 1])))
    tally["val"] = tuple(vals)
    return tally


def corpus_files():
    d = corpus_dir()
    if not d:
        return []
    return sorted(f for f in glob.glob(os.path.join(d, "*")) if os.path.isfile(f) and not f.endswith(".md"))


def fragment_files():
    d = corpus_dir()
    return sorted(glob.glob(os.path.join(d, "fragments", "*"))) if d else []


def read_all(path):
    records, error = [], None
    try:
        for r in meshtal().read(path):
            records.append(r)
    except Exception as e:  # the ending is part of what is compared
        error = e
    return records, error



# Hand-made files whose rows run in another order than MCNP's (the first
# axis fastest): refused at the first row that names another cell.
OUT_OF_ORDER = {
    "F4Enix__meshtal_CUBE_ONES": "line 16: tally 124: the row is for x 25.000, y -25.000, z 0.000; "
                                 "its place in the block is x -25.000, y 25.000, z 0.000",
}


@unittest.skipUnless(corpus_files(), helpers.ABSENT % "all")
class RealFilesTest(unittest.TestCase):
    def check_file(self, path, text):
        expected = expected_tallies(text)
        records, error = read_all(path)
        name = os.path.basename(path)
        self.assertIsNone(error, "%s: %r" % (name, error))
        wanted = [t for t in expected if t["layout"] == "columns"]  # the derived layouts are passed over too
        self.assertEqual([r[6][0] for r in records], [t["n"] for t in wanted], name)
        for rec, exp in zip(records, wanted):
            bins, val, h, probid, tit, nps, (n, p, c) = rec
            where = "%s tally %d" % (name, n)
            self.assertEqual(p, exp["p"], where)
            self.assertEqual(c, exp["c"], where)
            self.assertEqual(h, exp["h"], where)
            for key in ("x", "y", "z", "r", "t", "e", "T"):
                if key in exp["bins"]:
                    self.assertEqual(bins[key], exp["bins"][key], "%s bins %s" % (where, key))
            self.assertEqual(sorted(k for k in bins if k not in "oad"), sorted(k for k in exp["bins"] if k not in "oad"), where)
            self.assertEqual(val, exp["val"], where)
            self.assertEqual(len(val), product_of_sizes(bins, h), where)

    def test_every_corpus_file(self):
        for path in corpus_files():
            name = os.path.basename(path)
            if name in OUT_OF_ORDER:
                records, error = read_all(path)
                self.assertIs(type(error), ValueError, name)
                self.assertIn(OUT_OF_ORDER[name], str(error), name)
                continue
            with open(path) as f:
                self.check_file(path, f.read())

    def test_every_fragment_behind_a_run_header(self):
        tmp = tempfile.mkdtemp()
        try:
            for frag in fragment_files():
                with open(frag) as f:
                    text = RUN_HEADER + f.read()
                path = os.path.join(tmp, os.path.basename(frag))
                with open(path, "w") as f:
                    f.write(text)
                self.check_file(path, text)
        finally:
            shutil.rmtree(tmp)


def product_of_sizes(bins, h):
    n = 1
    for c in h:
        n *= len(bins[c]) - 1
    return n


if __name__ == "__main__":
    unittest.main()
