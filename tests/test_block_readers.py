# -*- coding: utf-8 -*-
"""The block readers called directly with a caller's own line source: an
open file, a StringIO and a list iterator. Each case checks the result (with
its types), or the exception and its message, and exactly which lines were
left in the source."""
from __future__ import print_function

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
from helpers import PY2, canon, error_of, float_error  # noqa: E402

if PY2:
    from StringIO import StringIO
else:
    from io import StringIO

m = helpers.module()

OK = "ok"


class BlockReaderCase(helpers.TempDirMixin, unittest.TestCase):

    def sources(self, lines):
        """The same lines as an open file, a StringIO and a list iterator."""
        path = self.write("".join(lines))
        f = open(path)
        self.addCleanup(f.close)
        yield "file", f
        yield "StringIO", StringIO("".join(lines) if PY2 else u"".join(lines))
        yield "list iterator", iter(lines)

    def outcome(self, func, lines, *args, **kwargs):
        """(result or error, lines left) of func(fi, *args), the same from every
        kind of line source."""
        seen = None
        for label, fi in self.sources(lines):
            try:
                got = (OK, canon(func(fi, *args, **kwargs)))
            except Exception as e:
                got = (type(e), str(e))
            got = (got, list(fi))
            if seen is None:
                seen = got
            else:
                self.assertEqual(got, seen, "%s gives another outcome than a file: %r %r" % (label, got, seen))
        return seen

    def check(self, func, lines, args, expected, rest, **kwargs):
        """expected: the result, or (exception type, message) for an error."""
        got, left = self.outcome(func, lines, *args, **kwargs)
        if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[0], type) \
                and issubclass(expected[0], BaseException):
            self.assertEqual(got, expected, "%r %r" % (lines, args))
        else:
            self.assertEqual(got, (OK, canon(expected)), "%r %r" % (lines, args))
        self.assertEqual(left, rest, "lines left after %r %r" % (lines, args))


STOP = (StopIteration, "")


class SkipEmptyLinesTest(BlockReaderCase):

    def test_cases(self):
        cases = [
            # (lines of fi, l1, tokens, lines left)
            (["x\n"], "a b\n", ["a", "b"], ["x\n"]),
            (["\n", "  \t\n", "one two three\n", "rest\n"], "\n", ["one", "two", "three"], ["rest\n"]),
            (["\n", "  \t\n", "one two three\n", "rest\n"], " \t\n", ["one", "two", "three"], ["rest\n"]),
            (["\n", "a\n", "b\n"], None, ["a"], ["b\n"]),
            ([], None, None, []),
            ([], " \t\n", None, []),
            (["\n", "   \n"], "\n", None, []),
            (["\x0c\n", "\x0b\n", "\t\n", "x\n"], "\x0c", ["x"], []),
            (["\n", "last x"], None, ["last", "x"], []),
            (["\ta\tb \x0c c\x0bd\n"], None, ["a", "b", "c", "d"], []),
        ]
        for lines, l1, tokens, rest in cases:
            self.check(m._skip_empty_lines, lines, (l1,), tokens, rest)

    def test_carriage_return_line_is_blank(self):
        fi = iter(["\r\n", "\r", "z\r\n"])
        self.assertEqual(m._skip_empty_lines(fi), ["z"])

    def test_current_line_with_tokens_leaves_fi_alone(self):
        self.assertEqual(m._skip_empty_lines(5, "a b"), ["a", "b"])

    def test_errors(self):
        self.assertEqual(error_of(m._skip_empty_lines, iter([]), 5), error_of(lambda: (5).split()))
        self.assertEqual(error_of(m._skip_empty_lines, 5), error_of(iter, 5))
        self.assertEqual(error_of(m._skip_empty_lines, 5, "\n"), error_of(iter, 5))


class ReadHeadTest(BlockReaderCase):

    P = "mcnp   version 6     ld=05/08/13  probid =  11/18/19 14:41:20 \n"
    T = "   title with leading blanks\n"

    def test_takes_three_lines_or_two_after_a_current_line(self):
        n = " Number of histories used for normalizing tallies =      250.00\n"
        self.check(m._read_head, [self.P, self.T, n, "fourth\n"], (), (self.P, self.T, 250), ["fourth\n"])
        self.check(m._read_head, [self.P, self.T, n, "fourth\n"], (None,), (self.P, self.T, 250), ["fourth\n"])
        self.check(m._read_head, [self.T, n, "fourth\n"], (self.P,), (self.P, self.T, 250), ["fourth\n"])
        self.check(m._read_head, ["\n", self.T, "x 7"], (), ("\n", self.T, 7), [])

    def test_nps_is_the_last_token_through_float_then_int(self):
        for token in ["2.9999", "500.00", "1.5E+02", "-2.5", "7", "1e20", "4.5e18", "inf", "nan", "abc", "1,000",
                      "1_0", "0x10"]:
            try:
                expected = int(float(token))
            except Exception as e:
                expected = (type(e), str(e))
            self.check(m._read_head, [self.T, "n = " + token + "\n", "more\n"], (self.P,), (self.P, self.T, expected)
                       if not isinstance(expected, tuple) else expected, ["more\n"])

    def test_blank_third_line(self):
        self.check(m._read_head, [self.T, "  \n", "more\n"], (self.P,), error_of(lambda: [][-1]), ["more\n"])

    def test_file_too_short(self):
        self.check(m._read_head, [self.P, self.T], (), STOP, [])
        self.check(m._read_head, [self.P], (), STOP, [])
        self.check(m._read_head, [], (), STOP, [])
        self.check(m._read_head, [self.T], (self.P,), STOP, [])

    def test_not_an_iterator(self):
        message = (TypeError, "list object is not an iterator")
        self.assertEqual(error_of(m._read_head, [self.P, self.T, "n 1\n"]), message)
        self.assertEqual(error_of(m._read_head, [self.T, "n 1\n"], self.P), message)
        self.assertEqual(error_of(m._read_head, (self.P, self.T, "n 1\n")), (TypeError, "tuple object is not an "
                                                                                          "iterator"))


class CallerPositionedFileTest(helpers.TempDirMixin, unittest.TestCase):
    """A file that the caller has already read from: the readers go on from
    where the caller stands, and the caller goes on after their lines."""

    def test_after_the_callers_own_lines(self):
        text = helpers.three_tallies()
        lines = text.splitlines(True)
        path = self.write(text)
        for take_first in (next, lambda f: f.readline()):
            with open(path) as f:
                first = take_first(f)
                self.assertEqual(m._read_head(f, first)[2], 100000)
                self.assertEqual(next(f), lines[3])
                for line in f:
                    if "Mesh Tally Number" in line:
                        break
                self.assertEqual(m._read_tally_head(f, line), (14, "neutron", ""))
                self.assertEqual(m._read_tally_bins(f, next(f), 6)["x"], (0.0, 1.0, 2.0))
                self.assertEqual(m._read_tally_vals(f, None), ("exyz", ((1e-3, 1e-4), (2e-3, 2e-4))))
                self.assertEqual(next(f), lines[lines.index(line) + 13])
                self.assertEqual(m._skip_empty_lines(f), ["photon", "mesh", "tally."])
                self.assertEqual(list(f), lines[lines.index(line) + 15:])


class GetVersionTest(unittest.TestCase):

    def test_versions(self):
        cases = [
            ("mcnp   version 6     ld=05/08/13  probid =  11/18/19 14:41:20 \n", 6),
            ("mcnp   version 5     ld=09282010  probid =  03/14/14 13:04:32 \n", 5),
            ("MCNP VERSION 5", 5), ("Version 6", 6), ("vErSiOn 5 x", 5), ("version  6", 0), ("version\t6", 0),
            ("mcnp6", 0), ("", 0), ("\n", 0), ("version 6 and version 5", 5), ("version 50", 5),
            ("version 6.1", 6), ("xversion 5y", 5), ("d1sune version 4", 0),
            ("mcnp   version 6.mpi ld=..", 6),
        ]
        for probid, version in cases:
            got = m._get_version(probid)
            self.assertEqual((got, type(got)), (version, int), probid)
        self.assertEqual(m._get_version(u"Version 6"), 6)

    def test_without_lower(self):
        self.assertEqual(error_of(m._get_version, 5), error_of(lambda: (5).lower()))
        self.assertEqual(error_of(m._get_version, None), error_of(lambda: None.lower()))


class ReadTallyHeadTest(BlockReaderCase):

    def test_number_after_blank_lines(self):
        lines = ["\n", "\n", " Mesh Tally Number        14\n", " neutron  mesh tally.\n", "\n", "next\n"]
        self.check(m._read_tally_head, lines, ("\n",), (14, "neutron", ""), ["next\n"])
        self.check(m._read_tally_head, lines, (None,), (14, "neutron", ""), ["next\n"])

    def test_current_line_is_the_number_line(self):
        lines = [" photon   mesh tally.\n", " my comment here\n", "x\n"]
        self.check(m._read_tally_head, lines, (" Mesh Tally Number 24\n",), (24, "photon", " my comment here"),
                   ["x\n"])

    def test_particle(self):
        cases = [(" neutron and more words\n", "neutron"), (" photon  mesh tally.\n", "photon"),
                 (" electron mesh tally.\n", "unknown"), (" photon neutron\n", "neutron"),
                 (" This is a neutron mesh tally.\n", "neutron"), (" Neutron\n", "unknown"),
                 (" neutrons\n", "unknown"), (" neutron.\n", "unknown"), ("\tphoton\x0c\n", "photon"),
                 ("\n", "unknown"), (" decay photon mesh tally.\n", "photon")]
        for line, particle in cases:
            self.check(m._read_tally_head, [line, "\n"], ("Tally 1",), (1, particle, ""), [])

    def test_comment_is_the_line_without_its_last_character(self):
        cases = [(["\n"], ""), ([" lead and  inner\n"], " lead and  inner"), (["abc"], "ab"),
                 (["\t tab\n", "more\n"], "\t tab")]
        for lines, comment in cases:
            self.check(m._read_tally_head, ["neutron\n"] + lines, ("Tally 2",), (2, "neutron", comment),
                       lines[1:])
        self.assertEqual(m._read_tally_head(iter(["neutron\r\n", "abc\r\n"]), "Tally 2\r\n"), (2, "neutron", "abc\r"))

    def test_tally_number_is_the_last_token_through_int(self):
        for token in ["14a", "-3", "+7", "0014", "1_4", "99999999999999999999", u"\u0663".encode("utf-8")
                      if PY2 else u"\u0663", "14.0", "x"]:
            try:
                expected = (int(token), "photon", "")
            except Exception as e:
                expected = (type(e), str(e))
            rest = ["photon\n", "\n"] if isinstance(expected[0], type) else []
            self.check(m._read_tally_head, ["photon\n", "\n"], ("Mesh Tally Number " + token + "\n",), expected,
                       rest)

    def test_no_line_with_tokens(self):
        none_last = error_of(lambda v: v[-1], None)
        self.check(m._read_tally_head, ["\n", " \n"], ("\n",), none_last, [])
        self.check(m._read_tally_head, [], (None,), none_last, [])

    def test_file_ends_in_the_header(self):
        self.check(m._read_tally_head, [], ("Tally 3\n",), STOP, [])
        self.check(m._read_tally_head, ["neutron\n"], ("Tally 3\n",), STOP, [])


HEADING = " Tally bin boundaries:\n"
X = "    X direction:     -3.00      0.00      3.00\n"
Y = "    Y direction:     -3.00      3.00\n"
Z = "    Z direction:     -3.00      0.00      3.00\n"
E3 = "    Energy bin boundaries: 0.00E+00 1.00E-01 2.00E-01\n"
E2 = "    Energy bin boundaries: 0.00E+00 1.00E+36\n"
CART = {"x": (-3.0, 0.0, 3.0), "y": (-3.0, 3.0), "z": (-3.0, 0.0, 3.0), "e": (0.0, 0.1, 0.2, "t")}
ORIGIN6 = ("               origin at  -5.00E+01 -4.00E+01 -3.00E+01 axis in   1.00E+00  0.00E+00  0.00E+00"
           " direction, VEC direction   0.00E+00  0.00E+00  1.00E+00\n")
ORIGIN5 = "  Cylinder origin at   1.00E+00  2.00E+00 -5.00E+01, axis in  0.000000E+00 0.000000E+00 1.000000E+00" \
          " direction\n"
R = "    R direction:      0.00     16.67     33.33\n"
ZC = "    Z direction:      0.00      5.00\n"
TH = "    Theta direction (revolutions):     0.000     0.500     1.000\n"
CYL = {"r": (0.0, 16.67, 33.33), "z": (0.0, 5.0), "t": (0.0, 0.5, 1.0), "e": (0.0, 1e36)}


def with_(base, **more):
    d = dict(base)
    d.update(more)
    return d


class ReadTallyBinsTest(BlockReaderCase):

    def test_cartesian(self):
        self.check(m._read_tally_bins, [X, Y, Z, E3, "\n"], (HEADING, 5), CART, ["\n"])
        self.check(m._read_tally_bins, ["\n", HEADING, X, Y, Z, E3, "\n"], ("\n", 6), CART, ["\n"])
        self.check(m._read_tally_bins, [HEADING, X, Y, Z, E3], (None, 0), CART, [])

    def test_energy_entry(self):
        cases = [(E2, (0.0, 1e36)), (E3, (0.0, 0.1, 0.2, "t")), ("    Energy bin boundaries:\n", ()),
                 ("    Energy bin boundaries: 5\n", (5.0,)),
                 ("    Energy bin boundaries: 1 2 3 4\n", (1.0, 2.0, 3.0, 4.0, "t"))]
        for line, e in cases:
            self.check(m._read_tally_bins, [X, Y, Z, line, "rest\n"], (HEADING, 5), with_(CART, e=e), ["rest\n"])
            self.check(m._read_tally_bins, [line, "rest\n"], (HEADING, 5), {"e": e}, ["rest\n"])

    def test_cylindrical_version_6(self):
        expected = with_(CYL, o=[-50.0, -40.0, -30.0], a=[1.0, 0.0, 0.0], d=[0.0, 0.0, 1.0])
        self.check(m._read_tally_bins, [ORIGIN6, R, ZC, TH, E2, "\n"], (HEADING, 6), expected, ["\n"])
        self.check(m._read_tally_bins, [ORIGIN6, R, ZC, TH, E2, "\n"], (HEADING, 6.0), expected, ["\n"])

    def test_cylindrical_version_5_replaces_commas(self):
        expected = with_(CYL, o=[1.0, 2.0, -50.0], a=[0.0, 0.0, 1.0])
        self.check(m._read_tally_bins, [ORIGIN5, R, ZC, TH, E2, "\n"], (HEADING, 5), expected, ["\n"])

    def test_version_5_origin_read_as_version_6(self):
        self.check(m._read_tally_bins, [ORIGIN5, R, ZC, TH, E2], (HEADING, 6), float_error("at"), [R, ZC, TH, E2])

    def test_origin_before_x(self):
        line = " origin at 1 2 3 X in 4 5 6 direction, VEC direction 7 8 9\n"
        expected = with_(CYL, o=[1.0, 2.0, 3.0], a=[4.0, 5.0, 6.0], d=[7.0, 8.0, 9.0])
        self.check(m._read_tally_bins, [line, R, ZC, TH, E2], (HEADING, 6), expected, [])

    def test_unknown_version_with_a_cylinder(self):
        self.check(m._read_tally_bins, [ORIGIN6, R, ZC, TH, E2], (HEADING, 0),
                   (ValueError, "Unknown mcnp version"), [R, ZC, TH, E2])
        self.check(m._read_tally_bins, [ORIGIN6, R, ZC, TH, E2], (HEADING, "6"),
                   (ValueError, "Unknown mcnp version"), [R, ZC, TH, E2])

    def test_blank_line_in_place_of_y(self):
        expected = {"x": (-3.0, 0.0, 3.0), "y": (), "z": (-3.0, 3.0), "e": (0.0, 3.0)}
        self.check(m._read_tally_bins, [X, "\n", Y, Z, E3, "rest\n"], (HEADING, 5), expected, [E3, "rest\n"])

    def test_boundaries_as_written(self):
        lines = ["  X direction: 3 2 1 -1\n", "  Y direction: 7\n", "  Z direction:\n", E2]
        expected = {"x": (3.0, 2.0, 1.0, -1.0), "y": (7.0,), "z": (), "e": (0.0, 1e36)}
        self.check(m._read_tally_bins, lines, (HEADING, 5), expected, [])

    def test_bad_number(self):
        self.check(m._read_tally_bins, ["  X direction: 1.0 abc\n", Y, Z, E2], (HEADING, 5), float_error("abc"),
                   [Y, Z, E2])
        self.check(m._read_tally_bins, [X, Y, Z, "  Energy bin boundaries: 1.0 2.0,\n"], (HEADING, 5),
                   float_error("2.0,"), [])

    def test_file_ends_in_the_block(self):
        self.check(m._read_tally_bins, [X, Y], (HEADING, 5), STOP, [])
        self.check(m._read_tally_bins, [ORIGIN6, R, ZC, TH], (HEADING, 6), STOP, [])
        self.check(m._read_tally_bins, ["\n", "  \n"], ("\n", 5), STOP, [])
        self.check(m._read_tally_bins, [], (HEADING, 5), STOP, [])


HEAD_E = "   Energy         X         Y         Z     Result     Rel Error\n"
HEAD_X = "        X         Y         Z     Result     Rel Error\n"
HEAD_C = "        R         Z         Th    Result     Rel Error     Volume    Rslt * Vol\n"
ROW_E = "  1.000E-01    -1.500     0.000    -1.500 6.93088E-07 9.67452E-02\n"
ROW_X = "     -2.500    -2.500    -2.500 3.83157E-03 3.99477E-02\n"
ROW_C = "      8.333     2.500     0.050 1.25000E-01 3.00000E-02 4.36332E+02 5.45415E+01\n"


class ReadTallyValsTest(BlockReaderCase):

    def test_axis_order_and_pairs(self):
        cases = [
            # (lines, l1, h, values, lines left)
            ([HEAD_E, ROW_E, ROW_E, "\n", "next\n"], "\n", "exyz", ((6.93088e-07, 9.67452e-02),) * 2, ["next\n"]),
            ([ROW_E, "\n"], HEAD_E, "exyz", ((6.93088e-07, 9.67452e-02),), []),
            (["\n", HEAD_X, ROW_X], None, "exyz", ((3.83157e-03, 3.99477e-02),), []),
            ([HEAD_C, ROW_C, "\n"], "\n", "erzt", ((0.125, 0.03),), []),
            (["Energy R Z Th Result Rel Error\n", "1 2 3 4 5 6\n", "\n"], None, "erzt", ((5.0, 6.0),), []),
            (["Energy X Y Z Result Rel Error\n", "Total 2 3 4 5 6\n", "\n"], None, "exyz", ((5.0, 6.0),), []),
            (["energy X Y Z Result Rel Error\n", "1 2 3 4 5 6\n", "\n"], None, "eexy", ((4.0, 5.0),), []),
            (["Bin X Y Z Result Rel Error\n", "1 2 3 4 5 6\n", "\n"], None, "ebxy", ((4.0, 5.0),), []),
            (["Energy X\n", "1 2 3 4 5 6\n", "\n"], None, "ex", ((5.0, 6.0),), []),
            (["A\n", "1 2 3 4 5 6\n", "\n"], None, "ea", ((4.0, 5.0),), []),
            ([HEAD_E, "\n", ROW_E], None, "exyz", (), [ROW_E]),
            ([HEAD_E, "1 2 3 4\n", "1 2 3 4 5\n", "a\n"], None, "exyz", ((), (5.0,), ()), []),
            ([HEAD_X, "1 2 3 4 5 junk more\n", "\t\n", "x\n"], None, "exyz", ((4.0, 5.0),), ["x\n"]),
        ]
        for lines, l1, h, values, rest in cases:
            self.check(m._read_tally_vals, lines, (l1,), (h, values), rest)

    def test_values_not_stored(self):
        lines = [HEAD_E, ROW_E, "garbage words here\n", "\n", "next\n"]
        for flag in (False, 0, [], "", None):
            self.check(m._read_tally_vals, lines, (None, flag), ("exyz", (None, None)), ["next\n"])
            self.check(m._read_tally_vals, lines, (None,), ("exyz", (None, None)), ["next\n"], storevalues=flag)
        for flag in (True, 1, "x", [0]):
            self.check(m._read_tally_vals, [HEAD_E, ROW_E], (None, flag), ("exyz", ((6.93088e-07, 9.67452e-02),)),
                       [])

    def test_store_flag_is_tested_for_every_row_and_once_more(self):
        class Flag(object):
            def __init__(self, answers):
                self.answers = list(answers)

            def __bool__(self):
                return self.answers.pop(0)
            __nonzero__ = __bool__
        lines = [HEAD_X, "1 2 3 4 5\n", "1 2 3 6 7\n", "1 2 3 8 9\n", "\n"]
        flag = Flag([True, False, True, True])
        self.assertEqual(m._read_tally_vals(iter(lines), None, flag), ("exyz", ((4.0, 5.0), (8.0, 9.0))))
        self.assertEqual(flag.answers, [])
        flag = Flag([True, True, True, False])
        self.assertEqual(m._read_tally_vals(iter(lines), None, flag), ("exyz", (None, None)))
        self.assertEqual(flag.answers, [])
        flag = Flag([])
        self.assertRaises(IndexError, m._read_tally_vals, iter(lines), None, flag)

    def test_unsupported_layout(self):
        header = " Energy bin: 0.00E+00 - 1.00E+36 MeV\n"
        cases = [
            (["\n", "\n", "text\n", "\n", "\n", "\n", "after\n"], ["after\n"]),
            (["\n", "\n", "x\n", "\n", "\n", "y\n", "\n", "\n", "\n", "z\n"], ["z\n"]),
            (["\n", "\n", "x\n", "\n"], []),
            ([], []),
        ]
        for lines, rest in cases:
            self.check(m._read_tally_vals, lines, (header,), (None, None), rest)
            self.check(m._read_tally_vals, [header] + lines, ("\n", False), (None, None), rest)

    def test_no_line_with_tokens(self):
        self.check(m._read_tally_vals, ["\n"], ("\n",), error_of(lambda: "-" in None), [])
        self.check(m._read_tally_vals, [], (None, False), error_of(lambda: "-" in None), [])

    def test_bad_value_keeps_the_rest(self):
        lines = [HEAD_X, ROW_X, "1 2 3 4 five\n", ROW_X, "\n"]
        self.check(m._read_tally_vals, lines, (None,), float_error("five"), [ROW_X, "\n"])
        self.check(m._read_tally_vals, lines, (None, False), ("exyz", (None, None)), [])

    def test_numbers_are_read_as_float_reads_them(self):
        tokens = ["1.5", "-1.5E-03", "1.5e+300", "1e500", "-1e500", "1e-400", "4.9e-324", "2.2250738585072011e-308",
                  "0.1234567890123456789", "1.00000000000000011102230246251565404236316680908203125",
                  "9007199254740993", "123456789012345678901234567890", "1e0001", "nan", "-nan", "NaN", "inf",
                  "-Infinity", "+inf", "infinit", "1_5", "0x10", "1.0d+02", ".5", "5.", "+.5e1", "1.5e",
                  "e5", "--1", "1.5E+02,", "-", "+", ".", "0.0", "-0.0", "00012", "1.0\x00",
                  u"\u0661\u0662".encode("utf-8") if PY2 else u"\u0661\u0662"]
        for token in tokens:
            for lines, expected in [(["1 2 3 %s 0.5\n" % token], lambda v: (v, 0.5)),
                                    (["1 2 3 0.5 %s\n" % token], lambda v: (0.5, v))]:
                try:
                    value = float(token)
                except Exception as e:
                    self.check(m._read_tally_vals, lines, (HEAD_X,), (type(e), str(e)), [])
                else:
                    self.check(m._read_tally_vals, lines, (HEAD_X,), ("exyz", (expected(value),)), [])


def hostile_lines(lines):
    """The lines as str subclasses whose split() returns a list it keeps and
    whose tokens empty that list whenever they are compared or converted
    (each token then lives only as long as the reader holds it)."""
    kept = []

    class Token(str):
        def __eq__(self, other):
            del kept[:]
            return str(self) == other

        def __ne__(self, other):
            return not self.__eq__(other)
        __hash__ = str.__hash__

        def __float__(self):
            del kept[:]
            return float(str(self))

        def __int__(self):
            del kept[:]
            return int(str(self))

    class Line(str):
        def split(self):
            kept[:] = [Token(t) for t in str.split(self)]
            return kept
    return [Line(line) for line in lines]


def as_plain(obj):
    """obj with every str subclass turned into str (the readers hand on the
    token objects split() gave)."""
    if isinstance(obj, str):
        return str.__str__(obj)
    if isinstance(obj, (tuple, list)):
        return type(obj)(as_plain(x) for x in obj)
    if isinstance(obj, dict):
        return dict((k, as_plain(v)) for k, v in obj.items())
    return obj


class HostileTokensTest(unittest.TestCase):
    """Python code run while a reader holds tokens (a token's __eq__, float()
    or int()) can free what the line's split() returned: the readers hold
    their own references and read such lines as the plain lines."""

    def test_tokens_outlive_the_list_split_returned(self):
        cases = [
            (m._skip_empty_lines, ["\n", " 1 2 3\n"], ()),
            (m._read_tally_head, [" Mesh Tally Number 14\n", " photon  mesh tally.\n", " c\n"], ()),
            (m._read_tally_bins, [HEADING, X, Y, Z, E3], (5,)),
            (m._read_tally_bins, [HEADING, ORIGIN6, R, ZC, TH, E2], (6,)),
            (m._read_tally_bins, [HEADING, ORIGIN5, R, ZC, TH, E2], (5,)),
            (m._read_tally_vals, [HEAD_E, ROW_E, ROW_E, "\n"], ()),
            (m._read_tally_vals, [" Energy - bin\n", "\n", "\n", "\n"], ()),
        ]
        for reader, lines, more in cases:
            plain = reader(iter(lines[1:]), lines[0], *more)
            got = reader(iter(hostile_lines(lines[1:])), hostile_lines(lines[:1])[0], *more)
            self.assertEqual(canon(as_plain(got)), canon(plain), (reader.__name__, lines))

    def test_arguments_outlive_a_keyword_dict_that_is_emptied(self):
        # Python 2.7 hands the caller's own dict for f(**d)
        arguments = {}

        class Version(int):
            def __eq__(self, other):
                arguments.clear()
                return int(self) == other

            def __ne__(self, other):
                return not self.__eq__(other)
            __hash__ = int.__hash__
        lines = [ORIGIN6, R, ZC, TH, E2]
        arguments.update(fi=iter(lines), l1=HEADING * 2, mcnp_ver=Version(6))
        expected = m._read_tally_bins(iter(lines), HEADING, 6)
        self.assertEqual(canon(m._read_tally_bins(**arguments)), canon(expected))


if __name__ == "__main__":
    unittest.main()
