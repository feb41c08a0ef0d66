"""The tally stream that read() returns: generator behaviour, the state
machine and what it hands each block reader, tally selection, the Timer
calls, every way a file can end, the file closed on every way out, and the
two line-source backends (the stream's own buffered reading of its file, and
reading through the file object once a block reader is rebound)."""
from __future__ import print_function

import gc
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import helpers  # noqa: E402
from helpers import (HEAD5, HEAD6, PY2, READER_NAMES, Reference, canon, canon_outcome, cart_tally,  # noqa: E402
                     cyl_tally_v5, cyl_tally_v6, drain, error_of, fds_on, float_error, meshtal,
                     rebound, three_tallies, unsupported_tally)

m = helpers.module()


def numbers(records):
    return [r[6][0] for r in records]


class StreamCase(helpers.TempDirMixin, unittest.TestCase):

    def outcome(self, path, **kwargs):
        """Records and ending of read(path), after which the file must be closed."""
        result = drain(m.read(path, **kwargs))
        self.assertEqual(fds_on(path), 0, "file left open")
        return result

    def assertSameAsReference(self, path, **kwargs):
        got = self.outcome(path, **kwargs)
        expected = helpers.reference_outcome(path, **kwargs)
        self.assertEqual(canon_outcome(got), canon_outcome(expected))
        return got


class GeneratorProtocolTest(StreamCase):

    def setUp(self):
        self.path = self.write(three_tallies())
        self.log = []
        self.timer = rebound(m, Timer=helpers.make_timer_class(self.log))
        self.timer.__enter__()
        self.addCleanup(self.timer.__exit__, None, None, None)

    def test_nothing_happens_before_the_first_advance(self):
        iterated = []

        class Tally(object):
            def __iter__(self):
                iterated.append(1)
                return iter([24])
        stream = m.read(self.path, tally=Tally())
        self.assertEqual(stream.__name__, "read")
        self.assertIs(iter(stream), stream)
        self.assertEqual((fds_on(self.path), self.log, iterated), (0, [], []))
        record = next(stream)
        self.assertEqual(record[6][0], 24)
        self.assertEqual((fds_on(self.path), len(iterated)), (1, 1))
        self.assertEqual(self.log[:2], [("new", (), {}), ("active", False)])
        stream.close()
        self.assertEqual(fds_on(self.path), 0)

    def test_missing_file_fails_at_the_first_advance(self):
        stream = m.read(os.path.join(self.tempdir(), "no-such-file"))
        self.assertRaises(IOError if PY2 else OSError, next, stream)
        self.assertEqual(self.log, [])
        self.assertRaises(StopIteration, next, stream)

    def test_iteration_then_stop_iteration_for_ever(self):
        stream = m.read(self.path)
        self.assertEqual(numbers(list(stream)), [14, 24, 34])
        self.assertEqual(fds_on(self.path), 0)
        for _ in range(3):
            self.assertRaises(StopIteration, next, stream)

    def test_send(self):
        def plain():
            yield 1
        stream = m.read(self.path)
        self.assertEqual(error_of(stream.send, "x"), error_of(plain().send, "x"))
        self.assertEqual(fds_on(self.path), 0)
        self.assertEqual(stream.send(None)[6][0], 14)
        self.assertEqual(stream.send("ignored")[6][0], 24)
        self.assertEqual(stream.send(123)[6][0], 34)
        self.assertRaises(StopIteration, stream.send, None)
        self.assertEqual(fds_on(self.path), 0)

    def test_throw_before_start(self):
        stream = m.read(self.path)
        error = KeyError("k")
        try:
            stream.throw(error)
        except KeyError as e:
            self.assertIs(e, error)
        else:
            self.fail("throw() raised nothing")
        self.assertEqual((fds_on(self.path), self.log), (0, []))
        self.assertRaises(StopIteration, next, stream)

    def test_throw_at_a_yield(self):
        stream = m.read(self.path)
        next(stream)
        self.assertEqual(fds_on(self.path), 1)
        error = KeyError("k")
        try:
            stream.throw(error)
        except KeyError as e:
            self.assertIs(e, error)
        else:
            self.fail("throw() raised nothing")
        self.assertEqual(fds_on(self.path), 0)
        self.assertRaises(StopIteration, next, stream)

    def test_close(self):
        stream = m.read(self.path)
        stream.close()
        self.assertEqual((fds_on(self.path), self.log), (0, []))
        self.assertRaises(StopIteration, next, stream)
        stream = m.read(self.path)
        next(stream)
        self.assertIsNone(stream.close())
        self.assertEqual(fds_on(self.path), 0)
        self.assertRaises(StopIteration, next, stream)
        stream.close()

    def test_dropping_the_last_reference_closes_the_file(self):
        stream = m.read(self.path)
        next(stream)
        self.assertEqual(fds_on(self.path), 1)
        del stream
        gc.collect()
        self.assertEqual(fds_on(self.path), 0)

    def test_leaving_a_loop_early(self):
        stream = m.read(self.path)
        for record in stream:
            break
        stream.close()
        self.assertEqual(fds_on(self.path), 0)

    def test_running_stream_cannot_be_reentered(self):
        original = m._read_tally_vals
        for reenter in (next, lambda g: g.send(None), lambda g: g.send(1), lambda g: g.close(),
                        lambda g: g.throw(KeyError("k"))):
            holder = []

            def reader(fi, l1, storevalues=True):
                reenter(holder[0])
                return original(fi, l1, storevalues=storevalues)
            with rebound(m, _read_tally_vals=reader):
                stream = m.read(self.path)
                holder.append(stream)
                self.assertEqual(error_of(next, stream), (ValueError, "generator already executing"))
            self.assertEqual(fds_on(self.path), 0)
            self.assertRaises(StopIteration, next, stream)

    def test_exception_from_a_reader_reaches_the_consumer_unchanged(self):
        error = LookupError("from the reader")
        original = m._read_tally_head
        calls = []

        def failing_second(fi, l1):
            calls.append(1)
            if len(calls) == 2:
                raise error
            return original(fi, l1)
        with rebound(m, _read_tally_head=failing_second):
            stream = m.read(self.path)
            first = next(stream)
            try:
                next(stream)
            except LookupError as e:
                self.assertIs(e, error)
            else:
                self.fail("no exception")
        self.assertEqual(first[6], (14, "neutron", ""))
        self.assertEqual(fds_on(self.path), 0)
        self.assertRaises(StopIteration, next, stream)

    def test_two_streams_at_once(self):
        a, b = m.read(self.path), m.read(self.path)
        got = []
        for _ in range(3):
            got.append((next(a)[6][0], next(b)[6][0]))
        self.assertEqual(got, [(14, 14), (24, 24), (34, 34)])
        self.assertEqual(fds_on(self.path), 2)
        self.assertRaises(StopIteration, next, a)
        self.assertRaises(StopIteration, next, b)
        self.assertEqual(fds_on(self.path), 0)


class RecordTest(StreamCase):

    def test_records_of_three_tallies(self):
        path = self.write(three_tallies())
        records = self.assertSameAsReference(path)[0]
        self.assertEqual(len(records), 3)
        first = records[0]
        self.assertEqual(type(first), tuple)
        self.assertEqual(len(first), 7)
        self.assertEqual(canon(first[0]), canon({"x": (0.0, 1.0, 2.0), "y": (0.0, 1.0), "z": (-1.0, 1.0),
                                                "e": (0.0, 1e36)}))
        self.assertEqual(canon(first[1]), canon(((1e-3, 1e-4), (2e-3, 2e-4))))
        self.assertEqual(first[2], "exyz")
        self.assertEqual(first[3], HEAD6.splitlines(True)[0])
        self.assertEqual(first[4], HEAD6.splitlines(True)[1])
        self.assertEqual((first[5], type(first[5])), (100000, int))
        self.assertEqual(records[1][6], (24, "photon", " photon flux in the box"))
        self.assertEqual(records[2][2], "exyz")
        self.assertEqual(records[2][0]["e"], (0.0, 1.0, 20.0, "t"))
        self.assertEqual(len(records[2][1]), 3)
        for later in records[1:]:
            for k in (3, 4, 5):
                self.assertIs(later[k], first[k])

    def test_cylindrical_meshes(self):
        for head, tally, ver in ((HEAD6, cyl_tally_v6(4), 6), (HEAD5, cyl_tally_v5(4), 5)):
            records = self.assertSameAsReference(self.write(meshtal(head, [tally, cart_tally(14)])))[0]
            self.assertEqual(numbers(records), [4, 14])
            self.assertEqual(records[0][2], "erzt")
            self.assertEqual(sorted(records[0][0]), sorted("oarzte" + ("d" if ver == 6 else "")))

    def test_cylinders_in_a_file_of_unknown_version(self):
        # without a version line (a dump's two-line run header, or a version
        # that is neither 5 nor 6) the origin line tells its own layout
        tallies = [cart_tally(14), cyl_tally_v6(4), cyl_tally_v5(5), cart_tally(24)]
        dump_head = "".join(HEAD6.splitlines(True)[1:])
        for head in (HEAD6.replace("version 6", "vers. 6"), dump_head):
            path = self.write(meshtal(head, tallies))
            records, error = self.assertSameAsReference(path) if head != dump_head else self.outcome(path)
            self.assertEqual((numbers(records), error), ([14, 4, 5, 24], None))
            self.assertEqual([sorted(r[0]) for r in records[1:3]], [sorted("oadrzte"), sorted("oarzte")])
            self.assertEqual(records[1][0]["d"], [0.0, 0.0, 1.0])
            self.assertEqual(records[2][0]["o"], [1.0, 2.0, -50.0])
        # an origin line of neither layout keeps the error
        odd = cyl_tally_v6(4).replace("VEC direction", "vec direction")
        path = self.write(meshtal(HEAD6.replace("version 6", "vers. 6"), [cart_tally(14), odd, cart_tally(24)]))
        records, error = self.assertSameAsReference(path)
        self.assertEqual((numbers(records), error), ([14], (ValueError, "Unknown mcnp version")))

    def test_unsupported_layout_is_passed_over(self):
        path = self.write(meshtal(HEAD6, [cart_tally(14), unsupported_tally(44), cart_tally(24)]))
        log = []
        with rebound(m, Timer=helpers.make_timer_class(log)):
            records, error = self.assertSameAsReference(path)
        self.assertEqual((numbers(records), error), ([14, 24], None))
        self.assertEqual(helpers.laps(log)[2:4], [(), ("Read tally 44 from %s" % path,)])

    def test_blank_first_line_shifts_the_header(self):
        # the title, now the third header line, must end in a number; the
        # histories line then opens the first tally, whose reading goes on
        # shifted by one line as well
        head = "\nmcnp   version 6     ld=05/08/13  probid =  11/18/19 14:41:20 \n title of run 42\n" \
               " Number of histories used for normalizing tallies =        100000\n"
        path = self.write(meshtal(head, [cart_tally(14), cart_tally(24)], after_head=" neutron mesh\n"))
        records, error = self.outcome(path)
        self.assertEqual(records[0][3:6], ("\n", head.splitlines(True)[1], 42))
        self.assertEqual(records[0][6][0], 100000)
        path = self.write("\n" + three_tallies())
        self.assertEqual(self.assertSameAsReference(path), ([], float_error("tallies")))

    def test_nps_as_float_then_int(self):
        for token, nps in (("7661196.00", 7661196), ("1.5E+02", 150), ("2.9999", 2), ("1", 1)):
            head = HEAD5.replace("7661196.00", token)
            records = self.assertSameAsReference(self.write(meshtal(head, [cart_tally(4)])))[0]
            self.assertEqual((records[0][5], type(records[0][5])), (nps, int))
        for token in ("inf", "nan", "many"):
            head = HEAD5.replace("7661196.00", token)
            self.assertEqual(self.assertSameAsReference(self.write(meshtal(head, [cart_tally(4)]))),
                             ([], error_of(lambda: int(float(token)))))

    def test_blank_lines_and_whitespace(self):
        tallies = [cart_tally(14), cart_tally(24)]
        text = meshtal(HEAD5, tallies).replace("    X direction:", "\tX\tdirection:\x0c")
        text = text.replace(" Result     Rel Error", "\x0bResult\tRel\x0cError")
        records = self.assertSameAsReference(self.write(text))[0]
        self.assertEqual(numbers(records), [14, 24])
        self.assertEqual(records[0][0]["x"], (0.0, 1.0, 2.0))


class SelectionTest(StreamCase):

    def setUp(self):
        self.path = self.write(three_tallies())

    def test_selection(self):
        class Unsettable(object):
            def __iter__(self):
                raise RuntimeError("not a set")
        cases = [(0, [14, 24, 34]), (0.0, [14, 24, 34]), (False, [14, 24, 34]), (24, [24]), (24.0, [24]),
                 (set([14, 34]), [14, 34]), (frozenset([34, 14]), [14, 34]), ([34, 14], [14, 34]),
                 ((14,), [14]), (iter([24]), [24]), (5, []), (None, []), (["24"], []), ([], []),
                 (True, []), (Unsettable(), [])]
        for tally, selected in cases:
            records, error = self.outcome(self.path, tally=tally)
            self.assertEqual((numbers(records), error), (selected, None), repr(tally))
        self.assertEqual(numbers(self.outcome(self.path)[0]), [14, 24, 34])
        self.assertEqual(numbers(list(m.read(self.path, False, True, 34))), [34])
        self.assertEqual(numbers(list(m.read(fname=self.path, tally=[24], readvalues=True, timing=False))), [24])

    def test_a_string_is_no_selection(self):
        # as the set of its characters (or bytes) a string would select
        # nothing, or other tallies, without a word
        for tally in ("14", u"14", b"14", bytearray(b"14"), "", "1"):
            error = error_of(m.read, self.path, tally=tally)
            self.assertEqual(error[0], TypeError, repr(tally))
            self.assertIn("not " + type(tally).__name__, error[1])
        self.assertEqual(fds_on(self.path), 0)

    def test_selection_is_tested_for_the_flag_and_again_for_the_record(self):
        compared = []

        class Tally(object):
            def __eq__(self, other):
                compared.append(other)
                return False

            def __ne__(self, other):
                return True

            __hash__ = object.__hash__

            def __iter__(self):
                return iter([24])
        self.assertEqual(numbers(list(m.read(self.path, tally=Tally()))), [24])
        self.assertEqual(compared, [0, 14, 0, 14, 0, 24, 0, 24, 0, 34, 0, 34])
        del compared[:]
        self.assertEqual(numbers(list(m.read(self.path, readvalues=False, tally=Tally()))), [24])
        self.assertEqual(compared, [0, 14, 0, 24, 0, 34])

    def test_storage_flag_given_to_the_value_reader(self):
        flags = []
        original = m._read_tally_vals

        def spy(*args, **kwargs):
            flags.append((len(args), sorted(kwargs)))
            flags.append(kwargs["storevalues"])
            return original(*args, **kwargs)
        off = []
        with rebound(m, _read_tally_vals=spy):
            list(m.read(self.path, tally=24))
            list(m.read(self.path, readvalues="yes", tally=set([14, 34])))
            records = list(m.read(self.path, readvalues=off))
        self.assertEqual(flags[0], (2, ["storevalues"]))
        self.assertEqual(flags[1::2], [False, True, False, True, False, True, off, off, off])
        for flag in flags[-5::2]:
            self.assertIs(flag, off)
        self.assertEqual([r[1] for r in records], [(None, None)] * 3)

    def test_values_not_read(self):
        full = list(m.read(self.path))
        bare = list(m.read(self.path, readvalues=False))
        self.assertEqual([r[1] for r in bare], [(None, None)] * 3)
        self.assertEqual([(r[0], r[2], r[3:]) for r in bare], [(r[0], r[2], r[3:]) for r in full])
        self.assertEqual(canon_outcome((bare, None)), canon_outcome(helpers.reference_outcome(
            self.path, readvalues=False)))


class TimerCallsTest(StreamCase):

    def run_with_timer(self, path, **kwargs):
        log = []
        with rebound(m, Timer=helpers.make_timer_class(log)):
            outcome = self.outcome(path, **kwargs)
        return outcome, log

    def test_two_laps_per_tally(self):
        path = self.write(three_tallies())
        for kwargs in ({}, {"timing": True}, {"tally": 24}, {"readvalues": False}):
            (records, error), log = self.run_with_timer(path, **kwargs)
            self.assertEqual(log[0], ("new", (), {}))
            self.assertEqual(log[1][0], "active")
            self.assertEqual(helpers.laps(log), [(), ("Read tally 14 from %s" % path,), (),
                                                 ("Read tally 24 from %s" % path,), (),
                                                 ("Read tally 34 from %s" % path,)])
            self.assertEqual([e for e in log if e[0] == "lap" and e[2]], [])
            self.assertEqual(len(log), 8)

    def test_active_is_the_timing_argument_itself(self):
        path = self.write(three_tallies())
        for timing in (False, True, "on", 0, None):
            _, log = self.run_with_timer(path, timing=timing)
            self.assertIs(log[1][1], timing)

    def test_no_lap_for_the_file_header(self):
        path = self.write(HEAD6)
        (records, error), log = self.run_with_timer(path)
        self.assertEqual((records, error, log), ([], None, [("new", (), {}), ("active", False)]))

    def test_failures_of_the_timer_close_the_file(self):
        path = self.write(three_tallies())
        error = ArithmeticError("timer")

        class RaisingTimer(object):
            def __init__(self):
                raise error

        class NoActive(object):
            __slots__ = ("lap",)

        class LapFails(object):
            def lap(self, msg=None):
                if msg is not None and "24" in msg:
                    raise error
        for timer, tallies, kind in ((RaisingTimer, [], ArithmeticError), (NoActive, [], AttributeError),
                                     (LapFails, [14], ArithmeticError)):
            with rebound(m, Timer=timer):
                records, got = self.outcome(path)
            self.assertEqual((numbers(records), got[0]), (tallies, kind))

    def test_timing_message_uses_str_format(self):
        # the message is "Read tally {} from {}".format(n, fname)
        path = self.write(three_tallies())
        _, log = self.run_with_timer(u"%s" % path)
        message = helpers.laps(log)[1][0]
        expected = "Read tally {} from {}".format(14, u"%s" % path)
        self.assertEqual((message, type(message)), (expected, type(expected)))


    def test_names_that_are_not_plain_strings(self):
        path = self.write(three_tallies(), u"t\u00e9st.meshtal")
        for name in (path, path.encode("utf-8")):
            log = []
            try:
                expected = canon_outcome(helpers.reference_outcome(name))
            except Exception as e:
                expected = ([], (type(e), str(e)))
            with rebound(m, Timer=helpers.make_timer_class(log)):
                got = canon_outcome(drain(m.read(name)))
            self.assertEqual(fds_on(path), 0)
            self.assertEqual(got, expected, repr(name))
            if not got[1]:
                self.assertEqual(helpers.laps(log)[1], ("Read tally {} from {}".format(14, name),))


class RefcountTest(StreamCase):

    def test_arguments_are_let_go(self):
        path = self.write(three_tallies())
        fname, tally, readvalues, timing = path + "", [14, 34], ["yes"], ["on"]
        counts = [sys.getrefcount(x) for x in (fname, tally, readvalues, timing)]
        quiet = rebound(m, Timer=helpers.NullTimer)
        quiet.__enter__()
        self.addCleanup(quiet.__exit__, None, None, None)
        list(m.read(fname, timing, readvalues, tally))
        stream = m.read(fname, timing, readvalues, tally)
        next(stream)
        del stream
        stream = m.read(fname, timing, readvalues, tally)
        del stream
        gc.collect()
        self.assertEqual([sys.getrefcount(x) for x in (fname, tally, readvalues, timing)], counts)

    def test_timer_and_records_are_let_go(self):
        import weakref
        path = self.write(three_tallies())
        made = []

        class Timer(object):
            def __init__(self):
                made.append(weakref.ref(self))

            def lap(self, msg=None):
                pass
        with rebound(m, Timer=Timer):
            records = list(m.read(path))
            stream = m.read(path)
            next(stream)
            del stream
        gc.collect()
        self.assertEqual([r() for r in made], [None, None])
        record = records[-1]
        del records
        gc.collect()
        # held by `record` (and the argument of getrefcount) only
        self.assertEqual(sys.getrefcount(record), 2)
        for part in (lambda r: r[0], lambda r: r[1], lambda r: r[1][0], lambda r: r[1][0][0],
                     lambda r: r[0]["x"], lambda r: r[0]["x"][0], lambda r: r[6]):
            self.assertEqual(sys.getrefcount(part(record)), 2)


class UnpackingTest(StreamCase):

    def test_reader_results_of_the_wrong_length(self):
        path = self.write(three_tallies())
        head, tally_head, vals = m._read_head, m._read_tally_head, m._read_tally_vals
        cases = [
            ("_read_head", lambda fi, l1: head(fi, l1) + ("x",), "too many values to unpack (expected 3)"),
            ("_read_head", lambda fi, l1: head(fi, l1)[:2], "need more than 2 values to unpack"),
            ("_read_head", lambda fi, l1: head(fi, l1)[:1], "need more than 1 value to unpack"),
            ("_read_head", lambda fi, l1: (), "need more than 0 values to unpack"),
            ("_read_tally_head", lambda fi, l1: tally_head(fi, l1) * 2, "too many values to unpack (expected 3)"),
            ("_read_tally_vals", lambda fi, l1, storevalues: vals(fi, l1, storevalues) + (1,),
             "too many values to unpack (expected 2)"),
            ("_read_tally_vals", lambda fi, l1, storevalues: [1], "need more than 1 value to unpack"),
            ("_read_tally_vals", lambda fi, l1, storevalues: "", "need more than 0 values to unpack"),
        ]
        for name, reader, message in cases:
            with rebound(m, **{name: reader}):
                self.assertEqual(self.outcome(path), ([], (ValueError, message)), name)

    def test_results_are_unpacked_as_iterables(self):
        path = self.write(three_tallies())
        head, tally_head, vals = m._read_head, m._read_tally_head, m._read_tally_vals
        with rebound(m, _read_head=lambda fi, l1: iter(list(head(fi, l1))),
                     _read_tally_head=lambda fi, l1: list(tally_head(fi, l1)),
                     _read_tally_vals=lambda fi, l1, storevalues: (x for x in vals(fi, l1, storevalues))):
            got = self.outcome(path)
            with rebound(m, _read_head=lambda fi, l1: None):
                records, error = self.outcome(path)
        self.assertEqual(canon_outcome(got), canon_outcome(helpers.reference_outcome(path)))
        self.assertEqual((records, error[0]), ([], TypeError))


class EndOfFileTest(StreamCase):
    """Every place where a file can end."""

    def test_endings(self):
        # The end of the file inside a tally (its header, its bins, or its
        # value block before the blank line that ends it, with rows missing
        # or the last one cut short) raises EOFError naming the tally, after
        # the tallies before it; blank lines after the last tally end quietly.
        t14, t24 = cart_tally(14), cart_tally(24, end="")
        lines24 = t24.splitlines(True)
        head_lines = HEAD6.splitlines(True)
        cut = EOFError
        cases = [
            ("empty file", "", [], None),
            ("first line only", head_lines[0], [], None),
            ("two header lines", "".join(head_lines[:2]), [], None),
            ("header only", HEAD6, [], None),
            ("header and one blank line", HEAD6 + "\n", [], None),
            ("header and blank lines", HEAD6 + "\n \n\t\n", [], None),
            ("after the tally number line", meshtal(HEAD6, [t14]) + lines24[0], [14],
             (cut, "tally 24 ends inside its header")),
            # the stream reads a tally header up to the line that ends it: the
            # comment line is missing, the header is whole (the documented
            # reading takes the comment line first)
            ("after the particle line", meshtal(HEAD6, [t14]) + "".join(lines24[:2]), [14],
             (cut, "tally 24 ends before the end of its bin boundaries"), False),
            ("after the comment line", meshtal(HEAD6, [t14]) + "".join(lines24[:3]), [14],
             (cut, "tally 24 ends before the end of its bin boundaries")),
            ("after the bin heading", meshtal(HEAD6, [t14]) + "".join(lines24[:4]), [14],
             (cut, "tally 24 ends before the end of its bin boundaries")),
            ("inside the bins", meshtal(HEAD6, [t14]) + "".join(lines24[:6]), [14],
             (cut, "tally 24 ends before the end of its bin boundaries")),
            ("after the energy line", meshtal(HEAD6, [t14]) + "".join(lines24[:8]), [14],
             (cut, "tally 24 ends after 0 of 2 rows")),
            ("blank after the bins", meshtal(HEAD6, [t14]) + "".join(lines24[:9]), [14],
             (cut, "tally 24 ends after 0 of 2 rows")),
            ("blank lines after the bins", meshtal(HEAD6, [t14]) + "".join(lines24[:9]) + "\n\n", [14],
             (cut, "tally 24 ends after 0 of 2 rows")),
            ("after the value header", meshtal(HEAD6, [t14]) + "".join(lines24[:10]), [14],
             (cut, "tally 24 ends after 0 of 2 rows")),
            ("inside the rows", meshtal(HEAD6, [t14]) + "".join(lines24[:-1]), [14],
             (cut, "tally 24 ends after 1 of 2 rows")),
            ("inside the last number", meshtal(HEAD6, [t14]) + t24[:-6], [14],
             (cut, "tally 24 ends inside row 2 of 2")),
            ("inside a row", meshtal(HEAD6, [t14]) + t24[:-8], [14], (cut, "tally 24 ends inside row 2 of 2")),
            ("right after the last row", meshtal(HEAD6, [t14, t24]), [14, 24], None),
            ("last row without newline", meshtal(HEAD6, [t14, t24]).rstrip("\n"), [14, 24], None),
            ("one blank line", meshtal(HEAD6, [t14, t24]) + "\n", [14, 24], None),
            ("two blank lines", meshtal(HEAD6, [t14, t24]) + "\n\n", [14, 24], None),
            ("three blank lines", meshtal(HEAD6, [t14, t24]) + "\n\n\n", [14, 24], None),
            ("blank and white space", meshtal(HEAD6, [t14, t24]) + "\n \t\n", [14, 24], None),
            ("rows missing, then a blank line", meshtal(HEAD6, [t14]) + "".join(lines24[:-1]) + "\n", [14, 24],
             None),
        ]
        for case in cases:
            label, text, tallies, error = case[:4]
            path = self.write(text)
            for kwargs in ({}, {"readvalues": False}, {"tally": 14}):
                records, got = (self.assertSameAsReference if case[4:] != (False,) else self.outcome)(path, **kwargs)
                expected = [n for n in tallies if kwargs.get("tally", n) == n]
                self.assertEqual((numbers(records), got), (expected, error), (label, kwargs))
            # the same through a rebound reader (the file object serves the lines)
            with rebound(m, _read_head=helpers.passthrough(m._read_head)):
                self.assertEqual(self.outcome(path)[1], error, label)

    def test_only_blank_lines_where_the_bins_begin(self):
        tally = cart_tally(24).splitlines(True)
        path = self.write(meshtal(HEAD6, [cart_tally(14)]) + "".join(tally[:3]) + "\n\n  \n")
        records, error = self.assertSameAsReference(path)
        self.assertEqual((numbers(records), error), ([14], (EOFError, "tally 24 ends before the end of its bin boundaries")))

    def test_tally_appended_while_the_stream_is_suspended(self):
        # a file still being written: each request at the end of the file
        # reads again, as the interpreter's own file iteration does
        for kwargs in ({}, {"readvalues": False}):
            path = self.write(meshtal(HEAD6, [cart_tally(14)]))
            stream = m.read(path, **kwargs)
            got = [next(stream)]
            for tally in (cart_tally(24), cart_tally(34, e=(0.0, 1.0, 20.0))):
                with open(path, "a") as f:
                    f.write(tally)
                got.append(next(stream))
            self.assertRaises(StopIteration, next, stream)
            expected = helpers.reference_outcome(path, **kwargs)
            self.assertEqual(canon_outcome((got, None)), canon_outcome(expected), kwargs)

    def test_bad_value_ends_the_stream(self):
        text = three_tallies().replace("1.10000E-02", "1.1000OE-02")
        path = self.write(text)
        records, error = self.assertSameAsReference(path)
        self.assertEqual((numbers(records), error), ([14], float_error("1.1000OE-02")))


class LineAccountingTest(StreamCase):
    """The stream and the block readers share one position in the file: each
    rebound reader gets the file standing right after the last line taken,
    and takes exactly the lines of its block."""

    def fixtures(self):
        texts = [three_tallies(), three_tallies(end="\n\n"),
                 meshtal(HEAD6, [cart_tally(14), unsupported_tally(44), cyl_tally_v6(4, comment=" cyl")]),
                 meshtal(HEAD5, [cyl_tally_v5(4), cart_tally(14, end="")]),
                 three_tallies().replace("\n", "\r\n")]
        return [self.write(t) for t in texts]

    def events(self, path, names, **kwargs):
        got, expected = [], []
        originals = dict((n, getattr(m, n)) for n in names)
        with rebound(m, **dict((n, helpers.recording(n, originals[n], got)) for n in names)):
            outcome = self.outcome(path, **kwargs)
        ref = Reference()
        for n in names:
            setattr(ref, n, helpers.recording(n, getattr(ref, n), expected))
        ref_outcome = drain(ref.read(path, **kwargs))
        self.assertEqual(canon_outcome(outcome), canon_outcome(ref_outcome))
        return got, expected

    def test_each_rebound_reader_takes_its_lines(self):
        for path in self.fixtures():
            for names in [(n,) for n in READER_NAMES] + [READER_NAMES]:
                got, expected = self.events(path, names)
                self.assertEqual(got, expected, "%s %s" % (names, path))
                self.assertTrue(got)

    def test_every_line_is_taken_once_in_order(self):
        names = ("_read_head", "_read_tally_head", "_read_tally_bins", "_read_tally_vals")
        for path in self.fixtures():
            got, _ = self.events(path, names, tally=14)
            taken = []
            for name, l1, lines in got:
                taken.extend([l1] + lines)
            with open(path) as f:
                self.assertEqual(taken, list(f))

    def test_arguments_of_the_calls(self):
        path = self.write(three_tallies())
        calls = []

        def spy(name):
            original = getattr(m, name)

            def wrapper(*args, **kwargs):
                calls.append((name, args, kwargs))
                return original(*args, **kwargs)
            return wrapper
        names = READER_NAMES[:1] + READER_NAMES[2:] + ("_get_version",)
        with rebound(m, **dict((n, spy(n)) for n in names)):
            records = list(m.read(path))
        self.assertEqual([c[0] for c in calls[:6]], ["_read_head", "_get_version", "_read_tally_head",
                                                      "_read_tally_bins", "_read_tally_vals", "_read_tally_head"])
        f = calls[0][1][0]
        self.assertEqual(f.name, path)
        self.assertTrue(f.closed)
        for name, args, kwargs in calls:
            if name == "_get_version":
                self.assertEqual(len(args), 1)
                self.assertIs(args[0], records[0][3])
                self.assertEqual(kwargs, {})
                continue
            self.assertIs(args[0], f)
            self.assertEqual(len(args), {"_read_head": 2, "_read_tally_head": 2, "_read_tally_bins": 3,
                                         "_read_tally_vals": 2}[name])
            self.assertEqual(sorted(kwargs), ["storevalues"] if name == "_read_tally_vals" else [])
            if name == "_read_tally_bins":
                self.assertEqual((args[2], type(args[2])), (6, int))
        self.assertEqual(calls[0][1][1], HEAD6.splitlines(True)[0])


def long_line(n):
    return " ".join("%d.5" % (i % 97) for i in range(n))


class BackendTest(StreamCase):
    """The same files read by the stream's own reading of its file and, with
    a block reader rebound to a thin wrapper, through the file object."""

    def both_ways(self, path, **kwargs):
        expected = canon_outcome(helpers.reference_outcome(path, **kwargs))
        self.assertEqual(canon_outcome(self.outcome(path, **kwargs)), expected, "own reading of %s" % path)
        # Line numbers count the lines the module itself took: those a
        # rebound reader takes through the file are not seen.
        def lineless(outcome):
            records, error = outcome
            if error is not None:
                error = (error[0], re.sub(r'", line \d+:', '":', error[1]))
            return records, error
        # A rebound _read_tally_vals reads the rows itself: they are not checked.
        unchecked = {"_read_tally_vals": canon_outcome(helpers.reference_outcome(path, checks=False, **kwargs)),
                     "_skip_empty_lines": canon_outcome(helpers.reference_outcome(path, checks="rows", **kwargs))}
        for name in READER_NAMES:
            with rebound(m, **{name: helpers.passthrough(getattr(m, name))}):
                self.assertEqual(lineless(canon_outcome(self.outcome(path, **kwargs))),
                                 lineless(unchecked.get(name, expected)),
                                 "through the file, %s rebound" % name)
        return expected

    def test_same_records_both_ways(self):
        big = long_line(250000)
        self.assertGreater(len(big), 1 << 20)
        base = three_tallies()
        texts = {
            "plain": base,
            "crlf": base.replace("\n", "\r\n"),
            "no final newline": base.rstrip("\n"),
            "crlf no final newline": base.rstrip("\n").replace("\n", "\r\n"),
            "tabs and form feeds": base.replace("      ", "\t").replace("    ", "\x0c  \x0b").replace("  ", " \t"),
            "long comment": base.replace(" photon flux in the box", big),
            "long row": base.replace("1.10000E-03\n", "1.10000E-03 " + big + "\n"),
            "long last row": base.rstrip("\n") + " " + big,
            "lone carriage returns": base.replace("2.10000E-03\n", "2.10000E-03\r 7 8\n"),
            # text right after the carriage return: a reader that took the byte
            # after it as part of the line end would lose the "1"
            "lone carriage return before text": base.replace("2.10000E-03\n", "2.10000E-03\r1 2 3 4 5\n"),
            "nul bytes": base.replace(" photon flux in the box", " photon\x00flux\x00").replace(
                "1.10000E-03\n", "1.10000E-03 \x00 x\n"),
            "nul in a number": base.replace("1.10000E-03\n", "1.10000E-03\x00\n"),
            "unsupported and cylinders": meshtal(HEAD6, [cart_tally(14), unsupported_tally(44),
                                                         cyl_tally_v6(4, comment=" cyl")]),
            "version 5 cylinder": meshtal(HEAD5, [cyl_tally_v5(4), cart_tally(14, end="\n\n")]),
            "two blank lines at the end": base + "\n",
            "cut in the bins": base[:base.rindex("Z direction")],
            "other white space": base.replace("1.10000E-03\n", u"1.10000E-03\u2003x\n").replace(
                "   1.10000E-02", u"\x1c\u00a01.10000E-02").replace(" photon flux", u" photon\x85flux"),
        }
        for label in sorted(texts):
            path = self.write(texts[label])
            for kwargs in ({}, {"readvalues": False}, {"tally": 14}):
                records, error = self.both_ways(path, **kwargs)
                self.assertTrue(records or error, label)

    def test_numbers_in_rows_both_ways(self):
        for token in ("1.5", "1e500", "nan", "-inf", "1_5", "0x10", "1.0d+02", "4.9e-324",
                      "2.2250738585072011e-308", "0.1234567890123456789", "9007199254740993", "1e", "+.5"):
            text = three_tallies().replace("1.10000E-02", token)
            self.both_ways(self.write(text))


if __name__ == "__main__":
    unittest.main()
