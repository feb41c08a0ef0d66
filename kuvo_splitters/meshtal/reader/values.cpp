// The value block: a column header, then one row per mesh cell, ended by a
// blank line (or the end of the file).
//
//    Energy         X         Y         Z     Result     Rel Error
//  1.000E-01    -1.500     0.000    -1.500 6.93088E-07 9.67452E-02
//   Total       -1.500     0.000    -1.500 1.74147E-06 6.01522E-02
//
// The first letters of the columns before the result give the axis order
// ("exyz"); of each row only the result and the relative error are read
// (tokens i and i+1, i = 4 with an Energy column, else 3). A header holding a
// lone "-" opens a layout this reader does not support: it is passed over up
// to three consecutive blank lines and reported with a None order.
//
// This is the hot loop of the reader: rows are split in place and the two
// numbers parsed without creating any object but the two floats and their
// pair.
#include "../compat.h"
#include "../module.h"
#include "number.h"
#include "readers.h"

#include <string>
#include <vector>

namespace meshtal {

namespace {

constexpr int kSignalInterval = 4096;

// Owns the row pairs until they become the values tuple.
class RowList {
public:
    ~RowList() {
        for (PyObject* o : rows_) Py_DECREF(o);
    }
    void push(PyObject* pair) {
        try {
            rows_.push_back(pair);
        } catch (...) {
            Py_DECREF(pair);
            throw;
        }
    }
    PyObject* to_tuple() {
        Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(rows_.size())));
        if (!tuple) return nullptr;
        for (std::size_t k = 0; k < rows_.size(); ++k)
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), rows_[k]);
        rows_.clear();
        return tuple.release();
    }

private:
    std::vector<PyObject*> rows_;
};

// The truth of storevalues, tested anew for every row as the format asks;
// constant for the plain objects callers pass.
class StoreFlag {
public:
    explicit StoreFlag(PyObject* flag) : flag_(flag), constant_(PyBool_Check(flag) || flag == Py_None) {
        if (constant_) value_ = flag == Py_True;
    }
    int test() const { return constant_ ? value_ : PyObject_IsTrue(flag_); }

private:
    PyObject* flag_;
    bool constant_;
    int value_ = 0;
};

// A pair of floats (or fewer, for a short row) from the tokens at i, i+1.
PyObject* pair_of(const Token* first, std::size_t count) {
    Ref pair(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!pair) return nullptr;
    for (std::size_t k = 0; k < count; ++k) {
        PyObject* v = first[k].to_float();
        if (!v) return nullptr;
        PyTuple_SET_ITEM(pair.get(), static_cast<Py_ssize_t>(k), v);
    }
    PyObject_GC_UnTrack(pair.get());  // holds only floats
    return pair.release();
}

// The same for a row split in place: tokens [i, i+2) from p on.
PyObject* pair_of_bytes(const char* p, const char* end, int skip) {
    if (!text::skip_tokens(p, end, skip)) return PyTuple_New(0);
    text::TokenRange t[2];
    std::size_t count = 0;
    while (count < 2 && text::next_token(p, end, t[count])) ++count;
    PyObject* v[2] = {nullptr, nullptr};
    for (std::size_t k = 0; k < count; ++k) {
        double d;
        v[k] = parse_plain_double(t[k].begin, t[k].end, &d) ? PyFloat_FromDouble(d)
                                                             : float_of_token(t[k].begin, t[k].end);
        if (!v[k]) {
            Py_XDECREF(v[0]);
            return nullptr;
        }
    }
    PyObject* pair = PyTuple_New(static_cast<Py_ssize_t>(count));
    if (!pair) {
        Py_XDECREF(v[0]);
        Py_XDECREF(v[1]);
        return nullptr;
    }
    for (std::size_t k = 0; k < count; ++k) PyTuple_SET_ITEM(pair, static_cast<Py_ssize_t>(k), v[k]);
    PyObject_GC_UnTrack(pair);
    return pair;
}

bool line_is_blank(const Line& line, Tokens& scratch, int* err) {
    *err = 0;
    if (line.bytes) return text::is_blank(line.begin, line.end);
    if (scratch.split(line) < 0) {
        *err = -1;
        return false;
    }
    return scratch.empty();
}

// Passes over an unsupported value block: up to and including the third of
// three consecutive blank lines, or to the end of the source.
int skip_unsupported_block(LineSource& src) {
    Ref loop;
    if (src.loop_begin(loop) < 0) return -1;
    Tokens scratch;
    Line line;
    int blanks = 0;
    for (long count = 1;; ++count) {
        int r = src.loop_next(loop, line);
        if (r < 0) return -1;
        if (r == 0) break;
        int err;
        bool blank = line_is_blank(line, scratch, &err);
        if (err) return -1;
        blanks = blank ? blanks + 1 : 0;
        if (blanks == 3) break;
        if (count % kSignalInterval == 0 && PyErr_CheckSignals() < 0) return -1;
    }
    return 0;
}

// The axis order and the column index i from the header tokens.
struct Columns {
    int index = 3;
    Ref order;
};

// The lower-cased first character of a token, as tok[0].lower().
PyObject* first_letter(PyObject* tok) {
    Ref first(PySequence_GetItem(tok, 0));
    if (!first) return nullptr;
    return PyObject_CallMethodObjArgs(first.get(), names.lower, nullptr);
}

int columns_of_tokens(const Tokens& header, Columns& out) {
    int energy = header[0].bytes ? header[0].equals(names.energy_word, "Energy", 6)
                                 : py_equal(header[0].obj, names.energy_word);
    if (energy < 0) return -1;
    out.index = energy ? 4 : 3;
    std::string ascii = energy ? "" : "e";
    Ref order;
    std::size_t n = header.size() < static_cast<std::size_t>(out.index) ? header.size() : out.index;
    for (std::size_t k = 0; k < n; ++k) {
        const Token& tok = header[k];
        unsigned char c = tok.bytes ? static_cast<unsigned char>(*tok.begin) : 0x80;
        if (!order && c < 0x80) {
            ascii.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
            continue;
        }
        // A first character outside ASCII: let the interpreter lower-case it.
        if (!order) {
            order.reset(compat::str_from(ascii.data(), static_cast<Py_ssize_t>(ascii.size())));
            if (!order) return -1;
        }
        Ref tok_obj(tok.to_str());
        if (!tok_obj) return -1;
        Ref letter(first_letter(tok_obj.get()));
        if (!letter) return -1;
        PyObject* joined = PyNumber_InPlaceAdd(order.get(), letter.get());
        if (!joined) return -1;
        order.reset(joined);
    }
    if (!order) order.reset(compat::str_from(ascii.data(), static_cast<Py_ssize_t>(ascii.size())));
    out.order = order;
    return out.order ? 0 : -1;
}

// The same for the object a rebound _skip_empty_lines returned.
int columns_of_object(PyObject* header, Columns& out) {
    Ref first(PySequence_GetItem(header, 0));
    if (!first) return -1;
    int energy = py_equal(first.get(), names.energy_word);
    if (energy < 0) return -1;
    out.index = energy ? 4 : 3;
    Ref order = Ref::borrow(energy ? names.empty_str : names.e_letter);
    Ref head(PySequence_GetSlice(header, 0, out.index));
    if (!head) return -1;
    Ref it(PyObject_GetIter(head.get()));
    if (!it) return -1;
    while (PyObject* item = PyIter_Next(it.get())) {
        Ref tok(item);
        Ref letter(first_letter(tok.get()));
        if (!letter) return -1;
        PyObject* joined = PyNumber_InPlaceAdd(order.get(), letter.get());
        if (!joined) return -1;
        order.reset(joined);
    }
    if (PyErr_Occurred()) return -1;
    out.order = order;
    return 0;
}

}  // namespace

PyObject* read_tally_vals_core(LineSource& src, const Line* l1, PyObject* storevalues) {
    FirstTokens header;
    if (find_first_tokens(src, l1, header) < 0) return nullptr;

    int unsupported;
    if (!header.native)
        unsupported = PySequence_Contains(header.object.get(), names.dash);
    else if (!header.found)
        unsupported = PySequence_Contains(Py_None, names.dash);  // the interpreter's TypeError
    else
        unsupported = header.tokens.contains(names.dash, "-", 1);
    if (unsupported < 0) return nullptr;
    if (unsupported) {
        if (skip_unsupported_block(src) < 0) return nullptr;
        return PyTuple_Pack(2, Py_None, Py_None);
    }

    Columns columns;
    if ((header.native ? columns_of_tokens(header.tokens, columns) : columns_of_object(header.object.get(), columns)) <
        0)
        return nullptr;
    const int i = columns.index;

    StoreFlag store(storevalues);
    RowList rows;
    Tokens tokens;
    Line line;
    Ref loop;
    if (src.loop_begin(loop) < 0) return nullptr;
    for (long count = 1;; ++count) {
        int r = src.loop_next(loop, line);
        if (r < 0) return nullptr;
        if (r == 0) break;
        if (line.bytes) {
            const char* p = line.begin;
            while (p < line.end && text::is_space(*p)) ++p;
            if (p == line.end) break;  // the blank line that ends the block
            int wanted = store.test();
            if (wanted < 0) return nullptr;
            if (wanted) {
                PyObject* pair = pair_of_bytes(p, line.end, i);
                if (!pair) return nullptr;
                rows.push(pair);
            }
        } else {
            if (tokens.split(line) < 0) return nullptr;
            if (tokens.empty()) break;
            int wanted = store.test();
            if (wanted < 0) return nullptr;
            if (wanted) {
                std::size_t have = tokens.size() > static_cast<std::size_t>(i) ? tokens.size() - i : 0;
                PyObject* pair = have ? pair_of(&tokens[i], have < 2 ? have : 2) : PyTuple_New(0);
                if (!pair) return nullptr;
                rows.push(pair);
            }
        }
        if (count % kSignalInterval == 0 && PyErr_CheckSignals() < 0) return nullptr;
    }

    int wanted = store.test();
    if (wanted < 0) return nullptr;
    Ref val(wanted ? rows.to_tuple() : Ref::borrow(names.none_pair).release());
    if (!val) return nullptr;
    return PyTuple_Pack(2, columns.order.get(), val.get());
}

PyObject* read_tally_vals_body(PyObject** p, PyObject*) {
    LineSource src(p[0]);
    Line l1;
    if (p[1] != Py_None) l1 = Line::of_object(p[1]);
    return read_tally_vals_core(src, p[1] != Py_None ? &l1 : nullptr, p[2]);
}

}  // namespace meshtal
