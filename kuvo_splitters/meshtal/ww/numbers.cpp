// The numbers of a WWINP file, both ways, without a Python object per value.
//
//     n, pos = parse(data, start, out, first, count, record=0)
//     text = format(values, digits=5, per_line=6)
//
// parse() reads up to `count` white-space separated numbers of the bytes
// `data` from byte `start` into the float64 buffer `out` from index `first`,
// each to the double the interpreter's float() gives (and Fortran's E format
// without the E, "0.10000-100", which MCNP writes for three-digit
// exponents). It stops at the first token it does not know, or at the end of
// the data: `n` is the count read, `pos` the byte after the last one read
// (when all were read) or where the token it stopped at begins (the caller
// then asks float() about that token, or reports it with its line number).
// With `record`, the count of values of each record (a lower-bound group),
// a block in MCNP's own layout is cut at line starts and parsed in one pass.
//
// format() writes values as Fortran's G editing does in MCNP's 6g13.5
// records, six fields a line: a value from 0.1 to 99999.5 (once rounded to
// five digits) in F form with four blanks after it ("   15.000    ",
// "   11571.    "), others in E form with a leading zero ("  0.10000E-07"),
// zero as "   0.0000    ". A value that five digits do not carry exactly is
// written with as many as it needs (at most 17) in a field that much wider,
// G(d+8).d, so that every value reads back to its own double.
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../core/decimal.h"
#include "../frame/compat.h"

namespace meshtal {
namespace ww {
namespace {

// blank, \t, \n, \v, \f, \r: the white space of bytes.split()
inline bool is_space(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= 4; }

// A number token as the interpreter's float() reads it, or in Fortran's
// E format without the E; false: not one of these (the caller decides).
// The shapes every writer of these files uses, [sign] digits . digits
// [E [sign] digits], of at most 15 significant digits and a power of ten
// of at most 22 once the point is moved to the end: then the digits as an
// integer and the power of ten are both exact doubles, and one
// multiplication or division rounds correctly (Clinger's fast path).
const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The digits m (an exact double) times ten to the k, signed, into *value:
// false when the power is beyond the exact ones.
inline bool exact_value(std::uint64_t m, int k, bool negative, double* value) {
    double v = static_cast<double>(m);
    if (m == 0) {
        v = 0.0;
    } else if (k >= 0 && k <= 22) {
        v *= kPowers[k];
    } else if (k < 0 && k >= -22) {
        v /= kPowers[-k];
    } else {
        return false;
    }
    *value = negative ? -v : v;
    return true;
}

// From p (the data ending at e): true, with *value and *stop at the byte
// after the number, when a number of that shape ends at white space (or e).
bool parse_simple(const char* p, const char* e, double* value, const char** stop) {
    bool negative = false;
    if (p < e && (*p == '-' || *p == '+')) negative = *p++ == '-';
    std::uint64_t m = 0;
    int digits = 0, after_point = 0, seen = 0;
    bool point = false;
    for (; p < e; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            ++seen;
            if (m || c != '0') ++digits;
            if (digits > 15) return false;
            m = m * 10 + static_cast<unsigned>(c - '0');
            if (point) ++after_point;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!seen) return false;
    int exponent = 0;
    if (p < e && (*p == 'E' || *p == 'e')) {
        ++p;
        bool exp_negative = false;
        if (p < e && (*p == '-' || *p == '+')) exp_negative = *p++ == '-';
        int exp_digits = 0;
        for (; p < e && *p >= '0' && *p <= '9'; ++p) {
            if (++exp_digits > 3) return false;
            exponent = exponent * 10 + (*p - '0');
        }
        if (!exp_digits) return false;
        if (exp_negative) exponent = -exponent;
    }
    if (p < e && !is_space(*p)) return false;
    if (!exact_value(m, exponent - after_point, negative, value)) return false;
    *stop = p;
    return true;
}

// MCNP's own 6g13.5 fields, read at their places: "0.ddddd" (F form below
// 1), the same with "E+dd" or "E-dd" after it (E form), or six characters of
// five digits and a point ("15.000", "11571.", "0.0000"), with or without a
// minus. These are nearly every token of a file MCNP wrote, and a fixed
// shape takes no loop that ends on the data (each one a branch the processor
// guesses wrong now and then). The value is the one parse_simple gives (the
// same digits as an integer, the same power of ten); false for any other
// shape, and near the end of the data, where parse_simple reads it.
inline bool parse_g5(const char* q, const char* end, double* value, const char** stop) {
    const bool negative = *q == '-';
    const char* s = q + negative;
    if (end - s < 8) return false;
    unsigned m = 0;
    int after;
    const char* t;
    if (s[0] == '0' && s[1] == '.' && static_cast<unsigned char>(s[6] - '0') <= 9) {
        for (int i = 2; i < 7; ++i) {
            unsigned d = static_cast<unsigned char>(s[i] - '0');
            if (d > 9) return false;
            m = m * 10 + d;
        }
        after = 5;
        t = s + 7;
    } else {
        int point = -1;
        for (int i = 0; i < 6; ++i) {
            char c = s[i];
            if (c == '.' && point < 0) {
                point = i;
                continue;
            }
            unsigned d = static_cast<unsigned char>(c - '0');
            if (d > 9) return false;
            m = m * 10 + d;
        }
        if (point < 0) return false;
        after = 5 - point;
        t = s + 6;
    }
    int k = -after;
    if (*t == 'E') {
        if (end - t < 4 || (t[1] != '-' && t[1] != '+')) return false;
        unsigned d1 = static_cast<unsigned char>(t[2] - '0'), d2 = static_cast<unsigned char>(t[3] - '0');
        if (d1 > 9 || d2 > 9) return false;
        int exponent = static_cast<int>(d1 * 10 + d2);
        k += t[1] == '-' ? -exponent : exponent;
        t += 4;
    }
    if (t < end && !is_space(*t)) return false;
    if (!exact_value(m, k, negative, value)) return false;
    *stop = t;
    return true;
}

bool parse_token(const char* b, const char* e, double* value) {
    const char* stop;
    if (parse_simple(b, e, value, &stop)) return true;
    if (parse_plain_double(b, e, value)) return true;
    if (parse_fortran_double(b, e, value)) return true;
    // Fortran's D exponent ("1.0D+00"), as E
    char buf[64];
    std::size_t n = static_cast<std::size_t>(e - b);
    if (n >= sizeof buf) return false;
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
        buf[i] = b[i];
        if (b[i] == 'D' || b[i] == 'd') {
            buf[i] = 'E';
            changed = true;
        }
    }
    return changed && parse_plain_double(buf, buf + n, value);
}

struct Buffer {
    Py_buffer view;
    bool held = false;
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
};

// Where parsing [b, e) stopped: the numbers read and the byte after the last
// one (or the start of the token it could not read).
struct Parsed {
    Py_ssize_t n = 0;
    const char* pos = nullptr;
    bool failed = false;
};

Parsed parse_range(const char* p, const char* end, double* dest, Py_ssize_t count) {
    Parsed r;
    r.pos = p;
    while (r.n < count) {
        const char* q = p;
        while (q < end && is_space(*q)) ++q;
        if (q == end) {
            r.pos = q;
            break;
        }
        double v;
        const char* t;
        if (parse_g5(q, end, &v, &t) || parse_simple(q, end, &v, &t)) {  // the common shapes, read as they are scanned
            dest[r.n++] = v;
            p = t;
            r.pos = t;
            continue;
        }
        t = q;
        while (t < end && !is_space(*t)) ++t;
        if (!parse_token(q, t, &v)) {
            r.pos = q;
            r.failed = true;
            break;
        }
        dest[r.n++] = v;
        p = t;
        r.pos = t;
    }
    return r;
}

// The tokens of [p, end): the bytes that are not white space after one that
// is (or at p), counted without a branch so that the loop is vectorised.
Py_ssize_t count_tokens(const char* p, const char* end) {
    if (p == end) return 0;
    Py_ssize_t n = is_space(*p) ? 0 : 1;
    const std::size_t len = static_cast<std::size_t>(end - p);
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    for (std::size_t i = 1; i < len; ++i) {
        unsigned prev = (u[i - 1] == ' ') | (static_cast<unsigned char>(u[i - 1] - '\t') <= 4);
        unsigned here = (u[i] == ' ') | (static_cast<unsigned char>(u[i] - '\t') <= 4);
        n += prev & (here ^ 1u);
    }
    return n;
}

// Large blocks are cut at white space into pieces, one thread each: the
// pieces' tokens are counted first (so that each knows where its numbers
// go and the block ends after `count` of them), then parsed side by side.
// A piece that meets a token it does not know makes the whole block be
// parsed again on one thread up to there, so that the result is that of
// parse_range.
Parsed parse_cut(const char* p, const char* end, double* dest, Py_ssize_t count);

const std::size_t kPieceBytes = std::size_t(1) << 22;
const std::size_t kMaxThreads = 16;
// the pieces of a block in MCNP's layout, handed out to the threads in turn
const std::size_t kRegularPieceBytes = std::size_t(1) << 20;

Parsed parse_block(const char* p, const char* end, double* dest, Py_ssize_t count) {
    // The bytes the count needs, from the length of the first tokens (and a
    // margin): the block of one particle is cut without counting those of
    // the next ones. Too few tokens there: the whole rest is taken.
    const char* full_end = end;
    {
        const char* sample_end = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), 1 << 16);
        Py_ssize_t sampled = count_tokens(p, sample_end);
        if (sampled > 16 && sample_end < end) {
            double per_token = static_cast<double>(sample_end - p) / static_cast<double>(sampled);
            double want = per_token * static_cast<double>(count) * 1.05 + (1 << 16);
            if (want < static_cast<double>(end - p)) {
                const char* c = p + static_cast<std::size_t>(want);
                while (c < end && !is_space(*c)) ++c;
                end = c;
            }
        }
    }
    Parsed r = parse_cut(p, end, dest, count);
    if (r.failed || r.n == count || end == full_end) return r;
    return parse_cut(p, full_end, dest, count);
}

Parsed parse_cut(const char* p, const char* end, double* dest, Py_ssize_t count) {
    std::size_t bytes = static_cast<std::size_t>(end - p);
    unsigned hw = std::thread::hardware_concurrency();
    std::size_t threads = std::min<std::size_t>(hw ? hw : 1, kMaxThreads);
    threads = std::min(threads, bytes / kPieceBytes);
    // at about 13 bytes a number, the region the count needs, and a margin
    if (threads < 2 || count < static_cast<Py_ssize_t>(kPieceBytes / 16)) return parse_range(p, end, dest, count);
    std::vector<const char*> cuts(threads + 1);
    cuts[0] = p;
    cuts[threads] = end;
    for (std::size_t i = 1; i < threads; ++i) {
        const char* c = p + bytes * i / threads;
        if (c < cuts[i - 1]) c = cuts[i - 1];
        while (c < end && !is_space(*c)) ++c;
        cuts[i] = c;
    }
    std::vector<Py_ssize_t> counts(threads);
    {
        std::vector<std::thread> pool;
        for (std::size_t i = 0; i < threads; ++i)
            pool.emplace_back([&, i]() { counts[i] = count_tokens(cuts[i], cuts[i + 1]); });
        for (auto& t : pool) t.join();
    }
    std::vector<Py_ssize_t> first(threads), wanted(threads);
    Py_ssize_t total = 0;
    for (std::size_t i = 0; i < threads; ++i) {
        first[i] = total;
        wanted[i] = std::max<Py_ssize_t>(0, std::min(counts[i], count - total));
        total += counts[i];
    }
    std::vector<Parsed> parts(threads);
    {
        std::vector<std::thread> pool;
        for (std::size_t i = 0; i < threads; ++i) {
            if (!wanted[i]) continue;
            pool.emplace_back([&, i]() { parts[i] = parse_range(cuts[i], cuts[i + 1], dest + first[i], wanted[i]); });
        }
        for (auto& t : pool) t.join();
    }
    Parsed r;
    r.pos = p;
    for (std::size_t i = 0; i < threads; ++i) {
        if (!wanted[i]) break;
        if (parts[i].failed || parts[i].n != wanted[i]) return parse_range(p, end, dest, count);
        r.n += parts[i].n;
        r.pos = parts[i].pos;
    }
    if (r.n < count) r.pos = end;  // the data ended
    return r;
}

// MCNP's own layout, one pass: records of `record` values, each starting a
// line, six fields of one width a line. Where a block is so laid out, the
// byte where each line begins tells how many numbers come before it, so the
// block is cut at line starts and every piece parses straight into its place,
// without counting tokens first. Each piece must then hold exactly the
// numbers its place says and nothing after them: if every piece does, each
// one began where it was said to (by induction from the first), and the
// result is parse_range's. Otherwise false, and nothing is claimed (the
// caller parses the block again).
bool parse_regular(const char* p, const char* end, double* dest, Py_ssize_t count, Py_ssize_t record,
                   Parsed* result) {
    if (record <= 0 || count <= 0 || count % record) return false;
    const char* s = p;
    while (s < end && is_space(*s)) ++s;
    const char* line = s;
    while (line > p && line[-1] != '\n') --line;
    if (line == p || s == end) return false;  // the block must start a line of its own
    const char* nl = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    if (!nl) return false;
    const std::size_t eol = nl > line && nl[-1] == '\r' ? 2 : 1;
    const std::size_t first_fields = static_cast<std::size_t>(std::min<Py_ssize_t>(record, 6));
    const std::size_t text = static_cast<std::size_t>(nl - line) + 1 - eol;
    if (text % first_fields) return false;
    const std::size_t width = text / first_fields;
    const std::size_t line_bytes = 6 * width + eol;
    const std::size_t full = static_cast<std::size_t>(record / 6), rest = static_cast<std::size_t>(record % 6);
    const std::size_t record_bytes = full * line_bytes + (rest ? rest * width + eol : 0);
    const std::size_t records = static_cast<std::size_t>(count / record);
    if (records > static_cast<std::size_t>(end - line) / record_bytes) return false;
    const std::size_t total = records * record_bytes;
    if (line[total - 1] != '\n') return false;
    unsigned hw = std::thread::hardware_concurrency();
    std::size_t threads = std::min<std::size_t>(hw ? hw : 1, kMaxThreads);
    threads = std::max<std::size_t>(1, std::min(threads, total / kPieceBytes));
    // Many more pieces than threads, taken one after the other by whichever
    // thread is free: on a busy machine a thread that loses its processor
    // for a while then holds up one small piece, not a share of the block.
    const std::size_t wanted_pieces = threads > 1 ? std::max<std::size_t>(threads, total / kRegularPieceBytes) : 1;
    // piece i: bytes [cut[i], cut[i + 1]) from `line`, numbers from place[i]
    std::vector<std::size_t> cut(1, 0);
    std::vector<Py_ssize_t> place(1, 0);
    for (std::size_t i = 1; i < wanted_pieces; ++i) {
        std::size_t o = total / wanted_pieces * i;
        std::size_t rec = o / record_bytes;
        std::size_t in_line = std::min((o % record_bytes) / line_bytes, full);
        std::size_t at = rec * record_bytes + in_line * line_bytes;
        if (at <= cut.back()) continue;
        cut.push_back(at);
        place.push_back(static_cast<Py_ssize_t>(rec) * record + static_cast<Py_ssize_t>(in_line * 6));
    }
    cut.push_back(total);
    place.push_back(count);
    const std::size_t pieces = cut.size() - 1;
    std::vector<char> good(pieces, 0);
    std::vector<const char*> last(pieces, nullptr);
    std::atomic<bool> broken{false};
    auto work = [&](std::size_t i) {
        if (broken.load(std::memory_order_relaxed)) return;
        const char* b = line + cut[i];
        const char* e = line + cut[i + 1];
        if (i && b[-1] != '\n') return;
        Py_ssize_t want = place[i + 1] - place[i];
        Parsed r = parse_range(b, e, dest + place[i], want);
        bool ok = !r.failed && r.n == want;
        for (const char* c = r.pos; ok && c < e; ++c)
            if (!is_space(*c)) ok = false;
        if (!ok) {
            broken.store(true, std::memory_order_relaxed);  // the block is parsed again: the rest is of no use
            return;
        }
        last[i] = r.pos;
        good[i] = 1;
    };
    if (pieces == 1) {
        work(0);
    } else {
        std::atomic<std::size_t> next{0};
        auto worker = [&]() {
            for (std::size_t i = next++; i < pieces; i = next++) work(i);
        };
        std::vector<std::thread> pool;
        for (std::size_t i = 0; i < std::min(threads, pieces); ++i) pool.emplace_back(worker);
        for (auto& t : pool) t.join();
    }
    for (std::size_t i = 0; i < pieces; ++i)
        if (!good[i]) return false;
    result->n = count;
    result->pos = last[pieces - 1];
    result->failed = false;
    return true;
}

PyObject* parse(PyObject*, PyObject* args) {
    PyObject* data_obj;
    PyObject* out_obj;
    Py_ssize_t start, first, count, record = 0;
    if (!PyArg_ParseTuple(args, "OnOnn|n:parse", &data_obj, &start, &out_obj, &first, &count, &record))
        return nullptr;
    Buffer data, out;
    if (PyObject_GetBuffer(data_obj, &data.view, PyBUF_SIMPLE) < 0) return nullptr;
    data.held = true;
    if (PyObject_GetBuffer(out_obj, &out.view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
    out.held = true;
    Py_ssize_t capacity = out.view.len / static_cast<Py_ssize_t>(sizeof(double));
    if (start < 0 || start > data.view.len || first < 0 || count < 0 || first + count > capacity) {
        PyErr_SetString(PyExc_ValueError, "parse: start, first or count out of the buffers");
        return nullptr;
    }
    const char* base = static_cast<const char*>(data.view.buf);
    double* dest = static_cast<double*>(out.view.buf) + first;
    Parsed r;
    bool made = true;
    Py_BEGIN_ALLOW_THREADS
    try {
        if (!parse_regular(base + start, base + data.view.len, dest, count, record, &r))
            r = parse_block(base + start, base + data.view.len, dest, count);
    } catch (const std::exception&) {
        made = false;  // no thread or no memory: one thread does it all
    }
    if (!made) r = parse_range(base + start, base + data.view.len, dest, count);
    Py_END_ALLOW_THREADS
    return Py_BuildValue("nn", r.n, static_cast<Py_ssize_t>(r.pos - base));
}

// One G(d+8).d field of x appended to out, d = max(digits, the digits x
// needs to read back): the shortest digits that read back to x (std::to_chars),
// padded with zeros to d. Fortran's choice between F and E form is made on
// the value rounded to d digits, which is these digits themselves.
void g_field(double x, int digits, std::string& out) {
    char buf[64];
    char digit_chars[32];
    int ndigits = 0;
    int exp10 = 0;
    if (x != 0.0) {
        auto made = std::to_chars(buf, buf + sizeof buf - 1, std::fabs(x), std::chars_format::scientific);
        *made.ptr = '\0';
        const char* c = buf;
        const char* e_mark = std::strchr(buf, 'e');
        for (; c < e_mark; ++c)
            if (*c != '.') digit_chars[ndigits++] = *c;
        exp10 = std::atoi(e_mark + 1);
    }
    const int d = std::max(digits, ndigits);
    while (ndigits < d) digit_chars[ndigits++] = '0';
    const int width = d + 8;
    const int k = x == 0.0 ? 1 : exp10 + 1;  // digits before the point in F form
    std::string body;
    if (x < 0) body += '-';
    if (x == 0.0) {
        body += "0.";
        body.append(static_cast<std::size_t>(d - 1), '0');
    } else if (k >= 0 && k <= d) {
        if (k == 0) body += '0';
        body.append(digit_chars, static_cast<std::size_t>(k));
        body += '.';
        body.append(digit_chars + k, static_cast<std::size_t>(d - k));
    } else {
        // 0.ddddd and the exponent: E+dd, or +ddd without the E from 100 up
        body += "0.";
        body.append(digit_chars, static_cast<std::size_t>(d));
        char exponent[16];
        if (k >= -99 && k <= 99)
            std::snprintf(exponent, sizeof exponent, "E%c%02d", k < 0 ? '-' : '+', k < 0 ? -k : k);
        else
            std::snprintf(exponent, sizeof exponent, "%c%03d", k < 0 ? '-' : '+', k < 0 ? -k : k);
        body += exponent;
        if (static_cast<int>(body.size()) < width) out.append(static_cast<std::size_t>(width) - body.size(), ' ');
        out += body;
        return;
    }
    const int f_width = width - 4;
    if (static_cast<int>(body.size()) < f_width) out.append(static_cast<std::size_t>(f_width) - body.size(), ' ');
    out += body;
    out += "    ";
}

// Every value, per_line fields a line, each line (the last one too) ended
// by a newline; false when memory ran out.
bool format_all(const double* v, Py_ssize_t n, int digits, int per_line, std::string& text) {
    try {
        text.reserve(static_cast<std::size_t>(n) * 13 + static_cast<std::size_t>(n / per_line) + 2);
        for (Py_ssize_t i = 0; i < n; ++i) {
            g_field(v[i], digits, text);
            if ((i + 1) % per_line == 0 || i + 1 == n) text += '\n';
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

PyObject* format(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"values", "digits", "per_line", nullptr};
    PyObject* values_obj;
    int digits = 5;
    int per_line = 6;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|ii:format", const_cast<char**>(kwlist), &values_obj, &digits,
                                     &per_line))
        return nullptr;
    if (digits < 1 || digits > 17 || per_line < 1) {
        PyErr_SetString(PyExc_ValueError, "format: digits must be 1 to 17 and per_line at least 1");
        return nullptr;
    }
    Buffer values;
    if (PyObject_GetBuffer(values_obj, &values.view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return nullptr;
    values.held = true;
    if (values.view.itemsize != static_cast<Py_ssize_t>(sizeof(double)) || !values.view.format ||
        std::strcmp(values.view.format, "d") != 0) {
        PyErr_SetString(PyExc_TypeError, "format: values must be a contiguous float64 buffer");
        return nullptr;
    }
    const double* v = static_cast<const double*>(values.view.buf);
    Py_ssize_t n = values.view.len / static_cast<Py_ssize_t>(sizeof(double));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) {
            PyErr_Format(PyExc_ValueError, "format: value %zd is not finite", i);
            return nullptr;
        }
    }
    std::string text;
    bool made = true;
    Py_BEGIN_ALLOW_THREADS
    made = format_all(v, n, digits, per_line, text);
    Py_END_ALLOW_THREADS
    if (!made) return PyErr_NoMemory();
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyMethodDef methods[] = {
    {"parse", reinterpret_cast<PyCFunction>(parse), METH_VARARGS,
     "parse(data, start, out, first, count, record=0) -> (n, pos): numbers of the bytes data from start into "
     "out[first:]."},
    {"format", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(format)), METH_VARARGS | METH_KEYWORDS,
     "format(values, digits=5, per_line=6) -> bytes: Fortran G editing of float64 values, per_line a line."},
    {nullptr, nullptr, 0, nullptr},
};

int load(PyObject*) { return 0; }

}  // namespace
}  // namespace ww
}  // namespace meshtal

MESHTAL_MODULE_INIT_METHODS(_numbers, "The numbers of WWINP files read and written without a Python object per value.",
                            meshtal::ww::methods, meshtal::ww::load)
