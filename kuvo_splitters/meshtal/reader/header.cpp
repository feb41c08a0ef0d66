// The run header: three lines at the top of the file.
//
//   mcnp   version 6     ld=02/20/18  probid =  11/18/19 14:41:20     <- probid
//    TEST FMESH AND f4/f6 CONVERSION                                  <- title
//    Number of histories used for normalizing tallies =  1.00        <- nps
//
// The first two lines are kept whole; of the third only the last token is
// read, as float() and then int(). The MCNP version is a plain substring
// test of the lower-cased first line.
//
// Some writers (dump options, derived codes) leave out the identification
// line: the file starts with the title, then the histories line, then a
// blank line. On the stream's own file that header is recognised by its
// blank third line after a second line that ends in a number: the problem
// identification is then "" and the blank line stays in the file.
#include "../frame/compat.h"
#include "../frame/bodies.h"
#include "../frame/services.h"
#include "readers.h"

#include <cstring>

namespace meshtal {

namespace {

// tokens[-1] of a split line, as float() then int().
PyObject* histories_of(const Tokens& tokens) {
    if (tokens.empty()) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return nullptr;
    }
    Ref value(tokens[tokens.size() - 1].to_float());
    if (!value) return nullptr;
    return compat::int_of_float(value.get());
}

// Whether float() could take the bytes [b, e): they hold a digit, or they
// are one of its words for infinity and NaN. Words of neither kind are no
// number without asking: float()'s error for them formats the word with
// repr(), which runs pending signal handlers, and the KeyboardInterrupt of
// a Ctrl-C that came meanwhile is then replaced by the ValueError.
bool may_be_float(const char* b, const char* e) {
    for (const char* p = b; p < e; ++p)
        if (*p >= '0' && *p <= '9') return true;
    if (b < e && (*b == '+' || *b == '-')) ++b;
    const std::size_t n = static_cast<std::size_t>(e - b);
    if (n != 3 && n != 8) return false;
    char word[9] = {0};
    for (std::size_t k = 0; k < n; ++k) word[k] = static_cast<char>(b[k] | 0x20);
    return std::strcmp(word, "inf") == 0 || std::strcmp(word, "nan") == 0 || std::strcmp(word, "infinity") == 0;
}

// The same, or null without an exception when the last token is no number
// (float() or int() refuses it); any other exception stands (a Ctrl-C that
// came meanwhile, no memory).
PyObject* quiet_histories_of(const Tokens& tokens, int* err) {
    *err = 0;
    if (tokens.empty()) return nullptr;
    const Token& last = tokens[tokens.size() - 1];
    if (last.bytes && !may_be_float(last.begin, last.end)) return nullptr;
    PyObject* nps = histories_of(tokens);
    if (nps) return nps;
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OverflowError))
        PyErr_Clear();
    else
        *err = -1;
    return nullptr;
}

}  // namespace

PyObject* read_head_core(LineSource& src, const Line* l1) {
    Line line;
    if (!l1) {
        if (src.next_builtin(line) < 0) return nullptr;
        l1 = &line;
    }
    Ref probid(l1->object());
    if (!probid) return nullptr;
    if (src.next_builtin(line) < 0) return nullptr;
    Ref title(line.object());
    if (!title) return nullptr;
    Tokens tokens;
    if (src.can_look_ahead()) {
        if (tokens.split(line) < 0) return nullptr;
        int err;
        Ref nps(quiet_histories_of(tokens, &err));
        if (err) return nullptr;
        if (nps) {
            int r = src.peek(0, line);
            if (r < 0) return nullptr;
            Tokens third;
            if (r == 1 && third.split(line) < 0) return nullptr;
            if (r == 1 && third.empty()) return PyTuple_Pack(3, names.empty_str, probid.get(), nps.get());
        }
    }
    if (src.next_method(line) < 0) return nullptr;
    if (tokens.split(line) < 0) return nullptr;
    Ref nps(histories_of(tokens));
    if (!nps) return nullptr;
    return PyTuple_Pack(3, probid.get(), title.get(), nps.get());
}

PyObject* read_head_body(PyObject** p, PyObject*) {
    return with_caller_lines(p[0], p[1], [](LineSource& src, const Line* l1) { return read_head_core(src, l1); });
}

PyObject* get_version_body(PyObject* probid) {
    Ref lowered(PyObject_CallMethodObjArgs(probid, names.lower, nullptr));
    if (!lowered) return nullptr;
    int has5 = PySequence_Contains(lowered.get(), names.version5);
    if (has5 < 0) return nullptr;
    if (has5) return Ref::borrow(names.int5).release();
    int has6 = PySequence_Contains(lowered.get(), names.version6);
    if (has6 < 0) return nullptr;
    return Ref::borrow(has6 ? names.int6 : names.int0).release();
}

}  // namespace meshtal
