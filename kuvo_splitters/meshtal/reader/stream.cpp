// The tally stream: the generator that read() returns.
//
// A meshtal file is a run header followed by mesh tallies, each made of a
// tally header, a bin block and a value block:
//
//   mcnp   version 5  ld=...  probid = ...      run header (3 lines)
//    title
//    Number of histories used for normalizing tallies =  7661196.00
//
//    Mesh Tally Number         4                tally header
//    This is a neutron mesh tally.
//
//    Tally bin boundaries:                      bin block
//       ...
//    Energy  X  Y  Z  Result  Rel Error         value block
//       ...
//                                               (blank line ends the block)
//
// The stream takes one line in its own loop per state and hands it, as the
// current line, to the block reader of that state, which takes the rest of
// its block from the same source:
//   kHead    the first line of the file        -> _read_head, _get_version
//   kBegin   the line after a value block      -> _read_tally_head
//   kBins    the line after a tally header     -> _read_tally_bins
//   kVals    the line after a bin block        -> _read_tally_vals, then a record
// The readers are looked up by name at each call: the module's own run as
// native cores on the stream's line source, anything else receives the file.
#include <Python.h>

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../frame/compat.h"
#include "../frame/handle.h"
#include "../frame/bodies.h"
#include "../frame/services.h"
#include "readers.h"
#include "row_checks.h"

namespace meshtal {

namespace {

enum class State { kHead, kBegin, kBins, kVals };
enum class Phase { kCreated, kSuspended, kFinished };

struct StreamState {
    Ref fname, timing, readvalues, tally;
    Ref tallies;
    Ref exit;  // the file's __exit__, looked up before __enter__
    Ref f;     // what __enter__ returned: the line source
    Ref timer;
    Ref probid, tit, nps, mcnp_ver;
    Ref n, p, c, bins;
    std::vector<std::string> derived;  // numbers of the tallies in derived-code layouts passed over
    std::unique_ptr<LineSource> src;
    Ref loop;  // the iterator of the stream's own `for l in f`
    State where = State::kHead;
};

struct Stream {
    PyObject_HEAD
    StreamState* st;
    Phase phase;
    bool running;
    PyObject* weakrefs;
};

extern PyTypeObject StreamType;

// Unpacks `result` into exactly n items, with the messages of the format.
int unpack(PyObject* result, Py_ssize_t n, Ref* out) {
    if (PyTuple_CheckExact(result) && PyTuple_GET_SIZE(result) == n) {
        for (Py_ssize_t k = 0; k < n; ++k) out[k] = Ref::borrow(PyTuple_GET_ITEM(result, k));
        return 0;
    }
    Ref it(PyObject_GetIter(result));
    if (!it) return -1;
    for (Py_ssize_t k = 0; k < n; ++k) {
        out[k].reset(PyIter_Next(it.get()));
        if (!out[k]) {
            if (PyErr_Occurred()) return -1;
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", k, k == 1 ? "" : "s");
            return -1;
        }
    }
    Ref extra(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// The selection test: tally == 0, or tally == n, or n in tallies.
int selected(StreamState* st, PyObject* n) {
    int r = py_equal(st->tally.get(), names.int0);
    if (r != 0) return r;
    r = py_equal(st->tally.get(), n);
    if (r != 0) return r;
    return PySet_Contains(st->tallies.get(), n);
}

// Calls the block reader found under `name`: its native core when it is the
// module's own function, else the object itself with the file and the line.
template <typename Core>
PyObject* call_reader(StreamState* st, PyObject* name, FunctionId id, const Line& line, Core core,
                      PyObject* extra_arg = nullptr, PyObject* extra_kw = nullptr) {
    Ref fn(lookup_global(name));
    if (!fn) return nullptr;
    if (is_own_function(fn.get(), id)) return core(*st->src, &line);
    Ref l(line.object());
    if (!l) return nullptr;
    PyObject* f = st->src->handoff();
    if (!f) return nullptr;
    if (extra_kw) {
        Ref args(PyTuple_Pack(2, f, l.get()));
        Ref kwargs(PyDict_New());
        if (!args || !kwargs || PyDict_SetItem(kwargs.get(), extra_kw, extra_arg) < 0) return nullptr;
        return PyObject_Call(fn.get(), args.get(), kwargs.get());
    }
    if (extra_arg) return PyObject_CallFunctionObjArgs(fn.get(), f, l.get(), extra_arg, nullptr);
    return PyObject_CallFunctionObjArgs(fn.get(), f, l.get(), nullptr);
}

// The number of value rows the bins announce: the product of the bin
// counts of the axes present (0 when the bins are not the usual dict).
std::size_t cells_of(PyObject* bins) {
    if (!PyDict_CheckExact(bins)) return 0;
    std::size_t cells = 1;
    bool any = false;
    for (const char* key : {"x", "y", "z", "r", "t", "T", "e"}) {
        PyObject* axis = PyDict_GetItemString(bins, key);  // borrowed
        if (!axis || !PyTuple_CheckExact(axis)) continue;
        Py_ssize_t n = PyTuple_GET_SIZE(axis) - 1;
        if (n <= 0) return 0;
        if (cells > (std::size_t(1) << 40) / static_cast<std::size_t>(n)) return 0;
        cells *= static_cast<std::size_t>(n);
        any = true;
    }
    return any ? cells : 0;
}

// ---- a file that ends inside a tally
//
// The end of the file inside a tally (its header, its bin block, or its
// value block before the blank line that ends it, with fewer rows than the
// bins announce or the last row cut short) raises EOFError naming the tally
// and what is missing, after every complete tally before it was yielded.
// Only blank lines after the last tally end the stream as the end of the
// file does.

// Raises EOFError with `text` formatted by str.format with the arguments.
void raise_cut(const char* text, PyObject* a, PyObject* b = nullptr, PyObject* c = nullptr) {
    Ref format(compat::str_from(text));
    if (!format) return;
    Ref message(PyObject_CallMethodObjArgs(format.get(), names.format, a, b, c, nullptr));
    if (message) PyErr_SetObject(PyExc_EOFError, message.get());
}

// A line without tokens.
int is_blank_line(const Line& line) {
    Tokens tokens;
    if (tokens.split(line) < 0) return -1;
    return tokens.empty() ? 1 : 0;
}

// A rebound block reader failed with TypeError on a blank current line at
// the end of the file: what the documented readers do when only blank lines
// are left (they find no line with tokens). 1 then (the error cleared), 0
// when not (the error stands), -1 with another error.
int failed_on_blank_tail(StreamState* st, bool blank) {
    if (!blank || !PyErr_ExceptionMatches(PyExc_TypeError)) return 0;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref t(type), v(value), b(tb);
    Line ahead;
    int r = st->src->peek(0, ahead);
    if (r < 0) return -1;
    if (r > 0) {
        PyErr_Restore(t.release(), v.release(), b.release());
        return 0;
    }
    return 1;
}

// A block reader failed: when with StopIteration because the file ended,
// that becomes EOFError (format `text` with the tally number; `unknown`
// without one). Returns with the exception to raise set.
void end_of_file_inside(StreamState* st, PyObject* number, const char* text, const char* unknown) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref t(type), v(value), b(tb);
    Line ahead;
    int r = st->src->peek(0, ahead);
    if (r > 0) PyErr_Restore(t.release(), v.release(), b.release());  // not the end of the file: as it came
    if (r != 0) return;
    if (number)
        raise_cut(text, number);
    else
        PyErr_SetString(PyExc_EOFError, unknown);
}

// The rows the bins announce, as an int (null when unknown).
PyObject* announced(std::size_t cells) { return cells ? PyLong_FromSize_t(cells) : nullptr; }

// The value block ended with the file: EOFError when rows are missing or
// the last one is cut inside (row_checks.h). 0, or -1 with the exception set.
int check_value_rows(StreamState* st, std::size_t cells, const ValueBlockEnding& ending) {
    const RowsSeen& rows = ending.rows;
    Ref total(announced(cells));
    Ref count(PyLong_FromSize_t(rows.count));
    if (!count) return -1;
    if (last_row_cut(rows, ending.columns, ending.first)) {
        if (total)
            raise_cut("tally {} ends inside row {} of {}", st->n.get(), count.get(), total.get());
        else
            raise_cut("tally {} ends inside row {}", st->n.get(), count.get());
        return -1;
    }
    if (total && rows.count < cells) {
        raise_cut("tally {} ends after {} of {} rows", st->n.get(), count.get(), total.get());
        return -1;
    }
    return 0;
}

// The text of a tally number (its str()), or "?".
std::string number_text(PyObject* n) {
    Ref text(n ? PyObject_Str(n) : nullptr);
    const char* chars = text ? compat::str_utf8(text.get()) : nullptr;
    if (!chars) {
        PyErr_Clear();
        return "?";
    }
    return chars;
}

// ValueError for a damaged value block: "<file>", line <n>: tally <t> ...
// (line 0: "<file>": tally <t> ...).
void raise_format(StreamState* st, long long line, const std::string& what) {
    std::string message = "\"" + file_name_text(st->fname.get()) + "\"" + (line ? ", line " + std::to_string(line) : "") +
                          ": tally " + number_text(st->n.get()) + what;
    PyErr_SetString(PyExc_ValueError, message.c_str());
}

// A value block read whole or cut by the end of the file: more rows than
// the bins announce, a row out of its place or with a field too many or
// too few raise ValueError; a cut, EOFError. 0, or -1 with the exception set.
int check_value_block(StreamState* st, std::size_t cells, const ValueBlockEnding& ending) {
    if (cells && ending.rows.count > cells) {
        raise_format(st, 0,
                     " holds " + std::to_string(ending.rows.count) + " value rows where its bins announce " +
                         std::to_string(cells));
        return -1;
    }
    const bool problem = !ending.problem.empty();
    if (problem && !ending.problem_unterminated) {
        raise_format(st, ending.problem_line, ": " + ending.problem);
        return -1;
    }
    if (ending.by_end_of_file && check_value_rows(st, cells, ending) < 0) return -1;
    if (problem) {
        raise_format(st, ending.problem_line, ": " + ending.problem);
        return -1;
    }
    return 0;
}

// At the end of the file: one FormatWarning naming the tallies in layouts
// of MCNP-derived codes that were passed over. 0, or -1 when the warning
// became an exception.
int warn_derived(StreamState* st) {
    if (st->derived.empty()) return 0;
    std::string list;
    for (const std::string& n : st->derived) list += (list.empty() ? "" : ", ") + n;
    const bool one = st->derived.size() == 1;
    st->derived.clear();
    return warn_file(st->fname.get(), (one ? "tally " : "tallies ") + list +
                                          (one ? " (derived-code layout) passed over; mesh.read reads it"
                                               : " (derived-code layouts) passed over; mesh.read reads them"));
}

// No value row at all: the file ended where the value block should begin.
PyObject* no_value_rows(StreamState* st) {
    std::size_t cells = cells_of(st->bins.get());
    Ref total(announced(cells));
    Ref zero(PyLong_FromLong(0));
    if (total && zero)
        raise_cut("tally {} ends after {} of {} rows", st->n.get(), zero.get(), total.get());
    else if (zero)
        raise_cut("tally {} ends before its value rows", st->n.get());
    return nullptr;
}

// A value block ended by its blank line with another number of rows than
// the bins announce (a row lost or written twice): the record holds the rows
// that were there, and a FormatWarning says so. 0, or -1 when the warning
// became an exception.
int warn_rows(StreamState* st, std::size_t announced_rows, std::size_t rows) {
    Ref number(PyObject_Str(st->n.get()));
    const char* text = number ? compat::str_utf8(number.get()) : nullptr;
    if (!text) return -1;
    return warn_at(st->fname.get(), st->src->lines_taken(),
                   "tally " + std::string(text) + " holds " + std::to_string(rows) + " value row" +
                       (rows == 1 ? "" : "s") + " where its bins announce " + std::to_string(announced_rows));
}

// The Timer's lap at the end of a tally, with the tally's message: 0, or -1
// with the exception set.
int lap_tally(StreamState* st) {
    Ref msg(PyObject_CallMethodObjArgs(names.timing_format, names.format, st->n.get(), st->fname.get(), nullptr));
    if (!msg) return -1;
    Ref lap(PyObject_CallMethodObjArgs(st->timer.get(), names.lap, msg.get(), nullptr));
    return lap ? 0 : -1;
}

// Setup at the first advance: the tally set, open + with, the Timer.
int setup(StreamState* st) {
    st->tallies.reset(PySet_New(st->tally.get()));
    if (!st->tallies) {
        PyErr_Clear();  // any failure of building the set gives the empty set
        st->tallies.reset(PySet_New(nullptr));
        if (!st->tallies) return -1;
    }
    Ref file(PyObject_CallFunctionObjArgs(builtin_open, st->fname.get(), nullptr));
    if (!file) return -1;
    Ref exit(PyObject_GetAttr(file.get(), names.exit));
    if (!exit) return -1;
    Ref enter(PyObject_GetAttr(file.get(), names.enter));
    if (!enter) return -1;
    Ref f(PyObject_CallObject(enter.get(), nullptr));
    if (!f) return -1;
    st->exit = exit;
    st->f = f;
    return 0;  // the with block is entered: what follows runs inside it
}

int start_inside_with(StreamState* st) {
    Ref timer_class(lookup_global(names.Timer));
    if (!timer_class) return -1;
    st->timer.reset(PyObject_CallObject(timer_class.get(), nullptr));
    if (!st->timer) return -1;
    if (PyObject_SetAttr(st->timer.get(), names.active, st->timing.get()) < 0) return -1;
    st->where = State::kHead;
    st->src = LineSource::for_stream(st->f.get());
    return st->src->loop_begin(st->loop);
}

// Leaves the with block. With an exception set, __exit__ gets it; returns 1
// when __exit__ swallowed it (the stream then ends normally), 0 when the
// exception (or a new one from __exit__) stands, and on the normal way out 0
// or -1.
int leave_with(StreamState* st, bool with_exception) {
    Ref exit = st->exit;
    st->exit.reset();
    if (!exit) return with_exception ? 0 : 0;
    if (!with_exception) {
        Ref r(PyObject_CallFunctionObjArgs(exit.get(), Py_None, Py_None, Py_None, nullptr));
        return r ? 0 : -1;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    compat::attach_traceback(value, tb);
    Ref t(type), v(value ? value : Ref::borrow(Py_None).release()), b(tb ? tb : Ref::borrow(Py_None).release());
    Ref r(PyObject_CallFunctionObjArgs(exit.get(), t.get(), v.get(), b.get(), nullptr));
    if (!r) {
        compat::set_context_of_current(v.release());
        return 0;
    }
    int swallow = PyObject_IsTrue(r.get());
    if (swallow < 0) return 0;
    if (swallow) return 1;
    PyErr_Restore(t.release(), v.release(), b.get() == Py_None ? nullptr : b.release());
    return 0;
}

void finish(Stream* s) {
    s->phase = Phase::kFinished;
    delete s->st;
    s->st = nullptr;
}

// The error way out of a running stream: __exit__ with the exception, then
// finished. Returns NULL; no exception set when __exit__ swallowed it.
PyObject* fail(Stream* s) {
    if (leave_with(s->st, true) == 1) PyErr_Clear();
    finish(s);
    return nullptr;
}

// Runs the state machine until a record is ready (returned) or the file ends.
PyObject* run(Stream* s) {
    StreamState* st = s->st;
    Line l;
    for (;;) {
        int r = st->src->loop_next(st->loop, l);
        if (r < 0) return fail(s);
        if (r == 0 && st->where == State::kBins) {
            raise_cut("tally {} ends before the end of its bin boundaries", st->n.get());
            return fail(s);
        }
        if (r == 0 && st->where == State::kVals) {
            no_value_rows(st);
            return fail(s);
        }
        if (r == 0) {
            if (warn_derived(st) < 0) return fail(s);
            leave_with(st, false);  // an error from __exit__ stays set
            finish(s);
            return nullptr;
        }
        switch (st->where) {
        case State::kHead: {
            Ref head(call_reader(st, names.read_head, kReadHead, l,
                                 [](LineSource& src, const Line* l1) { return read_head_core(src, l1); }));
            Ref parts[3];
            if (!head || unpack(head.get(), 3, parts) < 0) return fail(s);
            st->probid = parts[0];
            st->tit = parts[1];
            st->nps = parts[2];
            Ref get_version(lookup_global(names.get_version));
            if (!get_version) return fail(s);
            st->mcnp_ver.reset(is_own_function(get_version.get(), kGetVersion)
                                   ? get_version_body(st->probid.get())
                                   : PyObject_CallFunctionObjArgs(get_version.get(), st->probid.get(), nullptr));
            if (!st->mcnp_ver) return fail(s);
            st->where = State::kBegin;
            break;
        }
        case State::kBegin: {
            Ref lap(PyObject_CallMethodObjArgs(st->timer.get(), names.lap, nullptr));
            if (!lap) return fail(s);
            int blank = is_blank_line(l);
            if (blank < 0) return fail(s);
            TallyHeadEnding ending;
            Ref head(call_reader(st, names.read_tally_head, kReadTallyHead, l, [&ending](LineSource& src, const Line* l1) {
                return read_tally_head_core(src, l1, &ending);
            }));
            int blank_tail = head ? 0 : failed_on_blank_tail(st, blank);
            if (blank_tail < 0) return fail(s);
            if (blank_tail || ending.no_tally) {  // only blank lines after the last tally
                if (warn_derived(st) < 0) return fail(s);
                leave_with(st, false);
                finish(s);
                return nullptr;
            }
            if (!head) {
                end_of_file_inside(st, ending.number.get(), "tally {} ends inside its header",
                                   "the file ends inside a tally header");
                return fail(s);
            }
            Ref parts[3];
            if (unpack(head.get(), 3, parts) < 0) return fail(s);
            st->n = parts[0];
            st->p = parts[1];
            st->c = parts[2];
            st->where = State::kBins;
            break;
        }
        case State::kBins: {
            PyObject* ver = st->mcnp_ver.get();
            PassOver passed_over;
            st->bins.reset(call_reader(
                st, names.read_tally_bins, kReadTallyBins, l,
                [ver, &passed_over](LineSource& src, const Line* l1) {
                    return read_tally_bins_core(src, l1, ver, &passed_over);
                },
                ver));
            if (!st->bins) {
                end_of_file_inside(st, st->n.get(), "tally {} ends before the end of its bin boundaries", "");
                return fail(s);
            }
            if (passed_over.happened) {
                // bins of a kind this reader does not know: the tally is passed
                // over whole, as the matrix layouts are
                if (passed_over.derived) st->derived.push_back(number_text(st->n.get()));
                if (!passed_over.documented && warn_passed_over(st->fname.get(), passed_over.line, st->n.get(),
                                                                passed_over.why) < 0)
                    return fail(s);
                st->where = State::kBegin;
                if (lap_tally(st) < 0) return fail(s);
                break;
            }
            st->where = State::kVals;
            break;
        }
        case State::kVals: {
            Ref rv;
            int wanted = PyObject_IsTrue(st->readvalues.get());
            if (wanted < 0) return fail(s);
            if (!wanted) {
                rv = st->readvalues;
            } else {
                int sel = selected(st, st->n.get());
                if (sel < 0) return fail(s);
                rv = Ref::borrow(sel ? Py_True : Py_False);
            }
            PyObject* store = rv.get();
            std::size_t hint = cells_of(st->bins.get());
            int blank = is_blank_line(l);
            if (blank < 0) return fail(s);
            ValueBlockEnding ending;
            ending.bins = st->bins.get();
            Ref vals(call_reader(
                st, names.read_tally_vals, kReadTallyVals, l,
                [store, hint, &ending](LineSource& src, const Line* l1) {
                    return read_tally_vals_core(src, l1, store, hint, &ending);
                },
                store, names.storevalues));
            if (vals && ending.no_header) return no_value_rows(st), fail(s);
            if (!vals) {
                int blank_tail = failed_on_blank_tail(st, blank);
                if (blank_tail > 0) no_value_rows(st);
                return fail(s);
            }
            Ref parts[2];
            if (!vals || unpack(vals.get(), 2, parts) < 0) return fail(s);
            if (ending.counted && parts[0].get() != Py_None && check_value_block(st, hint, ending) < 0)
                return fail(s);
            if (ending.counted && !ending.by_end_of_file && parts[0].get() != Py_None && hint &&
                ending.rows.count != hint &&
                warn_rows(st, hint, ending.rows.count) < 0)
                return fail(s);
            st->where = State::kBegin;
            if (ending.passed_over.happened && ending.passed_over.derived)
                st->derived.push_back(number_text(st->n.get()));
            if (ending.passed_over.happened && !ending.passed_over.documented &&
                warn_passed_over(st->fname.get(), ending.passed_over.line, st->n.get(), ending.passed_over.why) < 0)
                return fail(s);
            if (lap_tally(st) < 0) return fail(s);
            if (parts[0].get() == Py_None) break;
            int sel = selected(st, st->n.get());
            if (sel < 0) return fail(s);
            if (!sel) break;
            Ref header(PyTuple_Pack(3, st->n.get(), st->p.get(), st->c.get()));
            if (!header) return fail(s);
            PyObject* record = PyTuple_Pack(7, st->bins.get(), parts[1].get(), parts[0].get(), st->probid.get(),
                                            st->tit.get(), st->nps.get(), header.get());
            if (!record) return fail(s);
            return record;
        }
        }
    }
}

// Runs f with no C++ exception let out: memory exhaustion inside the native
// readers becomes MemoryError, which leaves the stream like any exception
// (the file's __exit__ runs).
template <typename F>
PyObject* without_cxx_exceptions(Stream* s, F f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return s->st ? fail(s) : nullptr;
}

// One advance: next() and send(). NULL without an exception means the end.
PyObject* advance(Stream* s) {
    if (s->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (s->phase == Phase::kFinished) return nullptr;
    s->running = true;
    PyObject* result = nullptr;
    if (s->phase == Phase::kCreated) {
        s->phase = Phase::kSuspended;
        int ok = 0;
        try {
            ok = setup(s->st);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            ok = -1;
        }
        if (ok < 0) {
            if (s->st && s->st->exit) {
                result = fail(s);  // the with block was entered
            } else {
                finish(s);
            }
            s->running = false;
            return result;
        }
        result = without_cxx_exceptions(s, [s]() -> PyObject* {
            if (start_inside_with(s->st) < 0) return fail(s);
            return run(s);
        });
        s->running = false;
        return result;
    }
    result = without_cxx_exceptions(s, [s]() { return run(s); });
    s->running = false;
    return result;
}

// Raises the pending exception at the yield (throw, close).
PyObject* raise_at_yield(Stream* s) {
    if (s->phase != Phase::kSuspended) {
        // Not started (or finished): the exception leaves at once.
        if (s->phase == Phase::kCreated) finish(s);
        return nullptr;
    }
    s->running = true;
    PyObject* r = fail(s);
    s->running = false;
    return r;
}

PyObject* stream_iternext(PyObject* self) {
    release_pending();
    return advance(reinterpret_cast<Stream*>(self));
}

PyObject* stream_send(PyObject* self, PyObject* value) {
    release_pending();
    Stream* s = reinterpret_cast<Stream*>(self);
    if (s->phase == Phase::kCreated && value != Py_None && !s->running) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject* r = advance(s);
    if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return r;
}

PyObject* stream_next_method(PyObject* self, PyObject*) { return stream_send(self, Py_None); }

PyObject* stream_throw(PyObject* self, PyObject* args) {
    Stream* s = reinterpret_cast<Stream*>(self);
    PyObject* typ_arg;
    PyObject* val_arg = nullptr;
    PyObject* tb_arg = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ_arg, &val_arg, &tb_arg)) return nullptr;
    if (s->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (tb_arg == Py_None) tb_arg = nullptr;
    if (tb_arg && !PyTraceBack_Check(tb_arg)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Ref typ = Ref::borrow(typ_arg);
    Ref val = Ref::borrow(val_arg);
    Ref tb = Ref::borrow(tb_arg);
    if (PyExceptionClass_Check(typ.get())) {
        PyObject* t = typ.release();
        PyObject* v = val.release();
        PyObject* b = tb.release();
        PyErr_NormalizeException(&t, &v, &b);
        typ.reset(t);
        val.reset(v);
        tb.reset(b);
    } else if (PyExceptionInstance_Check(typ.get())) {
        if (val && val.get() != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        val = std::move(typ);
        typ = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(val.get())));
        if (!tb) tb.reset(compat::traceback_of(val.get()));
    } else {
        PyErr_Format(PyExc_TypeError, compat::kThrowNotExceptionFormat, Py_TYPE(typ.get())->tp_name);
        return nullptr;
    }
    PyErr_Restore(typ.release(), val.release(), tb.release());
    PyObject* r = raise_at_yield(s);
    if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return r;
}

// close(): GeneratorExit at the yield; the stream must not yield again (it
// cannot: the with block has ended), and GeneratorExit or StopIteration
// coming back means success.
int close_stream(Stream* s) {
    if (s->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return -1;
    }
    if (s->phase == Phase::kCreated) {
        finish(s);
        return 0;
    }
    if (s->phase == Phase::kFinished) return 0;
    PyErr_SetNone(PyExc_GeneratorExit);
    raise_at_yield(s);
    if (!PyErr_Occurred()) return 0;
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

PyObject* stream_close(PyObject* self, PyObject*) {
    if (close_stream(reinterpret_cast<Stream*>(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

// A suspended stream that is discarded is closed, which closes its file.
void finalize(PyObject* self) {
    Stream* s = reinterpret_cast<Stream*>(self);
    if (s->phase != Phase::kSuspended || s->running) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (close_stream(s) < 0) PyErr_WriteUnraisable(self);
    PyErr_Restore(t, v, tb);
}

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
    StreamState* st = reinterpret_cast<Stream*>(self)->st;
    if (!st) return 0;
    for (Ref* r : {&st->fname, &st->timing, &st->readvalues, &st->tally, &st->tallies, &st->exit, &st->f, &st->loop, &st->timer,
                   &st->probid, &st->tit, &st->nps, &st->mcnp_ver, &st->n, &st->p, &st->c, &st->bins})
        Py_VISIT(r->get());
    if (st->src) Py_VISIT(st->src->object());
    return 0;
}

int stream_clear(PyObject* self) {
    Stream* s = reinterpret_cast<Stream*>(self);
    if (s->st && !s->running) {
        s->phase = Phase::kFinished;
        delete s->st;
        s->st = nullptr;
    }
    return 0;
}

void stream_dealloc(PyObject* self) {
    Stream* s = reinterpret_cast<Stream*>(self);
    if (compat::finalize_from_dealloc(self, finalize)) return;  // resurrected by __exit__
    PyObject_GC_UnTrack(self);
    if (s->weakrefs) PyObject_ClearWeakRefs(self);
    delete s->st;
    s->st = nullptr;
    Py_TYPE(self)->tp_free(self);
}

PyObject* stream_get_name(PyObject*, void*) { return compat::str_from("read"); }

PyObject* stream_get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<Stream*>(self)->running);
}

PyObject* stream_repr(PyObject* self) { return compat::str_format("<generator object read at %p>", self); }

PyMethodDef stream_methods[] = {
    {"send", stream_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", stream_throw, METH_VARARGS, "throw(typ[,val[,tb]]) -> raise exception in generator,\nreturn next yielded value or raise StopIteration."},
    {"close", stream_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getset[] = {
    {const_cast<char*>("__name__"), stream_get_name, nullptr, nullptr, nullptr},
    {const_cast<char*>("gi_running"), stream_get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slots are filled in by stream_type_ready(); the header alone here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject StreamType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

}  // namespace

int stream_type_ready() {
    StreamType.tp_name = "generator";
    StreamType.tp_basicsize = sizeof(Stream);
    StreamType.tp_dealloc = stream_dealloc;
    StreamType.tp_repr = stream_repr;
    StreamType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    compat::set_finalizer(&StreamType, finalize);
    StreamType.tp_traverse = stream_traverse;
    StreamType.tp_clear = stream_clear;
    StreamType.tp_weaklistoffset = offsetof(Stream, weakrefs);
    StreamType.tp_iter = PyObject_SelfIter;
    StreamType.tp_iternext = stream_iternext;
    StreamType.tp_methods = stream_methods;
    StreamType.tp_getset = stream_getset;
    (void)stream_next_method;
    return PyType_Ready(&StreamType);
}

PyObject* read_body(PyObject** p, PyObject*) {
    // A string would be taken as the set of its characters (or, for bytes
    // under Python 3, of its byte values) and select nothing, or the wrong
    // tallies, without a word.
    PyObject* tally = p[3];
    if (PyUnicode_Check(tally) || PyBytes_Check(tally) || PyByteArray_Check(tally)) {
        PyErr_Format(PyExc_TypeError, "read() tally must be a tally number or a collection of them, not %.200s",
                     Py_TYPE(tally)->tp_name);
        return nullptr;
    }
    Stream* s = PyObject_GC_New(Stream, &StreamType);
    if (!s) return nullptr;
    s->st = nullptr;
    s->phase = Phase::kCreated;
    s->running = false;
    s->weakrefs = nullptr;
    Ref owner(reinterpret_cast<PyObject*>(s));
    s->st = new StreamState;
    s->st->fname = Ref::borrow(p[0]);
    s->st->timing = Ref::borrow(p[1]);
    s->st->readvalues = Ref::borrow(p[2]);
    s->st->tally = Ref::borrow(p[3]);
    PyObject_GC_Track(owner.get());
    return owner.release();
}

}  // namespace meshtal
