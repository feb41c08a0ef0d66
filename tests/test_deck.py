"""deck: MCNP inputs read as MCNP reads them (syntax, shorthands, FMESH and
TR cards), the exact fine boundaries, mesh.read(input=) placing the tallies
of the two shared deck/meshtal pairs, the transform downstream (at, line,
write_vtk, pickling, xarray), fmesh_card, and the commands' --input."""
from __future__ import division, print_function

import io
import os
import pickle
import shutil
import sys
import tempfile
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402

HAS_NUMPY = helpers.has_numpy()
if HAS_NUMPY:
    import numpy
    from kuvo_splitters.meshtal import analysis, deck, export, mesh
    from kuvo_splitters.meshtal.analysis.transform import Transform
    from kuvo_splitters.meshtal.export import frame

needs_numpy = unittest.skipUnless(HAS_NUMPY, "needs a real numpy")
INPUTS = os.path.join(helpers.CORPUS, "inputs")
TRANSFORMS_DECK = os.path.join(INPUTS, "F4Enix__transforms.i")
TRANSFORMS_FILE = helpers.corpus_file("F4Enix__meshtal_transform")
CYL_DECK = os.path.join(INPUTS, "F4Enix__test_fmesh_cyl.i")
CYL_FILE = helpers.corpus_file("F4Enix__meshtal_cyl")
needs_pairs = unittest.skipUnless(os.path.isfile(TRANSFORMS_DECK) and os.path.isfile(CYL_DECK),
                                  "needs the shared corpus of decks")

HEAD = "a title line\n1 0 -1 imp:n=1\n2 0 1 imp:n=0\n\n1 so 5\n\n"
MESH = "fmesh14:n origin 0 0 0 imesh 2 iints 2 jmesh 1 kmesh 1\n"


class DeckFiles(helpers.TempDirMixin):
    def deck(self, data, head=HEAD, name="inp", **kwargs):
        path = self.write(head + data, name)
        return deck.read(path, **kwargs)

    def x_of(self, data, number=14, **kwargs):
        return self.deck(data, **kwargs).fmesh[number].edges()["x"].tolist()

    def assert_format_error(self, data, *words, **kwargs):
        with self.assertRaises(deck.FormatError) as c:
            self.deck(data, **kwargs)
        message = str(c.exception)
        for w in words:
            self.assertIn(w, message)
        self.assertIsInstance(c.exception, ValueError)
        return c.exception


# ---------------------------------------------------------------- syntax

@needs_numpy
class TestInputSyntax(DeckFiles, unittest.TestCase):
    # each rule of MCNP's input syntax, as a small deck and the x boundaries
    # of its FMESH14 (an x mesh of 0..2 in two bins unless a rule changes it)
    CASES = [
        ("names and keywords in any case", "FMesh14:N ORIGIN 0 0 0 IMesh 2 iInts 2 JMESH 1 kmesh 1\n", [0, 1, 2]),
        ("= or blanks", "fmesh14:n origin=0 0 0 imesh= 3 iints =3 jmesh=1 kmesh = 1\n", [0, 1, 2, 3]),
        ("comment lines: c and a blank, or c alone, in columns 1-5",
         "c fmesh14:n imesh 9\n    C\n" + MESH + "c  imesh 7\n", [0, 1, 2]),
        ("a comment line inside a continued card",
         "fmesh14:n origin 0 0 0 jmesh 1 kmesh 1\nc a remark\n     imesh 4 iints 2\n", [0, 2, 4]),
        ("an inline $ comment", "fmesh14:n origin 0 0 0 imesh 2 iints 2 $ imesh 8 iints 8\n     jmesh 1 kmesh 1\n",
         [0, 1, 2]),
        ("continuation by &", "fmesh14:n origin 0 0 0 &\nimesh 6 iints 3 &\n jmesh 1 kmesh 1\n", [0, 2, 4, 6]),
        ("continuation by five blanks", "fmesh14:n origin 0 0 0\n     imesh 6 iints 2\n     jmesh 1 kmesh 1\n",
         [0, 3, 6]),
        ("a tab in columns 1-5 is blanks to column 9: a continuation", "fmesh14:n origin 0 0 0\n\timesh 2\tiints 2\n"
         "\tjmesh 1 kmesh 1\n", [0, 1, 2]),
        ("the notes after the data block's blank line are not read", MESH + "\nfmesh24:n imesh 5 jmesh 1 kmesh 1\n",
         [0, 1, 2]),
        ("shorthands in the meshes", "fmesh14:n origin 0 0 0 imesh 1 2I 4 iints 1 2R 2 jmesh 1 kmesh 1\n",
         [0, 1, 2, 3, 3.5, 4]),
        ("columns past 128 are not read", "fmesh14:n origin 0 0 0 imesh 2 jmesh 1 kmesh 1" + " " * 90 + "iints 2\n",
         [0, 2]),
    ]

    def test_each_rule(self):
        for what, data, x in self.CASES:
            self.assertEqual(self.x_of(data), x, what)

    def test_mcnp5_columns(self):
        line = "fmesh14:n origin 0 0 0 imesh 2 jmesh 1 kmesh 1" + " " * 40 + "iints 2\n"
        self.assertEqual(self.x_of(line), [0, 1, 2])
        self.assertEqual(self.x_of(line, columns=80), [0, 2])

    def test_message_block_and_title(self):
        # a title that begins with the word READ is a title
        d = self.deck(MESH, head="message: xs=here\n  more=there\n\n  Read The Title  \n1 0 -1\n\n1 so 1\n\n")
        self.assertEqual(d.title, "  Read The Title")
        self.assertIn("xs=here", d.message)
        self.assertEqual(sorted(d.fmesh), [14])

    def test_blocks_split_at_blank_lines(self):
        # cell and surface cards that look like data cards never count: a
        # cell card continued by five blanks, a surface card with $
        head = ("t\n1 0 -1\n     fmesh34:n imesh 1 jmesh 1 kmesh 1\n\n"
                "fmesh44:n imesh 1 jmesh 1 kmesh 1 $ not a data card\n\n")
        self.assertEqual(sorted(self.deck(MESH, head=head).fmesh), [14])

    def test_vertical_format_tables_are_passed_over(self):
        d = self.deck("imp:n 1 0\n#  imp:p  vol\n  1  1  2\n        0  J\n" + MESH)
        self.assertEqual([c.name for c in d.cards], ["imp:n", "fmesh14:n"])

    def test_restart_input_is_a_data_block(self):
        d = self.deck("", head="continue run\n" + MESH)
        self.assertEqual(sorted(d.fmesh), [14])

    def test_read_file_relative_to_the_deck(self):
        sub = os.path.join(self.tempdir(), "parts")
        os.mkdir(sub)
        with open(os.path.join(sub, "meshes.i"), "w") as f:
            f.write("fmesh24:n origin 0 0 0 imesh 5 jmesh 1 kmesh 1 tr=3\nread file=trs.i\n")
        with open(os.path.join(sub, "trs.i"), "w") as f:
            f.write("tr3 1 2 3\n")
        d = self.deck(MESH + "READ FILE=parts/meshes.i noecho\n")
        self.assertEqual(sorted(d.fmesh), [14, 24])
        self.assertEqual(d.transforms[3].origin.tolist(), [1, 2, 3])
        self.assertEqual(d.transforms[3].path, os.path.join(sub, "trs.i"))

    def test_read_errors(self):
        self.assert_format_error(MESH + "read noecho\n", "READ", "line 8")
        with self.assertRaises((IOError, OSError)):
            self.deck(MESH + "read file=nowhere.i\n")

    def test_de_df_fc_and_energy_weighted(self):
        d = self.deck("*fmesh14:p origin 0 0 0 imesh 2 jmesh 1 kmesh 1\nde14 log 0.01 2ILOG 10\n"
                      "df14 1 3R\nfc14 dose rate in the hall\nde4 1 2\n")
        m = d.fmesh[14]
        self.assertTrue(m.energy_weighted)
        self.assertEqual(m.particle, "p")
        self.assertEqual(m.de.interpolation, "log")
        numpy.testing.assert_allclose(m.de.values, [0.01, 0.1, 1, 10], rtol=1e-15)
        self.assertEqual(m.df.values, (1.0, 1.0, 1.0, 1.0))
        self.assertEqual(m.comment, "dose rate in the hall")
        self.assertFalse(self.deck(MESH).fmesh[14].energy_weighted)


@needs_numpy
class TestShorthands(unittest.TestCase):
    CASES = [
        ("2 4R", [2, 2, 2, 2, 2]),
        ("1.5 2I 3.0", [1.5, 2.0, 2.5, 3.0]),
        ("1 2I 4 2I 10", [1, 2, 3, 4, 6, 8, 10]),
        ("1 1 2M 2M 2M 2M 4M 2M 2M", [1, 1, 2, 4, 8, 16, 64, 128, 256]),
        ("1 3M 2R", [1, 3, 3, 3]),
        ("1 2R 2I 2.5", [1, 1, 1, 1.5, 2.0, 2.5]),
        ("0.01 2ILOG 10", [0.01, 0.1, 1, 10]),
        ("1 LOG 100", [1, 10, 100]),
        ("5 R i 7", [5, 5, 6, 7]),
        ("1.5d3 2.0-3 1+2", [1500.0, 0.002, 100.0]),
    ]

    def test_expansions(self):
        for text, want in self.CASES:
            numpy.testing.assert_allclose(deck.expand(text.split()), want, rtol=1e-15, err_msg=text)

    def test_interpolates_between_integers_are_exact(self):
        # reals otherwise: x + (y - x) * k / (n + 1), the end kept exactly
        self.assertEqual(deck.expand("0 2I 1".split()), [0, 1 / 3.0, 2 / 3.0, 1])
        got = deck.expand("0 2I 30".split())
        self.assertEqual(got, [0, 10, 20, 30])
        self.assertTrue(all(v == int(v) for v in got))

    def test_jumps(self):
        got = deck.expand("J 2J 1 J".split())
        self.assertEqual(len(got), 5)
        self.assertEqual(got[3], 1.0)
        self.assertEqual([repr(v) for v in got if v != 1.0], ["J"] * 4)

    def test_illegal(self):
        for text in ("3J 4R", "1 4I 3M", "1 4I J", "R", "2 M", "1 2I", "0 2ILOG 10", "-1 ILOG 10", "1 x"):
            with self.assertRaises(ValueError, msg=text):
                deck.expand(text.split())


# ---------------------------------------------------------------- TR cards

@needs_numpy
class TestTransforms(DeckFiles, unittest.TestCase):
    def tr(self, card, n=1):
        _forget_warnings()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t = self.deck(card + "\n").transforms[n]
        return t, [w for w in caught if issubclass(w.category, deck.TransformWarning)]

    # (card, points of the mesh frame, the same points in the problem frame by hand)
    HAND = [
        ("translation", "TR1 1 2 3", [[0, 0, 0], [1, 0, 0]], [[1, 2, 3], [2, 2, 3]]),
        ("rotation of the manual's can (cosines to 3 decimals, tidied quietly)",
         "TR1 0 10 15 1 0 0 0 0.866 0.5 0 -0.5 0.866", [[0, 0, 0], [0, 2, 0], [0, 0, 2]],
         [[0, 10, 15], [0, 10 + 2 * 0.866025, 15 + 1.0], [0, 10 - 1.0, 15 + 2 * 0.866025]]),
        ("the same in degrees", "*TR1 0 10 15 0 90 90 90 30 60 90 120 30", [[0, 2, 0]],
         [[0, 10 + 2 * 0.8660254037844387, 16]]),
        ("45 degrees about z and a move (the manual's *TR4)", "*TR1 20 0 0 45 -45 90 135 45 90 90 90 0",
         [[1, 0, 0], [0, 1, 0]], [[20 + 0.7071067811865476, 0.7071067811865476, 0],
                                  [20 - 0.7071067811865476, 0.7071067811865476, 0]]),
        ("m = -1: the displacement is the main origin in the mesh frame", "TR1 1 0 0 0 1 0 -1 0 0 0 0 1 -1",
         [[1, 0, 0], [2, 0, 0], [1, 1, 0]], [[0, 0, 0], [0, 1, 0], [-1, 0, 0]]),
        ("a left-handed matrix, taken as it is (TR96 of the shared deck)", "TR1 570 50 390 1 0 0 0 -1 0 0 0 1",
         [[1, 2, 3]], [[571, 48, 393]]),
        ("six entries: two rows, z' by the cross product", "TR1 0 0 0 0 1 0 -1 0 0", [[1, 0, 0], [0, 0, 1]],
         [[0, 1, 0], [0, 0, 1]]),
        ("six entries: two columns", "TR1 0 0 0 0 1 J -1 0 J 0 0 J", [[1, 0, 0], [0, 0, 1]],
         [[0, 1, 0], [0, 0, 1]]),
    ]

    def test_points_worked_out_by_hand(self):
        for what, card, local, main in self.HAND:
            t, warned = self.tr(card)
            numpy.testing.assert_allclose(t.to_main(local), main, atol=5e-5, err_msg=what)
            numpy.testing.assert_allclose(t.to_local(main), local, atol=5e-5, err_msg=what)
            self.assertEqual(warned, [], what)

    def test_attributes(self):
        t, _ = self.tr("*tr7 1 J 3 0 90 90 90 0 90 90 90 0 -1", 7)
        self.assertEqual((t.number, t.m, t.degrees), (7, -1, True))
        self.assertEqual(t.entries[:3], (1.0, None, 3.0))
        numpy.testing.assert_array_equal(t.rotation, numpy.eye(3))   # exact cosines of 0 and 90 degrees
        self.assertEqual(t.origin.tolist(), [-1.0, 0.0, -3.0])
        plain, _ = self.tr("TR2 0 0 5", 2)
        self.assertEqual((plain.m, plain.degrees), (1, False))
        self.assertEqual(plain, Transform([0, 0, 5]))

    def test_left_handed_frames(self):
        t, _ = self.tr("TR1 0 0 0 1 0 0 0 -1 0 0 0 1")
        self.assertAlmostEqual(numpy.linalg.det(t.rotation), -1.0)
        # the 6-entry form is always completed right-handed
        t, _ = self.tr("TR1 0 0 0 1 0 0 0 -1 0")
        numpy.testing.assert_array_equal(t.rotation[:, 2], [0, 0, -1])
        self.assertAlmostEqual(numpy.linalg.det(t.rotation), 1.0)

    def test_five_entries(self):
        # the manual's Example 16: a row and a column sharing B3
        t, warned = self.tr("TR1 -250 -100 -65 0.675849 0.669131 0.309017 J J 0.918650 J J -0.246152 -1")
        g = t.rotation.T
        numpy.testing.assert_allclose(g[0], [0.675849, 0.669131, 0.309017], atol=2e-6)
        numpy.testing.assert_allclose(g[:, 2], [0.309017, 0.918650, -0.246152], atol=2e-6)
        numpy.testing.assert_allclose(g.dot(g.T), numpy.eye(3), atol=1e-12)
        self.assertAlmostEqual(numpy.linalg.det(g), 1.0)
        self.assertEqual(warned, [])
        # a shared element of 1 leaves the rest undetermined
        self.assert_format_error("TR1 0 0 0 0 0 1 J J 0 J J 0\n", "less than 1", "TR1")

    def test_one_vector_is_completed_with_a_warning(self):
        for card, given in (("TR1 20 31 37 0.223954 0.358401 0.906308", ("row", 0)),
                            ("*TR1 0 10 15 3J 90 30 60", ("row", 1)),
                            ("TR1 0 0 0 0.6 J J 0.8 J J 0 J J", ("column", 0))):
            t, warned = self.tr(card)
            g = t.rotation.T
            numpy.testing.assert_allclose(g.dot(g.T), numpy.eye(3), atol=1e-12)
            self.assertAlmostEqual(numpy.linalg.det(g), 1.0)
            self.assertEqual(len(warned), 1, card)
            self.assertIn("guess", str(warned[0].message))
            self.assertIn("line 7", str(warned[0].message))
        t, _ = self.tr("TR1 20 31 37 0.223954 0.358401 0.906308")
        numpy.testing.assert_allclose(t.rotation[:, 0], [0.223954, 0.358401, 0.906308], atol=1e-6)

    def test_tidying(self):
        # 0.005 off: tidied (exact rows kept), with a warning, never refused
        t, warned = self.tr("TR1 0 0 0 1 0 0 0 0.99 0.1 0 -0.1 0.99")
        self.assertEqual(len(warned), 1)
        self.assertEqual(t.rotation[:, 0].tolist(), [1.0, 0.0, 0.0])
        numpy.testing.assert_allclose(t.rotation.T.dot(t.rotation), numpy.eye(3), atol=1e-12)
        numpy.testing.assert_allclose(t.rotation[:, 1], numpy.array([0, 0.99, 0.1]) / numpy.hypot(0.99, 0.1))

    def test_malformed(self):
        for card, words in (("TR1 0 0 0 1 0 0 0 1 0 0 0 1 2", ["m must be 1 or -1"]),
                            ("TR1 0 0 0 1 0 0 0 1 0 0 0 1 1 5", ["at most 13"]),
                            ("TR1 0 0 0 1 0 0 0", ["pattern"]),
                            ("TR1 0 0 0 0 0 0 0 1 0", ["zero"]),
                            ("TR1 0 0 0 1 0 0 1 0 0", ["parallel"]),
                            ("TR1 0 0 0 1 0 0 0 1 0 1 0 0", ["frame"]),
                            ("TR1 0 0 x", ["'x'"]),
                            ("TR1 0 0 0\nTR1 1 1 1", ["TR1 given twice"]),
                            ("tr1x 0 0 0", ["not a TR card name"])):
            e = self.assert_format_error(card + "\n", *(words + ['inp"', "line 7", card.split()[0]]))
            self.assertEqual(e.lineno, 7 if "twice" not in words[0] else 8)


# ---------------------------------------------------------------- FMESH

@needs_numpy
class TestFmeshCards(DeckFiles, unittest.TestCase):
    def test_fine_boundaries_as_mcnp_forms_them(self):
        # the manual's example: 5 bins in r 0-5, 2 in 5-10; 10 in z 0-100, 5 in 100-200;
        # theta 1 bin in 0-0.5 revolutions, 2 in 0.5-1
        d = self.deck("FMESH4:n GEOM=CYL ORIGIN=-100 0 0 IMESH=5 10 IINTS=5 2 JMESH=100 200 JINTS=10 5 "
                      "&\n KMESH=0.5 1 KINTS=1 2 AXS=1 0 0 VEC=0 1 0\n")
        e = d.fmesh[4].edges()
        self.assertEqual(e["r"].tolist(), [0, 1, 2, 3, 4, 5, 7.5, 10])
        self.assertEqual(e["z"].tolist(), list(range(0, 101, 10)) + [120, 140, 160, 180, 200])
        self.assertEqual(e["t"].tolist(), [0, 0.5, 0.75, 1])
        self.assertEqual(d.fmesh[4].geometry, "rzt")
        # a Cartesian axis starts at the origin's coordinate; every coarse value is exact
        x = self.x_of("fmesh14:n origin -50 0 0 imesh 50 iints 3 jmesh 1 kmesh 1\n")
        self.assertEqual(x, [-50, -50 + 100 * 1 / 3.0, -50 + 100 * 2 / 3.0, 50])
        self.assertEqual(deck.fine_bounds(0, [50], [3]).tolist(), [0, 50 / 3.0, 100 / 3.0, 50])

    def test_defaults(self):
        d = self.deck("fmesh4:n geom rzt imesh 1 jmesh 1\nfmesh14:n imesh 1 jmesh 1 kmesh 1 emesh 1 20 eints 2 1 "
                      "tmesh 0 10\n")
        cyl = d.fmesh[4]
        self.assertEqual(cyl.edges()["t"].tolist(), [0, 1])     # KMESH=1, one interval
        self.assertEqual((cyl.origin, cyl.axis, cyl.vec), (None, None, None))
        self.assertEqual((cyl.placed_origin, cyl.placed_axis, cyl.placed_vec), ((0, 0, 0), (0, 0, 1), (1, 0, 0)))
        box = d.fmesh[14]
        self.assertEqual(box.edges()["x"].tolist(), [0, 1])
        self.assertEqual(box.edges()["e"].tolist(), [0, 0.5, 1, 20])
        # the lowest energy written out makes no bin
        e = self.deck("fmesh14:n imesh 1 jmesh 1 kmesh 1 emesh 0 1 20 eints 1 2 1\n").fmesh[14].edges()["e"]
        self.assertEqual(e.tolist(), [0, 0.5, 1, 20])
        self.assertEqual(box.edges()["T"].tolist(), [-1e36, 0, 10])
        self.assertEqual((box.factor, box.type, box.out, box.tr, box.comment), (1.0, "flux", None, None, ""))

    def test_keywords(self):
        m = self.deck("fmesh14:n imesh 1 jmesh 1 kmesh 1 out=ij factor 2.5 inc 1 infinite type source enorm yes "
                      "kclear 5 tally batch tr 2\ntr2 0 0 1\n").fmesh[14]
        self.assertEqual((m.out, m.factor, m.inc, m.type, m.enorm, m.kclear, m.tally, m.tr),
                         ("ij", 2.5, (1, None), "source", True, 5, "batch", 2))
        self.assertEqual(self.deck("fmesh14:n imesh 1 jmesh 1 kmesh 1 inc 3\n").fmesh[14].inc, (3, 3))

    def test_malformed(self):
        for data, words in (("fmesh14:n imesh 1 jmesh 1 kmesh 1 bogus 3", ["bogus"]),
                            ("fmesh14 imesh 1 jmesh 1 kmesh 1", ["particle"]),
                            ("fmesh15:n imesh 1 jmesh 1 kmesh 1", ["end in 4"]),
                            ("fmesh14:n imesh 1 2 iints 1 jmesh 1 kmesh 1", ["IINTS has 1 entries"]),
                            ("fmesh14:n imesh 2 1 jmesh 1 kmesh 1", ["must increase"]),
                            ("fmesh14:n origin 5 0 0 imesh 2 jmesh 1 kmesh 1", ["must increase"]),
                            ("fmesh14:n imesh 1 iints 0 jmesh 1 kmesh 1", ["1 or more"]),
                            ("fmesh14:n imesh 1 jmesh 1", ["KMESH missing"]),
                            ("fmesh14:n geom cyl imesh 1 jmesh 1 kmesh 0.5", ["must be 1"]),
                            ("fmesh14:n geom sph imesh 1 jmesh 1 kmesh 1", ["GEOM"]),
                            ("fmesh14:n imesh 1 jmesh 1 kmesh 1 vec 1 0 0", ["cylindrical"]),
                            ("fmesh14:n imesh 1 jmesh 1 kmesh 1 origin 0 0", ["3 numbers"]),
                            ("fmesh14:n imesh 1 jmesh 1 kmesh 1 tr 5", ["TR=5 names no TR card"]),
                            ("fmesh14:n imesh 1 jmesh 1 kmesh 1 imesh 2", ["given twice"]),
                            ("fmesh14:n imesh 1 jmesh 1 kmesh 1\nfmesh14:p imesh 1 jmesh 1 kmesh 1", ["twice"]),
                            ("fmesh:n imesh 1", ["not an FMESH card name"])):
            self.assert_format_error(data + "\n", *(words + ["line 7", "(card: "]))


# ---------------------------------------------------------------- mesh.read(input=)

def fields_same(a, b):
    from kuvo_splitters.meshtal.analysis import fields
    return fields.same(a, b)


def _read_all(path, **kwargs):
    return list(mesh.read(path, **kwargs))


def _forget_warnings():
    """Python 2 drops a warning it has shown once from a place before it
    looks at the filters, even under "always": forget those shown."""
    for module in list(sys.modules.values()):
        registry = getattr(module, "__warningregistry__", None)
        if isinstance(registry, dict):
            registry.clear()


@needs_numpy
@needs_pairs
class TestPlacedByTheDeck(DeckFiles, unittest.TestCase):
    def assert_placed(self, meshtal, deck_path):
        d = deck.read(deck_path)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            placed = _read_all(meshtal, input=deck_path)
        plain = _read_all(meshtal)
        self.assertEqual([t.number for t in placed], [t.number for t in plain])
        for p, f in zip(placed, plain):
            card = d.fmesh[p.number]
            exact = card.edges()
            for letter in exact:
                self.assertEqual(p.edges[letter].tolist(), exact[letter].tolist())      # to the bit
                decimals = 3 if letter == "t" else 2
                numpy.testing.assert_array_less(numpy.abs(p.edges[letter] - f.edges[letter]),
                                                0.5 * 10.0 ** -decimals + 1e-12)
            numpy.testing.assert_array_equal(p.result, f.result)
            self.assertEqual(p.extra["energy_weighted"], False)
            self.assertEqual(p.transform, d.transforms.get(card.tr))
            if p.geometry == "rzt":
                self.assertEqual(p.origin.tolist(), list(card.placed_origin))
                self.assertEqual(p.vec.tolist(), list(card.placed_vec))
        return placed

    def test_the_transforms_pair(self):
        placed = self.assert_placed(TRANSFORMS_FILE, TRANSFORMS_DECK)
        by = dict((t.number, t) for t in placed)
        self.assertAlmostEqual(numpy.linalg.det(by[2024].transform.rotation), -1.0)
        self.assertTrue(by[2124].transform.degrees)
        self.assertEqual(by[2224].transform.origin.tolist(), [1, 1, 1])

    def test_the_cylinders_pair(self):
        placed = self.assert_placed(CYL_FILE, CYL_DECK)
        self.assertEqual(placed[0].edges["r"][1], 50 / 3.0)          # the file prints 16.67
        self.assertTrue(all(t.transform is None for t in placed))
        # a Deck works as input= as well as a path, and values=False too
        d = deck.read(CYL_DECK)
        before = sys.getrefcount(d)
        again = _read_all(CYL_FILE, input=d, values=False)
        self.assertEqual(again[0].edges["r"][1], 50 / 3.0)
        self.assertIsNone(again[0].result)
        self.assertEqual(sys.getrefcount(d), before)      # the reader let go of the deck
        reader = mesh.read(CYL_FILE, input=d)
        self.assertGreater(sys.getrefcount(d), before)
        del reader
        self.assertEqual(sys.getrefcount(d), before)

    def test_a_deck_that_did_not_make_the_file_warns(self):
        with open(CYL_DECK) as f:
            text = f.read()
        cases = [("IMESH=50  IINTS=3", "IMESH=51  IINTS=3", "R boundary 1 is 17.0 from the card, 16.67 in the file"),
                 ("IMESH=50  IINTS=3", "IMESH=50  IINTS=4", "R: 5 boundaries from the card, 4 in the file"),
                 ("AXS=1 0 0 VEC=0 0 1", "AXS=1 0 0.01 VEC=0 0 1", "AXS is (1.0, 0.0, 0.01) from the card"),
                 ("GEOM=cyl ORIGIN=-50 -50 -50\n           AXS=1 0 0 VEC=0 0 1",
                  "GEOM=xyz ORIGIN=-50 -50 -50\n           $ no AXS", "the file's mesh is 'rzt'"),
                 ("ORIGIN=-50 -50 -50\n           AXS=1", "ORIGIN=-50.5 -50 -50\n           AXS=1",
                  "ORIGIN is (-50.5, -50.0, -50.0) from the card, (-50.0, -50.0, -50.0) in the file")]
        for old, new, words in cases:
            assert old in text
            wrong = self.write(text.replace(old, new, 1), "wrong.i")
            _forget_warnings()
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                placed = _read_all(CYL_FILE, input=wrong)
            messages = [str(w.message) for w in caught if issubclass(w.category, mesh.FormatWarning)]
            self.assertEqual(len(messages), 1, (new, messages))
            self.assertIn(words, messages[0])
            self.assertIn("tally 4", messages[0])
            self.assertIn("left as the file gives it", messages[0])
            self.assertEqual(placed[0].edges["r"][1], 16.67)
            self.assertEqual(placed[1].edges["r"][1], 50 / 3.0)   # the others fit
        # a tally the deck has no card for
        _forget_warnings()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            _read_all(CYL_FILE, input=TRANSFORMS_DECK)
        self.assertEqual(len([w for w in caught if "has no FMESH4 card" in str(w.message)]), 1)

    def test_printed_forms_of_axis_and_vec(self):
        # the file shows AXS and VEC normalized, VEC made perpendicular: each form fits
        d = self.deck("fmesh4:n geom cyl origin 1 2 3 axs 0 0 2 vec 1 0 1 imesh 1 jmesh 1\n")
        t = mesh.Tally(number=4, geometry="rzt", edges={"r": [0, 1], "z": [0, 1], "t": [0, 1]},
                       origin=[1, 2, 3], axis=[0, 0, 1], vec=[1, 0, 0])
        from kuvo_splitters.meshtal.deck import placement
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            p = placement.place_tally(t, d)
        self.assertEqual(p.axis.tolist(), [0, 0, 1])
        self.assertEqual(p.vec.tolist(), [1, 0, 0])

    def test_mcnp5_cylinder_without_vec(self):
        # an MCNP 5 file prints no VEC: the card's (or MCNP's default) is taken;
        # an axis along x without VEC (MCNP 5 had none) leaves theta = 0 to the frame
        from kuvo_splitters.meshtal.deck import placement
        d = self.deck("fmesh4:n geom cyl axs 0 1 0 imesh 1 jmesh 1\nfmesh14:n geom cyl axs 1 0 0 imesh 1 jmesh 1\n")
        for n, vec in ((4, [1, 0, 0]), (14, None)):
            t = mesh.Tally(number=n, geometry="rzt", edges={"r": [0, 1], "z": [0, 1], "t": [0, 1]},
                           origin=[0, 0, 0], axis=d.fmesh[n].placed_axis)
            p = placement.place_tally(t, d)
            self.assertEqual(None if p.vec is None else p.vec.tolist(), vec)
            self.assertIn("energy_weighted", p.extra)
        self.assert_format_error("fmesh4:n geom cyl axs 1 0 0 vec 2 0 0 imesh 1 jmesh 1\n", "parallel")

    def test_bad_input_argument(self):
        with self.assertRaises((IOError, OSError)):
            mesh.read(CYL_FILE, input=os.path.join(self.tempdir(), "none.i"))
        bad = self.write(HEAD + "fmesh4:n imesh 1\n", "bad.i")
        with self.assertRaises(mesh.FormatError):
            mesh.read(CYL_FILE, input=bad)
        # without input= nothing changes
        t = _read_all(CYL_FILE)[0]
        self.assertIsNone(t.transform)
        self.assertEqual(t.extra, {})


@needs_numpy
class TestTiltedCylinderPlaced(DeckFiles, unittest.TestCase):
    """A cylinder along (0, 1, 1) with VEC (1, 0, 1) (not normal to it), an
    unround origin, placed by a turning TR card; its file written as MCNP
    writes it (rounded), every voxel valued by its own index."""
    DATA = ("fmesh34:n geom=cyl origin 1.2345 -0.0678 3.21 axs 0 1 1 vec 1 0 1\n"
            "     imesh 1 3 iints 1 2 jmesh 4 jints 3 kmesh 0.25 1 kints 1 3 tr 5\n"
            "*tr5 10 0 0 90 0 90 180 90 90 90 90 0\n")

    def setUp(self):
        self.d = self.deck(self.DATA)
        m = self.d.fmesh[34]
        e = m.edges()
        shape = (1, 1, len(e["r"]) - 1, len(e["z"]) - 1, len(e["t"]) - 1)
        values = numpy.arange(numpy.prod(shape), dtype=float).reshape(shape) + 1
        exact = mesh.Tally(number=34, geometry="rzt", edges=dict(e, e=[0, 100]), origin=m.placed_origin,
                           axis=m.placed_axis, vec=m.placed_vec, result=values, error=values * 0, nps=1)
        self.path = os.path.join(self.tempdir(), "meshtal")
        analysis.write(self.path, [exact])

    def test_every_voxel_where_it_belongs(self):
        plain = _read_all(self.path)[0]
        self.assertEqual(plain.edges["r"][2], 2.0)
        self.assertEqual(plain.origin.tolist(), [1.23, -0.0678, 3.21])      # rounded by the file
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            t = _read_all(self.path, input=self.d.path)[0]
        self.assertEqual(t.origin.tolist(), [1.2345, -0.0678, 3.21])
        self.assertEqual(t.edges["z"].tolist(), [0, 4 / 3.0, 8 / 3.0, 4])
        # *TR5: x' = y, y' = -x, z' = z, moved by (10, 0, 0)
        numpy.testing.assert_allclose(t.transform.to_main([[1, 0, 0], [0, 1, 0]]), [[10, 1, 0], [9, 0, 0]],
                                      atol=1e-15)
        a = numpy.array([0, 1, 1]) / numpy.sqrt(2)
        u = numpy.array([1, -0.5, 0.5]) / numpy.sqrt(1.5)      # VEC made normal to AXS
        w = numpy.cross(a, u)
        origin = numpy.array([1.2345, -0.0678, 3.21])
        centres = [analysis.centers(t, c) for c in "rzt"]
        for i, r in enumerate(centres[0]):
            for j, z in enumerate(centres[1]):
                for k, theta in enumerate(centres[2]):
                    angle = 2 * numpy.pi * theta
                    local = origin + z * a + r * (numpy.cos(angle) * u + numpy.sin(angle) * w)
                    main = [10 - local[1], local[0], local[2]]
                    value = analysis.at(t, [main])[0][0]
                    self.assertEqual(value, t.result[0, 0, i, j, k], (i, j, k))
        # the VTK writer's frame of the placed cylinder
        o, a2, u2, w2 = frame.cylinder_frame(t, t.transform)
        numpy.testing.assert_allclose(o, [10 + 0.0678, 1.2345, 3.21], atol=1e-12)
        numpy.testing.assert_allclose(a2, [-a[1], a[0], a[2]], atol=1e-12)
        numpy.testing.assert_allclose(u2, [-u[1], u[0], u[2]], atol=1e-12)


# ---------------------------------------------------------------- downstream

def _box(**changes):
    kw = dict(number=14, geometry="xyz", edges={"x": [0, 1, 2], "y": [0, 1], "z": [0, 1], "e": [0, 20]},
              result=numpy.array([1.0, 2.0]).reshape(1, 1, 2, 1, 1), error=numpy.full((1, 1, 2, 1, 1), 0.1))
    kw.update(changes)
    return mesh.Tally(**kw)


@needs_numpy
class TestTransformDownstream(helpers.TempDirMixin, unittest.TestCase):
    def turned(self):
        # x' along y: a point of the mesh at x' = 1.5 is at (10, 11.5, 0) in the problem
        return Transform([10, 10, 0], [[0, -1, 0], [1, 0, 0], [0, 0, 1]])

    def test_at_and_line_in_the_problem_frame(self):
        t = _box(transform=self.turned())
        r, _ = analysis.at(t, [[10, 11.5, 0.5], [10, 10.5, 0.5], [1.5, 0.5, 0.5]])
        self.assertEqual(r[:2].tolist(), [2.0, 1.0])
        self.assertTrue(numpy.isnan(r[2]))
        r, _ = analysis.at(t, [[1.5, 0.5, 0.5]], transform=False)     # the mesh frame
        self.assertEqual(r.tolist(), [2.0])
        pts, r, _ = analysis.line(t, [10, 10.25, 0.5], [10, 11.75, 0.5], 3)
        self.assertEqual(r.tolist(), [1.0, 1.0, 2.0])      # 11.0 is on the boundary: the bin it closes
        self.assertEqual(t.at([[10, 11.5, 0.5]])[0].tolist(), [2.0])

    def test_write_vtk_takes_the_tallys_transform(self):
        d = self.tempdir()
        t = _box(transform=self.turned())
        own = export.write_vtk(t, os.path.join(d, "own"))
        given = export.write_vtk(_box(), os.path.join(d, "given"), transform=self.turned())
        none = export.write_vtk(t, os.path.join(d, "none"), transform=False)
        self.assertEqual([os.path.splitext(p)[1] for p in own + given + none], [".vts", ".vts", ".vtr"])
        self.assertEqual(helpers.read_bytes(own[0]), helpers.read_bytes(given[0]))

    def test_reflected_cylinder_frame(self):
        t = mesh.Tally(number=4, geometry="rzt", edges={"r": [0, 1], "z": [0, 1], "t": [0, 1]},
                       origin=[0, 0, 0], axis=[0, 0, 1], vec=[1, 0, 0])
        mirror = Transform([0, 0, 0], numpy.diag([1.0, -1.0, 1.0]))
        origin, a, u, w = frame.cylinder_frame(t, mirror)
        # theta = 1/4 turn lies along +y' in the mesh, which the mirror puts on -y
        self.assertEqual(w.tolist(), [0, -1, 0])
        r, z, theta = analysis.query.mesh_coordinates(t, mirror.to_local([[0, -1, 0.5]]))
        self.assertAlmostEqual(float(theta[0]), 0.25)

    def test_value_semantics(self):
        t = _box(transform=self.turned())
        self.assertEqual(t, pickle.loads(pickle.dumps(t, 2)))
        self.assertNotEqual(t, _box())
        self.assertEqual(analysis.scale(t, 2.0).transform, t.transform)
        with self.assertRaises(ValueError):
            analysis.add(t, _box())
        with self.assertRaises(TypeError):
            _box(transform="TR1 0 0 1")
        self.assertIn("transform", t._state())

    @unittest.skipIf(sys.version_info[0] < 3, "xarray for Python 3")
    def test_xarray_keeps_the_transform(self):
        try:
            import xarray  # noqa: F401
        except ImportError:
            self.skipTest("needs xarray")
        tr = self.turned()
        tr.number, tr.m = 5, -1
        t = _box(transform=tr)
        back = analysis.from_xarray(analysis.to_xarray(t))
        self.assertEqual(back, t)
        self.assertEqual((back.transform.number, back.transform.m), (5, -1))
        self.assertIsNone(analysis.from_xarray(analysis.to_xarray(_box())).transform)


# ---------------------------------------------------------------- fmesh_card

@needs_numpy
class TestFmeshCard(DeckFiles, unittest.TestCase):
    def round_trip(self, t):
        text = deck.fmesh_card(t)
        self.assertTrue(all(len(line) <= 80 for line in text.splitlines()), text)
        d = self.deck(text, name="back.i")
        card = d.fmesh[t.number]
        for letter, values in card.edges().items():
            self.assertEqual(values.tolist(), t.edges[letter].tolist(), (letter, text))
        return d, card

    def test_bounds_to_the_bit(self):
        odd = numpy.concatenate([deck.fine_bounds(-7.3, [0.1, 9.95], [7, 13]), [10.2, 11.0 / 3, 99.0][:1]])
        odd.sort()
        t = _box(edges={"x": odd, "y": deck.fine_bounds(0, [1], [10]), "z": [0.001, 1e-3 + 1e-10],
                        "e": [0, 1e-9, 1e-3, 20]},
                 result=numpy.zeros((3, 1, len(odd) - 1, 10, 1)), error=numpy.zeros((3, 1, len(odd) - 1, 10, 1)))
        d, card = self.round_trip(t)
        self.assertEqual(card.ints["j"], (10,))
        self.assertEqual(card.coarse["i"][:2], (0.1, 9.95))

    @needs_pairs
    def test_the_shared_pairs(self):
        for path, inp in ((TRANSFORMS_FILE, TRANSFORMS_DECK), (CYL_FILE, CYL_DECK)):
            for t in _read_all(path, input=inp):
                d, card = self.round_trip(t)
                original = deck.read(inp).fmesh[t.number]
                self.assertEqual(card.geometry, original.geometry)
                self.assertEqual(card.ints, original.ints)
                if t.transform is not None:
                    numpy.testing.assert_allclose(d.transforms[card.tr].rotation, t.transform.rotation, atol=1e-15)
                    numpy.testing.assert_array_equal(d.transforms[card.tr].origin, t.transform.origin)
                if t.geometry == "rzt":
                    self.assertEqual((card.origin, card.axis, card.vec),
                                     (original.origin, original.axis, original.vec))

    @unittest.skipUnless(helpers.corpus_dir(), "needs the corpus")
    def test_every_corpus_file_read_back_with_its_own_cards(self):
        # a deck made of fmesh_card of a file's tallies fits the file: no
        # warning, and every boundary the same bits as the file printed
        for path in helpers.corpus_files():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                plain = _read_all(path, values=False)
            inp = self.write(HEAD + "".join(deck.fmesh_card(t) for t in plain), "own.i")
            with warnings.catch_warnings():
                warnings.filterwarnings("error", category=mesh.FormatWarning, message=".*deck")
                warnings.filterwarnings("ignore", message=".*(passed over|VEC)")
                placed = _read_all(path, values=False, input=inp)
            for p, t in zip(placed, plain):
                self.assertTrue(fields_same(p.edges, t.edges), (path, t.number))

    def test_refused(self):
        t = mesh.Tally(number=4, geometry="rzt", edges={"r": [1, 2], "z": [0, 1], "t": [0, 1]})
        with self.assertRaises(ValueError):
            deck.fmesh_card(t)


# ---------------------------------------------------------------- commands

@needs_numpy
@needs_pairs
class TestCommandsWithInput(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="deck-cmd-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_main(self, main, argv):
        out, err = io.StringIO() if sys.version_info[0] > 2 else io.BytesIO(), io.StringIO() \
            if sys.version_info[0] > 2 else io.BytesIO()
        saved = sys.stdout, sys.stderr
        sys.stdout, sys.stderr = out, err
        try:
            status = main(argv)
        finally:
            sys.stdout, sys.stderr = saved
        return status, out.getvalue(), err.getvalue()

    def test_point_in_the_problem_frame(self):
        from kuvo_splitters.meshtal.analysis import commands
        # TR2 moves mesh 2224 by (1, 1, 1): (3.5, 3.5, 3.5) lies in it only when placed
        argv = [TRANSFORMS_FILE, "--tally", "2224", "3.5", "3.5", "3.5"]
        status, plain, _ = self.run_main(commands.point_main, argv)
        self.assertEqual((status, plain.splitlines()[1]), (0, "3.5,3.5,3.5,,"))
        status, placed, _ = self.run_main(commands.point_main, argv + ["--input", TRANSFORMS_DECK])
        want = analysis.at(_read_all(TRANSFORMS_FILE, tallies=2224)[0], [[2.5, 2.5, 2.5]])[0][0]
        self.assertEqual((status, placed.splitlines()[1]), (0, "3.5,3.5,3.5,%r,0.0" % want))

    def test_the_object_readers_tallies_are_placed_too(self):
        # where the compiled mesh reader is not built, the commands read
        # through the object reader: its tallies take the deck as well
        from kuvo_splitters.meshtal.export import source
        self.addCleanup(setattr, source, "mesh_module", source.mesh_module)
        source.mesh_module = lambda: None
        placed = list(source.read_tallies(CYL_FILE, [4], input=CYL_DECK))
        self.assertEqual(type(placed[0]).__name__, "RecordTally")
        self.assertEqual(placed[0].edges["r"][1], 50 / 3.0)
        self.assertEqual(placed[0].extra, {"energy_weighted": False})
        self.assertIsNone(placed[0].transform)

    def test_ww_in_the_problem_frame(self):
        from kuvo_splitters.meshtal import ww
        from kuvo_splitters.meshtal.ww import command
        # TR2 moves mesh 2224 (-3..3 on each axis) by (1, 1, 1): so do its windows
        out = os.path.join(self.dir, "wwinp")
        argv = [TRANSFORMS_FILE, "--tally", "2224", "-o", out]
        self.assertEqual(self.run_main(command.main_args, argv)[0], 0)
        self.assertEqual(ww.read(out).origin.tolist(), [-3, -3, -3])
        self.assertEqual(self.run_main(command.main_args, argv + ["--input", TRANSFORMS_DECK])[0], 0)
        placed = ww.read(out)
        self.assertEqual((placed.origin.tolist(), placed.edges["x"].tolist()), ([-2, -2, -2], [-2, 0, 2, 4]))
        self.assertEqual(placed.lower[1].max(), 1 / 3.0)          # the one voxel the source is in

    def test_vtk_csv_plot_and_merge(self):
        from kuvo_splitters.meshtal.export import commands
        from kuvo_splitters.meshtal.analysis import commands as acommands
        status, out, _ = self.run_main(commands.vtk_main, [TRANSFORMS_FILE, "-o", self.dir, "--input", TRANSFORMS_DECK])
        self.assertEqual(status, 0)
        # 2224 is only moved (a RectilinearGrid), the turned ones are StructuredGrids
        self.assertEqual(sorted(os.path.basename(p)[-8:] for p in out.split()),
                         ["2024.vts", "2124.vts", "2224.vtr", "2324.vts"])
        status, out, _ = self.run_main(commands.csv_main, [CYL_FILE, "--tally", "4", "-o", self.dir,
                                                           "--input", CYL_DECK])
        self.assertEqual(status, 0)
        with open(out.split()[0]) as f:
            self.assertIn("16.666666666666668", f.read())
        png = os.path.join(self.dir, "p.png")
        status, _, err = self.run_main(commands.plot_main, [CYL_FILE, "--tally", "4", "--input", CYL_DECK, "-o", png])
        self.assertIn(status, (0, 1))            # 1 where matplotlib is missing
        merged = os.path.join(self.dir, "m.meshtal")
        # a second run of the problem: the same tallies from other histories
        with open(CYL_FILE) as f:
            text = f.read()
        second = os.path.join(self.dir, "second.meshtal")
        with open(second, "w") as f:
            f.write(text.replace("tallies =             1.00", "tallies =             2.00", 1))
        status, _, err = self.run_main(acommands.merge_main, [CYL_FILE, second, "-o", merged,
                                                              "--input", TRANSFORMS_DECK])
        self.assertEqual(status, 0)
        self.assertIn("has no FMESH4 card", err)
        self.assertEqual(_read_all(merged)[0].edges["r"][1], 16.67)     # the values as read, not moved
        status, _, err = self.run_main(commands.vtk_main, [CYL_FILE, "-o", self.dir, "--input", "/nonexistent.i"])
        self.assertEqual(status, 2)
        self.assertIn("nonexistent.i", err)


if __name__ == "__main__":
    unittest.main()
