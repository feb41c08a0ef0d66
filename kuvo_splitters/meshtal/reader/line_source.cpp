#include "line_source.h"

#include "../compat.h"
#include "../module.h"
#include "number.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace meshtal {

namespace {

constexpr std::size_t kChunk = 1 << 20;

}  // namespace

// ---------------------------------------------------------------- Line

PyObject* Line::object() const {
    if (obj) {
        Py_INCREF(obj);
        return obj;
    }
    if (!crlf) return compat::str_from(begin, end - begin);
    std::string text(begin, end - crlf);
    text.push_back('\n');
    return compat::str_from(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* Line::without_last_char() const {
    if (!obj) {
        Py_ssize_t n = (end - begin) - (crlf ? crlf : 1);
        return compat::str_from(begin, n > 0 ? n : 0);
    }
    Ref slice(PySlice_New(Py_None, names.int_minus1, Py_None));
    if (!slice) return nullptr;
    return PyObject_GetItem(obj, slice.get());
}

Line Line::of_object(PyObject* obj) {
    Line line;
    line.obj = obj;
    line.bytes = compat::str_ascii_bytes(obj, &line.begin, &line.end);
    return line;
}

// ---------------------------------------------------------------- Token

PyObject* Token::to_float() const {
    if (bytes) return float_of_token(begin, end);
    return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyFloat_Type), obj, nullptr);
}

PyObject* Token::to_int() const {
    if (bytes && !obj) return int_of_token(begin, end);
    return PyObject_CallFunctionObjArgs(compat::int_type(), obj, nullptr);
}

PyObject* Token::to_str() const {
    if (obj) {
        Py_INCREF(obj);
        return obj;
    }
    return compat::str_from(begin, end - begin);
}

int Token::equals(PyObject* literal, const char* text, std::size_t n) const {
    if (bytes) return static_cast<std::size_t>(end - begin) == n && std::memcmp(begin, text, n) == 0;
    if (!literal) return 0;
    return PyObject_RichCompareBool(obj, literal, Py_EQ);
}

// ---------------------------------------------------------------- Tokens

int Tokens::split(const Line& line) {
    items_.clear();
    list_.reset();
    if (line.bytes) {
        const char* p = line.begin;
        text::TokenRange t;
        while (text::next_token(p, line.end, t)) items_.push_back(Token{t.begin, t.end, nullptr, true});
        return 0;
    }
    Ref result(PyObject_CallMethodObjArgs(line.obj, names.split, nullptr));
    if (!result) return -1;
    Ref fast(PySequence_Fast(result.get(), "split() did not return a sequence"));
    if (!fast) return -1;
    // A private tuple: the tokens are borrowed from it, and a list that
    // split() returned may be kept and emptied by Python code (a token's
    // __eq__ or __float__) while they are in use.
    list_.reset(PySequence_Tuple(fast.get()));
    if (!list_) return -1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(list_.get());
    PyObject** items = PySequence_Fast_ITEMS(list_.get());
    for (Py_ssize_t k = 0; k < n; ++k) {
        Token tok{nullptr, nullptr, items[k], false};
        tok.bytes = compat::str_utf8_bytes(items[k], &tok.begin, &tok.end);
        items_.push_back(tok);
    }
    return 0;
}

int Tokens::contains(PyObject* literal, const char* text, std::size_t n) const {
    for (const Token& t : items_) {
        int eq = t.equals(literal, text, n);
        if (eq != 0) return eq;
    }
    return 0;
}

PyObject* Tokens::to_list() const {
    Ref list(PyList_New(static_cast<Py_ssize_t>(items_.size())));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < items_.size(); ++k) {
        PyObject* s = items_[k].to_str();
        if (!s) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), s);
    }
    return list.release();
}

// ---------------------------------------------------------------- ChunkReader

namespace {

constexpr std::size_t kReadAhead = 64 * 1024;  // text mode: bytes validated beyond a line served

inline bool word_is_ascii(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return (w & 0x8080808080808080ULL) == 0;
}

// Length of the valid UTF-8 sequence at p (the decoder's rules: no overlong
// forms, no surrogates, at most U+10FFFF); 0 when invalid, -1 when it runs
// past `end` (incomplete).
int utf8_sequence(const unsigned char* p, const unsigned char* end) {
    unsigned char c = p[0];
    int n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (int k = 1; k < n; ++k) {
        if (p + k >= end) return -1;
        unsigned char d = p[k];
        if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 0;
    }
    return n;
}

}  // namespace

ChunkReader::ChunkReader(int fd, long long start, bool text_mode)
    : fd_(fd), buf_(kChunk), base_(start), read_offset_(start), text_(text_mode) {}

inline bool word_is_plain(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t cr = w ^ 0x0D0D0D0D0D0D0D0DULL;
    const std::uint64_t has_cr = (cr - 0x0101010101010101ULL) & ~cr & 0x8080808080808080ULL;
    return ((w & 0x8080808080808080ULL) | has_cr) == 0;
}

// Text mode: validates the bytes read since the last call, up to the last
// complete sequence (all of them at the end of the file), and notes where
// the lines will need more than bytewise reading: each "\r" and each
// character beyond ASCII.
void ChunkReader::scan_text(std::size_t from) {
    if (bad_offset_ >= 0) return;
    const char* p = buf_.data() + from;
    const char* end = buf_.data() + data_end_;
    while (p < end) {
        if (end - p >= 8 && word_is_plain(p)) {
            p += 8;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r') {
            specials_.push_back(base_ + (p - buf_.data()));
            ++p;
            continue;
        }
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n = utf8_sequence(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
        if (n < 0 && !eof_) break;  // completed by the next read
        if (n <= 0) {
            bad_offset_ = base_ + (p - buf_.data());
            break;
        }
        specials_.push_back(base_ + (p - buf_.data()));
        p += n;
    }
    checked_ = static_cast<std::size_t>(p - buf_.data());
}

// Reads more of the file behind the data, dropping what lies before the end
// of the last line taken. 1 when bytes were added, 0 at the end, -1 on error.
int ChunkReader::fill() {
    if (eof_) return 0;
    if (taken_end_ > 0) {
        std::memmove(buf_.data(), buf_.data() + taken_end_, data_end_ - taken_end_);
        base_ += static_cast<long long>(taken_end_);
        data_end_ -= taken_end_;
        checked_ -= taken_end_;
        for (Found& f : peeked_) f.begin -= taken_end_, f.end -= taken_end_;
        taken_end_ = 0;
    }
    if (buf_.size() - data_end_ < kChunk / 2) buf_.resize(buf_.size() * 2);
    ssize_t got;
    do {
        got = pread(fd_, buf_.data() + data_end_, buf_.size() - data_end_, static_cast<off_t>(read_offset_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        PyErr_SetFromErrno(PyExc_IOError);
        return -1;
    }
    if (got == 0) eof_ = true;
    data_end_ += static_cast<std::size_t>(got);
    read_offset_ += got;
    if (text_) scan_text(checked_);
    return got > 0 ? 1 : 0;
}

// Finds the line that starts at offset `from`: 1 found, 0 none left, -1 error.
int ChunkReader::find_line(std::size_t from, Found* out) {
    std::size_t scanned = from;  // no line end lies in [from, scanned)
    for (;;) {
        const char* base = buf_.data();
        const char* nl = static_cast<const char*>(std::memchr(base + scanned, '\n', data_end_ - scanned));
        std::size_t limit = nl ? static_cast<std::size_t>(nl - base) : data_end_;
        std::size_t end_pos = 0;
        int crlf = 0;
        bool complete = false;
        bool plain = true;  // no "\r" and nothing beyond ASCII before `limit`
        if (text_) {
            while (!specials_.empty() && specials_.front() < base_ + static_cast<long long>(from)) specials_.pop_front();
            plain = specials_.empty() || specials_.front() >= base_ + static_cast<long long>(limit);
        }
        const char* cr = plain ? nullptr : static_cast<const char*>(std::memchr(base + scanned, '\r', limit - scanned));
        if (cr) {
            // Universal newlines: "\r" ends a line too, and "\r\n" is one end.
            std::size_t r = static_cast<std::size_t>(cr - base);
            if (r + 1 < data_end_ || eof_) {
                crlf = (r + 1 < data_end_ && base[r + 1] == '\n') ? 2 : 1;
                end_pos = r + static_cast<std::size_t>(crlf);
                complete = true;
            } else {
                limit = r;  // the next byte decides
            }
        } else if (nl) {
            end_pos = limit + 1;
            complete = true;
        }
        bool read_ahead_short = text_ && !eof_ && data_end_ < end_pos + kReadAhead;
        if (complete && !read_ahead_short) {
            out->begin = from;
            out->end = end_pos;
            out->crlf = crlf;
            break;
        }
        if (eof_) {
            if (data_end_ <= from) return 0;
            out->begin = from;  // the last line, without a terminator
            out->end = data_end_;
            out->crlf = 0;
            break;
        }
        scanned = complete ? from : limit;
        std::size_t before = taken_end_;
        if (fill() < 0) return -1;
        std::size_t shift = before - taken_end_;
        from -= shift;
        scanned -= shift;
    }
    out->ascii = true;
    if (text_ && !specials_.empty() && specials_.front() < base_ + static_cast<long long>(out->end)) {
        const char* p = buf_.data() + out->begin;
        const char* end = buf_.data() + out->end;
        while (end - p >= 8 && word_is_ascii(p)) p += 8;
        while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
        out->ascii = p == end;
    }
    return 1;
}

int ChunkReader::peek(std::size_t k, Found* out) {
    while (peeked_.size() <= k) {
        std::size_t from = peeked_.empty() ? taken_end_ : peeked_.back().end;
        Found f;
        int r = find_line(from, &f);
        if (r <= 0) return r;
        peeked_.push_back(f);
    }
    *out = peeked_[k];
    return 1;
}

int ChunkReader::take(Found* out) {
    if (!peeked_.empty()) {
        *out = peeked_.front();
        peeked_.erase(peeked_.begin());
    } else {
        int r = find_line(taken_end_, out);
        if (r <= 0) return r;
    }
    taken_end_ = out->end;
    return 1;
}

void ChunkReader::advance() {
    taken_end_ = peeked_.front().end;
    peeked_.erase(peeked_.begin());
}

// ---------------------------------------------------------------- LineSource

namespace {

// Python 3: the stream's file is the text file that open(fname) made, UTF-8,
// strict, over a regular file: then its bytes can be read directly.
#if MESHTAL_PY3
// 1 with the descriptor and its position, 0 when the file is another kind,
// -1 on error.
int plain_text_file(PyObject* file, int* fd_out, long long* start) {
    static PyObject* text_type = nullptr;
    static PyObject* buffered_type = nullptr;
    static PyObject* fileio_type = nullptr;
    static PyObject* io_open = nullptr;
    static PyObject* codecs_lookup = nullptr;
    if (!text_type) {
        Ref io(PyImport_ImportModule("io"));
        Ref codecs(PyImport_ImportModule("codecs"));
        if (!io || !codecs) return -1;
        Ref t(PyObject_GetAttrString(io.get(), "TextIOWrapper"));
        Ref b(PyObject_GetAttrString(io.get(), "BufferedReader"));
        Ref f(PyObject_GetAttrString(io.get(), "FileIO"));
        Ref o(PyObject_GetAttrString(io.get(), "open"));
        Ref l(PyObject_GetAttrString(codecs.get(), "lookup"));
        if (!t || !b || !f || !o || !l) return -1;
        text_type = t.release();
        buffered_type = b.release();
        fileio_type = f.release();
        io_open = o.release();
        codecs_lookup = l.release();
    }
    if (builtin_open != io_open || reinterpret_cast<PyObject*>(Py_TYPE(file)) != text_type) return 0;
    Ref encoding(PyObject_GetAttrString(file, "encoding"));
    Ref errors(PyObject_GetAttrString(file, "errors"));
    Ref buffer(PyObject_GetAttrString(file, "buffer"));
    if (!encoding || !errors || !buffer) return -1;
    if (!PyUnicode_Check(errors.get()) || PyUnicode_CompareWithASCIIString(errors.get(), "strict") != 0) return 0;
    Ref info(PyObject_CallFunctionObjArgs(codecs_lookup, encoding.get(), nullptr));
    if (!info) return -1;
    Ref name(PyObject_GetAttrString(info.get(), "name"));
    if (!name) return -1;
    if (!PyUnicode_Check(name.get()) || PyUnicode_CompareWithASCIIString(name.get(), "utf-8") != 0) return 0;
    if (reinterpret_cast<PyObject*>(Py_TYPE(buffer.get())) != buffered_type) return 0;
    Ref raw(PyObject_GetAttrString(buffer.get(), "raw"));
    if (!raw) return -1;
    if (reinterpret_cast<PyObject*>(Py_TYPE(raw.get())) != fileio_type) return 0;
    int fd = PyObject_AsFileDescriptor(raw.get());
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return 0;
    *fd_out = fd;
    *start = pos;
    return 1;
}
#endif

}  // namespace

LineSource::LineSource(PyObject* fi) : fi_(Ref::borrow(fi)) {}

std::unique_ptr<LineSource> LineSource::for_stream(PyObject* file) {
    std::unique_ptr<LineSource> src(new LineSource(file));
    src->lookahead_ = true;
#if MESHTAL_PY3
    int fd = -1;
    long long start = 0;
    int plain = plain_text_file(file, &fd, &start);
    if (plain < 0) PyErr_Clear();  // no fast path: the file object serves
    if (plain > 0) {
        src->reader_.reset(new ChunkReader(fd, start, true));
        src->text_ = true;
    }
#else
    // A plain built-in file opened by open(fname), over a regular file.
    if (PyFile_CheckExact(file)) {
        PyFileObject* pf = reinterpret_cast<PyFileObject*>(file);
        FILE* fp = pf->f_fp;
        struct stat st;
        if (fp && !pf->f_univ_newline && pf->readable && pf->f_buf == nullptr && fstat(fileno(fp), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            long long start = ftello(fp);
            if (start >= 0) src->reader_.reset(new ChunkReader(fileno(fp), start, false));
        }
    }
#endif
    return src;
}

namespace {

// The built-in next() needs an iterator: TypeError otherwise.
bool is_iterator(PyObject* it) {
    if (PyIter_Check(it)) return true;
    PyErr_Format(PyExc_TypeError, compat::not_iterator_format(), Py_TYPE(it)->tp_name);
    return false;
}

}  // namespace

int LineSource::take_pending(Line& out) {
    PyObject* line = pending_.front().release();
    pending_.pop_front();
    return take_object(line, out);
}

int LineSource::take_object(PyObject* line, Line& out) {
    current_.reset(line);
    ++taken_;
    out = Line::of_object(line);
    return 1;
}

int LineSource::line_of(const ChunkReader::Found& found, Line& out) {
    out.begin = reader_->data() + found.begin;
    out.end = reader_->data() + found.end;
    out.crlf = found.crlf;
    out.obj = nullptr;
    out.bytes = true;
    if (!found.ascii) {
        // Other characters than ASCII: the line as the text file gives it.
        std::string text(out.begin, out.end - found.crlf);
        if (found.crlf) text.push_back('\n');
        current_.reset(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
        if (!current_) return -1;
        out = Line::of_object(current_.get());
    }
    return 1;
}

int LineSource::take_buffered(Line& out, bool at_end_is_error) {
    ChunkReader::Found found;
    int r = reader_->take(&found);
    if (r < 0) return -1;
    if (r == 0) {
        if (!at_end_is_error) return 0;
        PyErr_SetNone(PyExc_StopIteration);
        return -1;
    }
    ++taken_;
    return line_of(found, out);
}

// Leaves buffered mode when bytes ahead are no valid UTF-8: the text file
// itself then reads on from the start of the file to where the stream
// stands, so that its own UnicodeDecodeError comes where it would.
int LineSource::leave_buffered_mode_now() {
    reader_.reset();
    return replay_from_start();
}

int LineSource::replay_from_start() {
    pending_.clear();
    long long lines = taken_;
    Ref r(PyObject_CallMethod(fi_.get(), const_cast<char*>("seek"), const_cast<char*>("i"), 0));
    if (!r) return -1;
    PyObject* it = fi_.get();
    if (!is_iterator(it)) return -1;
    for (long long k = 0; k < lines; ++k) {
        Ref line((*Py_TYPE(it)->tp_iternext)(it));
        if (!line) {
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
            return -1;
        }
    }
    return 0;
}

int LineSource::skip_to_blank_line() {
    Tokens scratch;
    for (long count = 1;; ++count) {
        if (leave_buffered_mode() < 0) return -1;
        if (!reader_) return 2;
        ChunkReader::Found found;
        int r = reader_->take(&found);
        if (r <= 0) return r;
        ++taken_;
        if (found.ascii) {
            if (text::is_blank(reader_->data() + found.begin, reader_->data() + found.end)) return 1;
        } else {
            Line line;
            if (line_of(found, line) < 0 || scratch.split(line) < 0) return -1;
            if (scratch.empty()) return 1;
        }
        if (count % 4096 == 0 && PyErr_CheckSignals() < 0) return -1;
    }
}

int LineSource::next_builtin(Line& out) {
    if (leave_buffered_mode() < 0) return -1;
    if (reader_) return take_buffered(out, true);
    if (!pending_.empty()) return take_pending(out);
    PyObject* it = fi_.get();
    if (!is_iterator(it)) return -1;
    PyObject* line = (*Py_TYPE(it)->tp_iternext)(it);
    if (!line) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        return -1;
    }
    return take_object(line, out);
}

int LineSource::next_method(Line& out) {
#if MESHTAL_PY3
    return next_builtin(out);
#else
    if (reader_) return take_buffered(out, true);
    if (!pending_.empty()) return take_pending(out);
    PyObject* line = PyObject_CallMethodObjArgs(fi_.get(), names.next, nullptr);
    if (!line) return -1;
    return take_object(line, out);
#endif
}

int LineSource::loop_begin(Ref& loop) {
    loop.reset(PyObject_GetIter(fi_.get()));
    return loop ? 0 : -1;
}

int LineSource::loop_next(Ref& loop, Line& out) {
    if (leave_buffered_mode() < 0) return -1;
    if (reader_) return take_buffered(out, false);
    if (!pending_.empty()) return take_pending(out);
    PyObject* line = PyIter_Next(loop.get());
    if (!line) return PyErr_Occurred() ? -1 : 0;
    return take_object(line, out);
}

int LineSource::peek(std::size_t k, Line& out) {
    if (leave_buffered_mode() < 0) return -1;
    if (reader_) {
        ChunkReader::Found found;
        int r = reader_->peek(k, &found);
        if (r <= 0) return r;
        return line_of(found, out);
    }
    PyObject* it = fi_.get();
    while (pending_.size() <= k) {
        if (!is_iterator(it)) return -1;
        PyObject* line = PyIter_Next(it);
        if (!line) return PyErr_Occurred() ? -1 : 0;
        pending_.emplace_back(line);
    }
    out = Line::of_object(pending_[k].get());
    return 1;
}

PyObject* LineSource::handoff() {
    if (reader_) {
#if MESHTAL_PY3
        // The text file reads on from the start of the file, as it would had
        // it served every line itself: its decoding then meets the bytes
        // ahead exactly as it would have (a seek would shift its chunks).
        reader_.reset();
        if (replay_from_start() < 0) return nullptr;
#else
        long long pos = reader_->position();
        reader_.reset();
        FILE* fp = PyFile_AsFile(fi_.get());
        if (!fp || fseeko(fp, static_cast<off_t>(pos), SEEK_SET) != 0) {
            PyErr_SetFromErrno(PyExc_IOError);
            return nullptr;
        }
#endif
    } else if (!pending_.empty()) {
        // Lines looked at ahead cannot be handed back to an iterator: read
        // the file again from its start up to where the stream stands.
        if (replay_from_start() < 0) return nullptr;
    }
    return fi_.get();
}

}  // namespace meshtal
