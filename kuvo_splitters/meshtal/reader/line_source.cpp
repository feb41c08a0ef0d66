#include "line_source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "../compat.h"
#include "number.h"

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
    return compat::str_from(begin, end - begin);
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
    list_.reset(PySequence_Fast(result.get(), "split() did not return a sequence"));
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

ChunkReader::ChunkReader(FILE* fp, long long start) : fp_(fp), buf_(kChunk), base_(start) {}

// Reads more of the file behind the data, dropping what lies before the end
// of the last line taken. 1 when bytes were added, 0 at the end, -1 on error.
int ChunkReader::fill() {
    if (eof_) return 0;
    if (taken_end_ > 0) {
        std::memmove(buf_.data(), buf_.data() + taken_end_, data_end_ - taken_end_);
        base_ += static_cast<long long>(taken_end_);
        data_end_ -= taken_end_;
        taken_end_ = 0;
    }
    if (buf_.size() - data_end_ < kChunk / 2) buf_.resize(buf_.size() * 2);
    std::size_t want = buf_.size() - data_end_;
    std::size_t got = std::fread(buf_.data() + data_end_, 1, want, fp_);
    data_end_ += got;
    if (got < want) {
        if (std::ferror(fp_)) {
            int err = errno;
            std::clearerr(fp_);
            errno = err ? err : EIO;
            PyErr_SetFromErrno(PyExc_IOError);
            return -1;
        }
        eof_ = true;
    }
    return got > 0 ? 1 : 0;
}

// Finds the end of the line that starts at taken_end_. 1 found, 0 no line
// left, -1 error.
int ChunkReader::find_line(std::size_t* line_end) {
    std::size_t scanned = taken_end_;
    for (;;) {
        const char* base = buf_.data();
        const void* nl = std::memchr(base + scanned, '\n', data_end_ - scanned);
        if (nl) {
            *line_end = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
            return 1;
        }
        std::size_t scanned_in_line = data_end_ - taken_end_;
        int r = fill();  // moves the line down to the start of the buffer
        if (r < 0) return -1;
        scanned = taken_end_ + scanned_in_line;
        if (r == 0) {
            if (data_end_ > taken_end_) {
                *line_end = data_end_;  // the last line, without a terminator
                return 1;
            }
            return 0;
        }
    }
}

int ChunkReader::take(const char** b, const char** e) {
    std::size_t line_end;
    if (peeked_) {
        peeked_ = false;
        line_end = peek_end_;
    } else {
        int r = find_line(&line_end);
        if (r <= 0) return r;
    }
    *b = buf_.data() + taken_end_;
    *e = buf_.data() + line_end;
    taken_end_ = line_end;
    return 1;
}

int ChunkReader::peek(const char** b, const char** e) {
    if (!peeked_) {
        int r = find_line(&peek_end_);
        if (r <= 0) return r;
        peeked_ = true;
    }
    *b = buf_.data() + taken_end_;
    *e = buf_.data() + peek_end_;
    return 1;
}

// ---------------------------------------------------------------- LineSource

LineSource::LineSource(PyObject* fi) : fi_(Ref::borrow(fi)) {}

std::unique_ptr<LineSource> LineSource::for_stream(PyObject* file) {
    std::unique_ptr<LineSource> src(new LineSource(file));
#if !MESHTAL_PY3
    // A plain built-in file opened by open(fname): read its FILE* directly,
    // as long as the file can be positioned again for Python code.
    if (PyFile_CheckExact(file)) {
        PyFileObject* pf = reinterpret_cast<PyFileObject*>(file);
        FILE* fp = pf->f_fp;
        struct stat st;
        if (fp && !pf->f_univ_newline && pf->readable && pf->f_buf == nullptr && fstat(fileno(fp), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            long long start = ftello(fp);
            if (start >= 0) {
                src->fp_ = fp;
                src->reader_.reset(new ChunkReader(fp, start));
            }
        }
    }
#endif
    return src;
}

int LineSource::take_object(PyObject* line, Line& out) {
    current_.reset(line);
    out = Line::of_object(line);
    return 1;
}

int LineSource::take_buffered(Line& out, bool at_end_is_error) {
    const char* b;
    const char* e;
    int r = reader_->take(&b, &e);
    if (r < 0) return -1;
    if (r == 0) {
        if (!at_end_is_error) return 0;
        PyErr_SetNone(PyExc_StopIteration);
        return -1;
    }
    out.begin = b;
    out.end = e;
    out.obj = nullptr;
    out.bytes = true;
    return 1;
}

int LineSource::next_builtin(Line& out) {
    if (reader_) return take_buffered(out, true);
    if (pending_) return take_object(pending_.release(), out);
    PyObject* it = fi_.get();
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, compat::not_iterator_format(), Py_TYPE(it)->tp_name);
        return -1;
    }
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
    if (pending_) return take_object(pending_.release(), out);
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
    if (reader_) return take_buffered(out, false);
    if (pending_) return take_object(pending_.release(), out);
    PyObject* line = PyIter_Next(loop.get());
    if (!line) return PyErr_Occurred() ? -1 : 0;
    return take_object(line, out);
}

int LineSource::peek(Line& out) {
    if (reader_) {
        const char* b;
        const char* e;
        int r = reader_->peek(&b, &e);
        if (r <= 0) return r;
        out.begin = b;
        out.end = e;
        out.obj = nullptr;
        out.bytes = true;
        return 1;
    }
    if (!pending_) {
        PyObject* it = fi_.get();
        if (!PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, compat::not_iterator_format(), Py_TYPE(it)->tp_name);
            return -1;
        }
        PyObject* line = PyIter_Next(it);
        if (!line) return PyErr_Occurred() ? -1 : 0;
        pending_.reset(line);
    }
    out = Line::of_object(pending_.get());
    return 1;
}

PyObject* LineSource::handoff() {
    if (reader_) {
        long long pos = reader_->position();
        reader_.reset();
        if (fseeko(fp_, static_cast<off_t>(pos), SEEK_SET) != 0) {
            PyErr_SetFromErrno(PyExc_IOError);
            return nullptr;
        }
    } else if (pending_) {
        PyErr_SetString(PyExc_RuntimeError, "a line looked at ahead cannot be handed back to the file");
        return nullptr;
    }
    return fi_.get();
}

}  // namespace meshtal
