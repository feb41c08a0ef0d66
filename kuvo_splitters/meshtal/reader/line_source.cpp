#include "line_source.h"

#include "../frame/compat.h"
#include "../core/rows.h"
#include "../frame/services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace meshtal {

// ---------------------------------------------------------------- LineSource

namespace {

// A line of valid UTF-8 is blank when str.split() finds no token in it:
// every character is white space as the interpreter counts it. Only the
// characters up to the first that is not are looked at (no decoding of the
// whole line, which may be long).
bool utf8_is_blank(const char* b, const char* e) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b);
    const unsigned char* end = reinterpret_cast<const unsigned char*>(e);
    while (p < end) {
        if (*p < 0x80) {
            if (!text::is_space(static_cast<char>(*p))) return false;
            ++p;
            continue;
        }
        int n = core::utf8_sequence(p, end);
        if (n <= 0) return false;
        Py_UCS4 c = n == 2 ? (p[0] & 0x1Fu) : n == 3 ? (p[0] & 0x0Fu) : (p[0] & 0x07u);
        for (int k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3Fu);
#if MESHTAL_PY3
        if (!Py_UNICODE_ISSPACE(c)) return false;
#else
        return false;
#endif
        p += n;
    }
    return true;
}

// The chunk reader's check while it searches a long line for its end.
bool signal_pending() { return PyErr_CheckSignals() < 0; }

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
        src->reader_.reset(new core::ChunkReader(fd, start, true));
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
            if (start >= 0) src->reader_.reset(new core::ChunkReader(fileno(fp), start, false));
        }
    }
#endif
    if (src->reader_) src->reader_->set_interrupt_check(signal_pending);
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

int LineSource::line_of(const core::ChunkReader::Found& found, Line& out) {
    out.begin = reader_->data() + found.begin;
    out.end = reader_->data() + found.end;
    out.crlf = found.crlf;
    out.obj = nullptr;
    out.bytes = true;
    if (!found.ascii) {
        // Other characters than ASCII: the line as the text file gives it.
        current_.reset(decode(found));
        if (!current_) return -1;
        out = Line::of_object(current_.get());
    }
    return 1;
}

// Text mode: the line as a str, decoded from the buffer in place, its
// terminator read as "\n". A new reference, or NULL.
PyObject* LineSource::decode(const core::ChunkReader::Found& found) {
    char* b = reader_->data() + found.begin;
    if (!found.crlf) return PyUnicode_DecodeUTF8(b, static_cast<Py_ssize_t>(found.end - found.begin), nullptr);
    // "\r" or "\r\n" reads as "\n": the "\r" is made a "\n" for the decoder
    // and put back.
    char* cr = reader_->data() + found.end - found.crlf;
    *cr = '\n';
    PyObject* line = PyUnicode_DecodeUTF8(b, cr + 1 - b, nullptr);
    *cr = '\r';
    return line;
}

int LineSource::take_buffered(Line& out, bool at_end_is_error) {
    core::ChunkReader::Found found;
    int r = reader_->take(&found);
    if (r < 0) return read_failed();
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

int LineSource::read_failed() {
    if (reader_->error() == core::ChunkReader::kInterrupted) return -1;  // its exception is set
    errno = reader_->error();
    PyErr_SetFromErrno(PyExc_IOError);
    return -1;
}

bool LineSource::plain_bytes(const char** b, const char** e) {
    return reader_ && !reader_->invalid_text_ahead() && reader_->plain_span(b, e);
}

void LineSource::take_plain(const char* to, std::size_t lines) {
    reader_->take_to(to);
    taken_ += static_cast<long long>(lines);
}

int LineSource::skip_to_blank_line(RowsSeen& rows, RowWatch* watch) {
    std::size_t count = 0, next_check = kSignalInterval;
    for (;;) {
        if (leave_buffered_mode() < 0) return -1;
        if (!reader_) return 2;
        if (count >= next_check) {
            next_check = count + kSignalInterval;
            if (PyErr_CheckSignals() < 0) return -1;
        }
        const char *b, *e;
        if (plain_bytes(&b, &e)) {
            // Whole runs of lines at once, straight from the buffer; a run
            // ends before each row the watch looks at, which it sees first.
            std::size_t most = kSignalInterval;
            if (watch) {
                std::size_t before = watch->rows_before_look(rows.count);
                if (before == 0) {
                    const char* nl = static_cast<const char*>(std::memchr(b, '\n', static_cast<std::size_t>(e - b)));
                    if (nl && !text::is_blank(b, nl)) watch->look(rows.count, b, nl, taken_ + 1, true);
                    before = watch->rows_before_look(rows.count + 1);
                    before = before < kSignalInterval ? before + 1 : kSignalInterval;
                }
                if (before < most) most = before;
            }
            core::RowScan scan = core::skip_to_blank_line(b, e, most);
            const bool blank = scan.why == core::RowStop::kBlank;
            rows.add_rows(b, blank ? line_start(b, scan.stop - 1) : scan.stop, scan.lines - (blank ? 1 : 0));
            take_plain(scan.stop, scan.lines);
            count += scan.lines;
            // A Ctrl-C that came during the run is answered here, inside the
            // stream, rather than after the record is handed out.
            if (scan.why == core::RowStop::kBlank) return PyErr_CheckSignals() < 0 ? -1 : 1;
            if (scan.why == core::RowStop::kFull) continue;
        }
        // A line that needs more bytes, or a look of its own.
        core::ChunkReader::Found found;
        int r = reader_->take(&found);
        if (r < 0) return read_failed();
        if (r == 0) return 0;
        ++taken_;
        ++count;
        const char* lb = reader_->data() + found.begin;
        const char* le = reader_->data() + found.end;
        const bool terminated = found.crlf != 0 || (le > lb && le[-1] == '\n');
        // a blank line ends the block; white space without a line end is
        // where the file ends
        if (found.ascii ? text::is_blank(lb, le) : utf8_is_blank(lb, le)) return terminated ? 1 : 0;
        if (found.ascii) {
            if (watch && watch->rows_before_look(rows.count) == 0) watch->look(rows.count, lb, le, taken_, terminated);
            rows.add(lb, le, terminated);
        } else {
            rows.add_opaque();
        }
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
        core::ChunkReader::Found found;
        int r = reader_->peek(k, &found);
        if (r < 0) return read_failed();
        if (r == 0) return 0;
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
