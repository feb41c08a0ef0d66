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
#include "../frame/compat.h"
#include "../frame/bodies.h"
#include "../core/rows.h"
#include "../frame/services.h"
#include "number.h"
#include "readers.h"
#include "coord_checks.h"
#include "row_checks.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace meshtal {

namespace {

constexpr std::size_t kMaxReserve = std::size_t(1) << 26;
constexpr std::size_t kReserveUnknownSize = std::size_t(1) << 20;

// Owns the row pairs until they become the values tuple.
class RowList {
public:
    // Room for the rows the bins announce; only a hint, so a failure to get
    // it leaves the buffer to grow row by row.
    void reserve(std::size_t n) {
        try {
            rows_.reserve(n < kMaxReserve ? n : kMaxReserve);
        } catch (const std::bad_alloc&) {
        }
    }
    // Takes the pair; on a failure to grow, the pair is released with it.
    void push(Ref pair) { rows_.push_back(std::move(pair)); }
    // Interrupted (Ctrl-C): freeing millions of rows would delay the
    // KeyboardInterrupt, so they are handed over to be freed at the next call
    // into the module instead.
    void set_aside() {
        if (rows_.size() < kSignalInterval) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        Ref rows(to_tuple());
        if (rows) release_later(rows.get());
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    PyObject* to_tuple() {
        Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(rows_.size())));
        if (!tuple) return nullptr;
        for (std::size_t k = 0; k < rows_.size(); ++k)
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), rows_[k].release());
        rows_.clear();
        return tuple.release();
    }

private:
    std::vector<Ref> rows_;
};

// The truth of storevalues, tested anew for every row as the format asks;
// constant for the plain objects callers pass.
class StoreFlag {
public:
    explicit StoreFlag(PyObject* flag)
        : flag_(flag), constant_(PyBool_Check(flag) || flag == Py_None || compat::int_check_exact(flag)) {
        if (constant_) value_ = PyObject_IsTrue(flag);
    }
    int test() const { return constant_ ? value_ : PyObject_IsTrue(flag_); }
    bool always_false() const { return constant_ && !value_; }
    bool always_true() const { return constant_ && value_; }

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

// Makes the (result, error) pairs of one tally and adds them to its rows.
// Equal values share one float object, and a row equal to the one before
// shares its pair: the objects are immutable, and real tallies are full of
// repeated values (zeros above all). The last pair and floats are looked at
// without a reference of their own: every pair made goes to the row list,
// which keeps it (and its floats) for as long as the maker is used.
class PairMaker {
public:
    explicit PairMaker(RowList& rows) : rows_(rows) {}

    // 0, or -1 with an exception set.
    int add(const double* v, std::size_t count) {
        if (count == 2 && pair_ && bits_of(v[0]) == bits_[0] && bits_of(v[1]) == bits_[1]) {
            rows_.push(Ref::borrow(pair_));
            return 0;
        }
        Ref pair(PyTuple_New(static_cast<Py_ssize_t>(count)));
        if (!pair) return -1;
        for (std::size_t k = 0; k < count; ++k) {
            PyObject* f = float_for(k, v[k]);
            if (!f) {
                forget();  // the floats made for this pair go with it
                return -1;
            }
            PyTuple_SET_ITEM(pair.get(), static_cast<Py_ssize_t>(k), f);
        }
        PyObject_GC_UnTrack(pair.get());  // holds only floats
        PyObject* made = pair.get();
        rows_.push(std::move(pair));
        if (count == 2) pair_ = made;
        return 0;
    }

    // A row with no numbers: an empty tuple.
    int add_empty() {
        Ref empty(PyTuple_New(0));
        if (!empty) return -1;
        rows_.push(std::move(empty));
        return 0;
    }

private:
    static std::uint64_t bits_of(double d) {
        std::uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        return b;
    }

    void forget() {
        pair_ = nullptr;
        value_[0] = value_[1] = nullptr;
    }

    // A new reference to a float of value d, column k's last one when it
    // has the same bits. A new last float ends the sharing of the last
    // pair, whose floats are then no longer the last ones (a short row's
    // single float, say).
    PyObject* float_for(std::size_t k, double d) {
        const std::uint64_t b = bits_of(d);
        if (value_[k] && b == bits_[k]) return Ref::borrow(value_[k]).release();
        PyObject* f = PyFloat_FromDouble(d);
        if (!f) return nullptr;
        pair_ = nullptr;
        value_[k] = f;
        bits_[k] = b;
        return f;
    }

    RowList& rows_;
    PyObject* pair_ = nullptr;                // the last pair of two (borrowed: see above)
    PyObject* value_[2] = {nullptr, nullptr};  // the last float of each column (borrowed)
    std::uint64_t bits_[2] = {0, 0};
};

// The doubles of up to two tokens, as float() reads them: 0 or -1.
int doubles_of(const text::TokenRange* t, std::size_t count, double* out) {
    for (std::size_t k = 0; k < count; ++k) {
        if (parse_plain_double(t[k].begin, t[k].end, &out[k])) continue;
        Ref f(float_of_token(t[k].begin, t[k].end));
        if (!f) return -1;
        out[k] = PyFloat_AS_DOUBLE(f.get());
    }
    return 0;
}

int add_pair_of_ranges(PairMaker& maker, const text::TokenRange* t, std::size_t count) {
    double v[2];
    if (doubles_of(t, count, v) < 0) return -1;
    return maker.add(v, count);
}

// A row whose columns run together: MCNP writes a negative value glued to
// the column before it when the field overflows ("426.800-1.33037E-04").
// When the row has fewer tokens than the header has columns, tokens are cut
// at each sign that starts a new number, which gives the columns back.
int add_pair_of_glued_row(PairMaker& maker, const char* p, const char* end, int skip, std::size_t columns) {
    std::vector<text::TokenRange> tokens;
    text::TokenRange t;
    while (text::next_token(p, end, t)) tokens.push_back(t);
    if (tokens.size() < columns) {
        std::vector<text::TokenRange> split;
        for (const text::TokenRange& tok : tokens) {
            const char* b = tok.begin;
            for (const char* s = text::glued_number_split(b, tok.end); s != tok.end;
                 s = text::glued_number_split(b, tok.end)) {
                split.push_back(text::TokenRange{b, s});
                b = s;
            }
            split.push_back(text::TokenRange{b, tok.end});
        }
        tokens.swap(split);
    }
    std::size_t from = static_cast<std::size_t>(skip);
    std::size_t have = tokens.size() > from ? tokens.size() - from : 0;
    return add_pair_of_ranges(maker, tokens.data() + from, have < 2 ? have : 2);
}

// The same for a row split in place: tokens [i, i+2) from p on.
int add_pair_of_bytes(PairMaker& maker, const char* p, const char* end, int skip, std::size_t columns) {
    text::TokenRange t[2];
    bool inner_sign;
    std::size_t count = text::row_tokens(p, end, skip, t, 2, &inner_sign);
    if (inner_sign && columns) return add_pair_of_glued_row(maker, p, end, skip, columns);
    if (count == 0) return maker.add_empty();
    return add_pair_of_ranges(maker, t, count);
}

// The first row found with another number of fields than the header has
// columns (the line path and the runs agree on what a field is: see
// row_checks.h).
struct RowProblem {
    bool found = false;
    bool unterminated = false;
    long long line = 0;
    std::string what;
    void fields(const char* b, const char* e, std::size_t columns, long long at, bool terminated) {
        if (found && !unterminated) return;
        std::vector<text::TokenRange> tokens;
        const std::size_t n = row_fields(b, e, columns, tokens);
        if (n == columns) return;
        found = true;
        unterminated = !terminated;
        line = at;
        what = "the row holds " + std::to_string(n) + " field" + (n == 1 ? "" : "s") + " where the value header has " +
               std::to_string(columns) + " columns";
    }
};

// The rows that the stream's own file holds as plain bytes, straight from
// its buffer: the text core reads runs of them (the result and error of each
// row), the pairs are made here. 1 when the blank line ended the block, 0
// when the next line must be taken as usual (see core::RowStop), -1 on
// error, a Ctrl-C included.
// Room for the numbers of one run of plain rows, left unset (the text core
// writes each before it is read): a tally of a few rows need not clear it.
struct RunNumbers {
    explicit RunNumbers(std::size_t rows) : rows(rows), values(rows ? new double[2 * rows] : nullptr) {}
    std::size_t rows;
    std::unique_ptr<double[]> values;
};

int read_plain_rows(LineSource& src, int first, PairMaker& maker, RowList& rows, RunNumbers& numbers,
                    std::size_t* since_check, RowsSeen& seen, RowWatch* places, std::size_t fields,
                    RowCoordinates* coords) {
    for (;;) {
        const char *b, *e;
        if (!src.plain_bytes(&b, &e)) return 0;
        std::size_t most = numbers.rows;
        if (places) {
            // a run ends before each row to be looked at, which is looked at
            // in the buffer first
            std::size_t before = places->rows_before_look(seen.count);
            if (before == 0) {
                const char* nl = static_cast<const char*>(std::memchr(b, '\n', static_cast<std::size_t>(e - b)));
                if (nl && !text::is_blank(b, nl)) places->look(seen.count, b, nl, src.lines_taken() + 1, true);
                before = places->rows_before_look(seen.count + 1);
                before = before < kSignalInterval ? before + 1 : kSignalInterval;
            }
            if (before < most) most = before;
        }
        // rows of another number of fields are left to the line-by-line path,
        // which notes them
        const core::RowScan scan = core::scan_value_rows(b, e, first, numbers.values.get(), most, fields);
        const char* rows_end = scan.why == core::RowStop::kBlank ? line_start(b, scan.stop - 1) : scan.stop;
        // while the run's bytes are still in the cache the scan brought them to
        if (coords && scan.rows) coords->check_run(seen.count, b, rows_end, scan.rows, src.lines_taken() + 1);
        for (std::size_t k = 0; k < scan.rows; ++k)
            if (maker.add(&numbers.values[2 * k], 2) < 0) return -1;
        seen.add_rows(b, rows_end, scan.rows);
        src.take_plain(scan.stop, scan.lines);
        *since_check += scan.lines;
        // At the end of the block too: a Ctrl-C that came during the run is
        // answered inside the stream, not after the record is handed out.
        if (*since_check >= kSignalInterval || scan.why == core::RowStop::kBlank) {
            *since_check = 0;
            if (PyErr_CheckSignals() < 0) {
                rows.set_aside();
                return -1;
            }
        }
        if (scan.why == core::RowStop::kBlank) return 1;
        if (scan.why != core::RowStop::kFull) return 0;
    }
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

// Value blocks in layouts other than columns: MCNP's matrix layouts open
// with the group line ("Energy Bin: ...", "Time Bin: ...", "Total Energy
// Bin", "Total Time Bin") and hold tables; the cell-under-voxel layout opens
// with "Void_Record=..." (MCNP) or an "INDEX ... ncel" header (D1SUNED).
bool opens_unsupported_layout(const Tokens& header) {
    auto word = [&](std::size_t k, const char* text) {
        return k < header.size() && header[k].bytes && header[k].equals(nullptr, text, std::strlen(text)) == 1;
    };
    if ((word(0, "Energy") || word(0, "Time")) && word(1, "Bin:")) return true;
    if (word(0, "Total") && (word(1, "Energy") || word(1, "Time")) && word(2, "Bin")) return true;
    if (header[0].bytes && header[0].starts_with("Void_Record=")) return true;
    // D1SUNED's cell-under-voxel form: per voxel a row "INDEX X Y Z Volume
    // ncel", then the rows of its cells
    return word(0, "INDEX") && word(header.size() - 1, "ncel");
}

// The group line of a matrix layout, in either case ("Energy bin: 0.00E+00
// - 1.00E+36 MeV" as well as MCNP's own "Energy Bin: ...").
bool opens_group_in_any_case(const Tokens& header) {
    auto word = [&](std::size_t k, const char* text) {
        return k < header.size() && header[k].bytes && header[k].equals(nullptr, text, std::strlen(text)) == 1;
    };
    return (word(0, "Energy") || word(0, "Time")) && (word(1, "bin:") || word(1, "Bin:"));
}

bool is_tally_number_line(const Line& line, Tokens& scratch, int* err) {
    *err = 0;
    if (!line.bytes) return false;
    if (scratch.split(line) < 0) {
        *err = -1;
        return false;
    }
    return scratch.size() >= 3 && scratch[0].equals(nullptr, "Mesh", 4) == 1 &&
           scratch[1].equals(nullptr, "Tally", 5) == 1 && scratch[2].equals(nullptr, "Number", 6) == 1;
}

// Passes over the rest of a tally in such a layout: its groups are parted by
// blank lines, so it ends where the next tally begins (not taken) or with the
// file, whatever the blank lines between (a file squeezed by `cat -s` keeps
// one of MCNP's three). With `column_header`: set to the 1-based line of the
// first column header met ("Energy X Y Z Result Rel Error"), which no table
// holds: a value block of columns after a stray group line.
int pass_over_tally(LineSource& src, long long* column_header = nullptr) {
    Tokens scratch;
    Line line;
    for (long count = 1;; ++count) {
        int r = src.peek(0, line);
        if (r < 0) return -1;
        if (r == 0) return 0;
        int err;
        if (is_tally_number_line(line, scratch, &err)) return 0;
        if (err) return -1;
        if (column_header && !*column_header && line.bytes && scratch.size() > 3) {
            for (std::size_t k = 0; k < scratch.size(); ++k)
                if (scratch[k].bytes && scratch[k].equals(nullptr, "Result", 6) == 1) {
                    *column_header = src.lines_taken() + 1;
                    break;
                }
        }
        if (src.next_builtin(line) < 0) return -1;
        if (count % kSignalInterval == 0 && PyErr_CheckSignals() < 0) return -1;
    }
}

// Value headers of MCNP-derived codes with further bin kinds ("Nuclide bin",
// "Cell bin", "Decay time" columns before the result).
bool opens_derived_layout(const Tokens& header) {
    for (std::size_t k = 0; k < header.size(); ++k) {
        const Token& tok = header[k];
        if (!tok.bytes) continue;
        if (tok.equals(nullptr, "Result", 6) == 1) return false;
        if (tok.equals(nullptr, "Nuclide", 7) == 1 || tok.equals(nullptr, "Nuclides", 8) == 1 ||
            tok.equals(nullptr, "Cell", 4) == 1 || tok.equals(nullptr, "Decay", 5) == 1)
            return true;
    }
    return false;
}

// A matrix layout with several energy or time groups parts them by three
// blank lines too: while the next line with text opens another group, its
// block is passed over the same way.
int skip_further_groups(LineSource& src) {
    Tokens scratch;
    Line line;
    for (;;) {
        std::size_t k = 0;
        for (;; ++k) {
            int r = src.peek(k, line);
            if (r < 0) return -1;
            if (r == 0) return 0;
            if (scratch.split(line) < 0) return -1;
            if (!scratch.empty()) break;
            if (k > 64) return 0;
        }
        if (!opens_unsupported_layout(scratch)) return 0;
        for (std::size_t j = 0; j <= k; ++j)
            if (src.next_builtin(line) < 0) return -1;
        if (skip_unsupported_block(src) < 0) return -1;
    }
}

// The axis order and the column index i from the header tokens.
struct Columns {
    int index = 3;
    Ref order;
    std::size_t count = 0;  // columns of the header ("Rel Error", "Rslt * Vol" count as one); 0: unknown
    std::string letters;    // the order, when it is ASCII ("" otherwise)
    bool energy_column = false;
};

// Column headings of more than one word.
std::size_t column_count(const Tokens& header) {
    std::size_t count = 0;
    for (std::size_t k = 0; k < header.size(); ++k) {
        ++count;
        const Token& tok = header[k];
        if (!tok.bytes) continue;
        if (tok.equals(nullptr, "Rel", 3) == 1 && k + 1 < header.size() && header[k + 1].bytes &&
            header[k + 1].equals(nullptr, "Error", 5) == 1)
            k += 1;
        else if (tok.equals(nullptr, "Rslt", 4) == 1 && k + 2 < header.size() && header[k + 1].bytes &&
                 header[k + 1].equals(nullptr, "*", 1) == 1 && header[k + 2].bytes &&
                 header[k + 2].equals(nullptr, "Vol", 3) == 1)
            k += 2;
    }
    return count;
}

// Time bins add a "Time" column ("Energy Time X Y Z Result ..." or "Time X Y
// Z Result ..."): the result then stands where the "Result" heading does, and
// the time axis has the letter "T". -1: the header has no Time column.
int time_column_result(const Tokens& header) {
    bool time = false;
    for (std::size_t k = 0; k < header.size(); ++k) {
        if (!header[k].bytes) continue;
        if (header[k].equals(nullptr, "Time", 4) == 1) time = true;
        if (time && header[k].equals(nullptr, "Result", 6) == 1) return static_cast<int>(k);
    }
    return -1;
}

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
    out.count = column_count(header);
    int time_result = time_column_result(header);
    if (time_result >= 0) out.index = time_result;
    std::string ascii = energy ? "" : "e";
    Ref order;
    std::size_t n = header.size() < static_cast<std::size_t>(out.index) ? header.size() : out.index;
    for (std::size_t k = 0; k < n; ++k) {
        const Token& tok = header[k];
        if (time_result >= 0 && tok.bytes && tok.equals(nullptr, "Time", 4) == 1 && !order) {
            ascii.push_back('T');
            continue;
        }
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
    if (!order) {
        order.reset(compat::str_from(ascii.data(), static_cast<Py_ssize_t>(ascii.size())));
        out.letters = ascii;
    }
    out.energy_column = energy != 0;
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

// ---- rows checked against their place
//
// The energy and time columns of a row name the bin it belongs to: the bin's
// upper bound as MCNP prints it ("1.000E+00"), or "Total" for the total over
// the bins. Rows run through the axes of the order, the last fastest, so
// each bin of the energy (or time) axis holds a run of rows of one label.
// The rows where a run ends and the next begins are looked at: a row lost
// or written twice, or a bin missing, shows there as a label that is not the
// place's, long before any value is handed out under another bin's labels.
// The labels in between repeat the same bytes and are not looked at.
struct LabelAxis {
    std::size_t token = 0;       // the row's token that names the bin
    std::size_t group_rows = 1;  // rows of one bin
    std::size_t bins = 1;        // the total included
    bool total = false;          // the last bin is the total
    std::vector<double> upper;   // upper bounds of the other bins
    const char* name = "";
};

class RowPlaces : public RowWatch {
public:
    // From the bins and the header: 0, or -1 with an exception set. Nothing
    // is looked at when the header names no label column or does not fit
    // the bins.
    int setup(PyObject* bins, const Columns& columns) {
        if (!bins || !PyDict_CheckExact(bins) || columns.letters.empty()) return 0;
        const std::string& h = columns.letters;
        std::vector<std::size_t> sizes(h.size());
        std::vector<PyObject*> axes(h.size());
        std::size_t product = 1;
        for (std::size_t k = 0; k < h.size(); ++k) {
            char key[2] = {h[k], 0};
            PyObject* axis = PyDict_GetItemString(bins, key);  // borrowed
            if (!axis || !PyTuple_CheckExact(axis) || PyTuple_GET_SIZE(axis) < 2) return 0;
            sizes[k] = static_cast<std::size_t>(PyTuple_GET_SIZE(axis) - 1);
            if (product > (std::size_t(1) << 40) / sizes[k]) return 0;
            product *= sizes[k];
            axes[k] = axis;
        }
        for (std::size_t k = 0; k < h.size(); ++k) {
            const bool energy = h[k] == 'e' && columns.energy_column && k == 0;
            if (!energy && h[k] != 'T') continue;
            LabelAxis a;
            a.token = columns.energy_column ? k : k - 1;
            a.bins = sizes[k];
            a.name = energy ? "energy" : "time";
            std::size_t group = 1;
            for (std::size_t j = k + 1; j < h.size(); ++j) group *= sizes[j];
            a.group_rows = group;
            PyObject* axis = axes[k];
            const Py_ssize_t n = PyTuple_GET_SIZE(axis);
            a.total = compat::str_check(PyTuple_GET_ITEM(axis, n - 1));
            for (Py_ssize_t j = 1; j < n - (a.total ? 1 : 0); ++j) {
                double v = PyFloat_AsDouble(PyTuple_GET_ITEM(axis, j));
                if (v == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return 0;
                }
                a.upper.push_back(v);
            }
            if (a.upper.size() + (a.total ? 1 : 0) != a.bins) return 0;
            axes_.push_back(a);
        }
        cells_ = product;
        step_ = 0;
        for (const LabelAxis& a : axes_)
            if (!step_ || a.group_rows < step_) step_ = a.group_rows;
        return 0;
    }
    bool active() const { return step_ != 0; }

    std::size_t rows_before_look(std::size_t row) const override {
        if (!step_ || row >= cells_) return static_cast<std::size_t>(-1);
        const std::size_t m = row % step_;
        return m == 0 || m == step_ - 1 ? 0 : step_ - 1 - m;
    }

    void look(std::size_t row, const char* b, const char* e, long long line, bool terminated) override {
        if (row >= cells_ || (found_ && !found_unterminated_)) return;
        if (!terminated && found_) return;
        text::TokenRange t;
        std::vector<text::TokenRange> tokens;
        const char* p = b;
        while (text::next_token(p, e, t)) tokens.push_back(t);
        bool fits = true;
        std::string says, place;
        for (const LabelAxis& a : axes_) {
            const std::size_t bin = (row / a.group_rows) % a.bins;
            const bool total = a.total && bin + 1 == a.bins;
            char expected[32];
            if (total)
                std::snprintf(expected, sizeof expected, "Total");
            else
                std::snprintf(expected, sizeof expected, "%.3E", a.upper[bin]);
            if (a.token >= tokens.size()) return;  // a short row: its field count tells
            const std::string label(tokens[a.token].begin, tokens[a.token].end);
            if (!label_fits(tokens[a.token], total, total ? 0.0 : a.upper[bin])) fits = false;
            says += std::string(says.empty() ? "" : ", ") + a.name + " " + printable(label);
            place += std::string(place.empty() ? "" : ", ") + a.name + " " + expected;
        }
        if (fits) return;
        found_ = true;
        found_unterminated_ = !terminated;
        line_ = line;
        what_ = "the row is for " + says + "; its place in the block is " + place;
    }

    bool found() const { return found_; }
    bool found_unterminated() const { return found_unterminated_; }
    long long line() const { return line_; }
    const std::string& what() const { return what_; }

private:
    static bool label_fits(const text::TokenRange& t, bool total, double upper) {
        if (total) return t.equals("Total", 5);
        double v;
        if (!parse_plain_double(t.begin, t.end, &v)) return false;
        // the bins line prints bounds with two decimals, the rows with three
        return std::fabs(v - upper) <= 6e-3 * std::fabs(upper) || v == upper;
    }
    static std::string printable(const std::string& s) {
        std::string out;
        for (unsigned char c : s) {
            if (c >= 0x20 && c < 0x7f) {
                out.push_back(static_cast<char>(c));
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            }
            if (out.size() > 40) break;
        }
        return out;
    }

    std::vector<LabelAxis> axes_;
    std::size_t cells_ = 0;
    std::size_t step_ = 0;  // the smallest run of one label
    bool found_ = false, found_unterminated_ = false;
    long long line_ = 0;
    std::string what_;
};

// The coordinate check of a block from its bins and header (see
// coord_checks.h); left inactive when the header's order or the bins do not
// give it. 0, or -1 with an exception set.
int setup_coordinates(RowCoordinates& coords, PyObject* bins, const Columns& columns) {
    if (!bins || !PyDict_CheckExact(bins) || columns.letters.empty()) return 0;
    const std::string& h = columns.letters;
    std::vector<std::size_t> sizes(h.size());
    std::vector<CoordAxis> axes;
    std::vector<int> axis_of_size;
    std::size_t cells = 1, first_token = static_cast<std::size_t>(-1);
    for (std::size_t k = 0; k < h.size(); ++k) {
        char key[2] = {h[k], 0};
        PyObject* axis = PyDict_GetItemString(bins, key);  // borrowed
        if (!axis || !PyTuple_CheckExact(axis) || PyTuple_GET_SIZE(axis) < 2) return 0;
        sizes[k] = static_cast<std::size_t>(PyTuple_GET_SIZE(axis) - 1);
        if (cells > (std::size_t(1) << 40) / sizes[k]) return 0;
        cells *= sizes[k];
        const bool energy = h[k] == 'e' && k == 0;
        if (energy || h[k] == 'T') continue;
        if (k == 0 && !columns.energy_column) return 0;
        CoordAxis a;
        a.token = columns.energy_column ? k : k - 1;
        if (first_token == static_cast<std::size_t>(-1)) first_token = a.token;
        a.name = h[k] == 't' ? "theta" : std::string(1, h[k]);
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(axis); ++j) {
            PyObject* bound = PyTuple_GET_ITEM(axis, j);
            if (!PyFloat_CheckExact(bound)) return 0;
            a.bounds.push_back(PyFloat_AS_DOUBLE(bound));
        }
        axes.push_back(a);
        axis_of_size.push_back(static_cast<int>(k));
    }
    if (axes.empty()) return 0;
    coords.setup(axes, sizes, axis_of_size, first_token, columns.count, cells);
    return 0;
}

}  // namespace

PyObject* read_tally_vals_core(LineSource& src, const Line* l1, PyObject* storevalues, std::size_t size_hint,
                               ValueBlockEnding* ending) {
    FirstTokens header;
    if (find_first_tokens(src, l1, header) < 0) return nullptr;
    if (ending && (header.native ? !header.found : header.object.get() == Py_None)) {
        ending->no_header = true;
        return PyTuple_Pack(2, Py_None, Py_None);
    }
    RowsSeen seen;

    int unsupported;
    if (!header.native)
        unsupported = PySequence_Contains(header.object.get(), names.dash);
    else if (!header.found)
        unsupported = PySequence_Contains(Py_None, names.dash);  // the interpreter's TypeError
    else
        unsupported = header.tokens.contains(names.dash, "-", 1);
    if (unsupported < 0) return nullptr;
    const long long header_line = src.lines_taken();
    if (unsupported) {
        // MCNP's matrix layouts write the group's bounds with a " - "
        // between them; a dash anywhere else is a header this reader does
        // not know
        const bool group = header.native && (opens_unsupported_layout(header.tokens) ||
                                             opens_group_in_any_case(header.tokens));
        const std::string opens =
            "its value block opens with '" +
            (header.native ? header.tokens.quoted() : quoted_object(header.object.get())) + "'";
        if (ending) ending->passed_over.note(group, header_line, opens);
        if (ending && src.can_look_ahead()) {
            // the tally ends where the next begins; a group line before a
            // block of columns is no matrix layout but a stray line
            long long columns_at = 0;
            if (pass_over_tally(src, group ? &columns_at : nullptr) < 0) return nullptr;
            if (columns_at)
                ending->passed_over.note(false, header_line,
                                         opens + " before the column header of line " + std::to_string(columns_at));
            return PyTuple_Pack(2, Py_None, Py_None);
        }
        if (skip_unsupported_block(src) < 0) return nullptr;
        if (src.can_look_ahead() && skip_further_groups(src) < 0) return nullptr;
        return PyTuple_Pack(2, Py_None, Py_None);
    }
    if (header.native && src.can_look_ahead() &&
        (opens_unsupported_layout(header.tokens) || opens_derived_layout(header.tokens))) {
        // D1SUNED's own: bins of nuclides, cells or decay times, cells
        // under voxels ("INDEX ... ncel"), tables of the total group alone
        const bool total_group = header.tokens[0].bytes && header.tokens[0].equals(nullptr, "Total", 5) == 1;
        const bool derived = total_group || opens_derived_layout(header.tokens) ||
                             (header.tokens[0].bytes && header.tokens[0].equals(nullptr, "INDEX", 5) == 1);
        if (ending) ending->passed_over.note(true, header_line, "a layout this reader passes over", derived);
        if (pass_over_tally(src) < 0) return nullptr;
        return PyTuple_Pack(2, Py_None, Py_None);
    }

    Columns columns;
    if ((header.native ? columns_of_tokens(header.tokens, columns) : columns_of_object(header.object.get(), columns)) <
        0)
        return nullptr;
    const int i = columns.index;

    StoreFlag store(storevalues);
    RowList rows;
    // Room for the rows the bins announce, as far as the rest of the file can
    // hold them (a row takes two bytes at the least); when the size of the
    // file is unknown, for a modest number of them: the rest grows as rows come.
    long long left = src.bytes_left();
    std::size_t fit = left >= 0 ? static_cast<std::size_t>(left / 2 + 1) : kReserveUnknownSize;
    rows.reserve(size_hint < fit ? size_hint : fit);
    bool generic_rows = false;  // rows split by the interpreter: their floats come from float()
    PairMaker maker(rows);
    Tokens tokens;
    Line line;
    Ref loop;
    if (src.loop_begin(loop) < 0) return nullptr;
    // On the stream's own file the rows are checked against their place:
    // the labels where a bin's rows begin and end, and, where values are
    // read, the number of fields of every row.
    RowPlaces places;
    RowProblem problem;
    if (ending && header.native && places.setup(ending->bins, columns) < 0) return nullptr;
    RowWatch* watch = places.active() ? &places : nullptr;
    // and the coordinates of every row whose values are read
    RowCoordinates coordinates;
    if (ending && header.native && !store.always_false() && setup_coordinates(coordinates, ending->bins, columns) < 0)
        return nullptr;
    RowCoordinates* coords = coordinates.active() ? &coordinates : nullptr;
    const std::size_t fields = ending && header.native ? columns.count : 0;
    int skipped = store.always_false() && src.buffered() ? src.skip_to_blank_line(seen, watch) : 2;
    if (skipped < 0) return nullptr;
    // Rows stored from the stream's own file: runs of plain rows at once, the
    // others (and the lines the text core leaves) one by one below.
    const bool plain_runs = store.always_true() && src.buffered();
    RunNumbers numbers(plain_runs ? kSignalInterval : 0);
    std::size_t since_check = 0;
    bool by_end_of_file = skipped == 0;
    for (long count = 1; skipped == 2; ++count) {
        if (plain_runs) {
            int done = read_plain_rows(src, i, maker, rows, numbers, &since_check, seen, watch, fields, coords);
            if (done < 0) return nullptr;
            if (done) break;
        }
        int r = src.loop_next(loop, line);
        if (r < 0) return nullptr;
        if (r == 0) {
            by_end_of_file = true;
            break;
        }
        if (line.bytes) {
            const char* p = line.begin;
            while (p < line.end && core::is_space(*p)) ++p;
            const bool terminated = line.crlf != 0 || (line.end > line.begin && line.end[-1] == '\n');
            if (p == line.end) {
                // the blank line that ends the block; white space without a
                // line end is where the file ends
                if (!terminated) by_end_of_file = true;
                break;
            }
            if (watch && places.rows_before_look(seen.count) == 0)
                places.look(seen.count, line.begin, line.end, src.lines_taken(), terminated);
            seen.add(line.begin, line.end, terminated);
            if (!terminated && ending && last_row_cut(seen, fields, i)) {
                // the file ends inside this row: no number is read from it
                by_end_of_file = true;
                break;
            }
            int wanted = store.test();
            if (wanted < 0) return nullptr;
            if (wanted) {
                if (coords) coords->check_row(seen.count - 1, line.begin, line.end, src.lines_taken(), terminated);
                if (fields) problem.fields(line.begin, line.end, fields, src.lines_taken(), terminated);
                if (add_pair_of_bytes(maker, p, line.end, i, columns.count) < 0) return nullptr;
            }
        } else {
            if (tokens.split(line) < 0) return nullptr;
            if (tokens.empty()) break;
            seen.add_opaque();
            generic_rows = true;
            int wanted = store.test();
            if (wanted < 0) return nullptr;
            if (wanted && fields && tokens.size() != fields && !(problem.found && !problem.unterminated)) {
                problem.found = true;
                problem.unterminated = false;
                problem.line = src.lines_taken();
                problem.what = "the row holds " + std::to_string(tokens.size()) + " fields where the value header has " +
                               std::to_string(fields) + " columns";
            }
            if (wanted) {
                std::size_t have = tokens.size() > static_cast<std::size_t>(i) ? tokens.size() - i : 0;
                Ref pair(have ? pair_of(&tokens[i], have < 2 ? have : 2) : PyTuple_New(0));
                if (!pair) return nullptr;
                rows.push(std::move(pair));
            }
        }
        if (count % kSignalInterval == 0 && PyErr_CheckSignals() < 0) {
            rows.set_aside();
            return nullptr;
        }
    }

    int wanted = store.test();
    if (wanted < 0) return nullptr;
    Ref val(wanted ? rows.to_tuple() : Ref::borrow(names.none_pair).release());
    if (!val) return nullptr;
    // It holds only pairs of floats, which are themselves untracked: the
    // collector need not walk it.
    if (wanted && !generic_rows) PyObject_GC_UnTrack(val.get());
    if (ending) {
        ending->by_end_of_file = by_end_of_file;
        ending->rows = seen;
        ending->counted = true;
        ending->columns = fields;
        ending->first = i;
        // the first row out of place, by line; on one line its labels first,
        // then its coordinates, then its count of fields
        if (places.found() && (!problem.found || places.line() <= problem.line) &&
            (!coordinates.found() || places.line() <= coordinates.line())) {
            ending->problem = places.what();
            ending->problem_line = places.line();
            ending->problem_unterminated = places.found_unterminated();
        } else if (coordinates.found() && (!problem.found || coordinates.line() <= problem.line)) {
            ending->problem = coordinates.what();
            ending->problem_line = coordinates.line();
            ending->problem_unterminated = coordinates.found_unterminated();
        } else if (problem.found) {
            ending->problem = problem.what;
            ending->problem_line = problem.line;
            ending->problem_unterminated = problem.unterminated;
        }
    }
    return PyTuple_Pack(2, columns.order.get(), val.get());
}

int pass_over_rest_of_tally(LineSource& src) { return pass_over_tally(src); }

PyObject* read_tally_vals_body(PyObject** p, PyObject*) {
    PyObject* storevalues = p[2];
    return with_caller_lines(p[0], p[1], [storevalues](LineSource& src, const Line* l1) {
        return read_tally_vals_core(src, l1, storevalues);
    });
}

}  // namespace meshtal
