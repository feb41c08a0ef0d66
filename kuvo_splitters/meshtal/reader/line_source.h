// The line source: where the block readers take their lines from.
//
// A reader sees the file as a meshtal reader written in Python would:
// `next(fi)`, `fi.next()` and `for l in fi` all take the next line from one
// position that only moves forward. Two backends serve it:
//   - object mode: any Python iterator (a caller's own `fi`, or the stream's
//     file when it is no plain built-in file); every line is the object the
//     iterator gave;
//   - buffered mode: the stream's own built-in file, read in large chunks
//     straight from its descriptor, lines found with memchr, no Python object
//     per line. Under Python 3 it does what the text file would: UTF-8
//     decoding (a line with other characters than ASCII becomes a str) and
//     universal newlines ("\r\n" and "\r" end a line and read as "\n").
// Buffered mode ends for good when Python code must see the file (a rebound
// block reader): the file is then positioned after the last line taken and
// the source goes on in object mode.
//
// The stream's own source can also look ahead: peek(k) shows the k-th line
// after the last one taken without taking it. Sources over a caller's `fi`
// never look ahead.
#ifndef KUVO_MESHTAL_READER_LINE_SOURCE_H
#define KUVO_MESHTAL_READER_LINE_SOURCE_H

#include <Python.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "../handle.h"
#include "text.h"

// The reader splits lines as this interpreter's str.split() does: the text
// core's white space must be its own (setup.py defines the macro for Python 3).
#if (PY_MAJOR_VERSION >= 3) != defined(MESHTAL_UNICODE_SPACES)
#error "MESHTAL_UNICODE_SPACES must be defined exactly for a Python 3 build"
#endif

namespace meshtal {

// One line as a reader sees it. Valid until the next line is taken from its
// source, or the source looks ahead.
struct Line {
    const char* begin = nullptr;
    const char* end = nullptr;
    PyObject* obj = nullptr;  // borrowed: the line object, when there is one
    bool bytes = false;       // [begin, end) holds the line, split bytewise
    int crlf = 0;             // raw terminator bytes that read as one "\n" (1: "\r", 2: "\r\n")

    // A new reference to the line as an interpreter object.
    PyObject* object() const;
    // line[:-1]: a new reference.
    PyObject* without_last_char() const;
    // For a line that came from Python (a caller's l1).
    static Line of_object(PyObject* obj);
};

// A token: a byte range, and the token object when the line was split by the
// interpreter (a line that is no plain ASCII str).
struct Token {
    const char* begin;
    const char* end;
    PyObject* obj;  // borrowed from Tokens' own tuple, or null
    bool bytes;     // [begin, end) valid

    PyObject* to_float() const;
    PyObject* to_int() const;
    PyObject* to_str() const;
    // token == literal (the literal's text given too; a null literal means
    // bytes only, 0 for a token without bytes); -1 on error
    int equals(PyObject* literal, const char* text, std::size_t n) const;
    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
    bool starts_with(const char* prefix) const {
        std::size_t n = std::strlen(prefix);
        return bytes && size() >= n && std::memcmp(begin, prefix, n) == 0;
    }
};

class Tokens {
public:
    // Splits the line as str.split() does. 0, or -1 with an exception.
    int split(const Line& line);
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const Token& operator[](std::size_t k) const { return items_[k]; }
    // `literal in tokens`; -1 on error.
    int contains(PyObject* literal, const char* text, std::size_t n) const;
    // A new list of str, as split() returns it.
    PyObject* to_list() const;

private:
    std::vector<Token> items_;
    Ref list_;  // a tuple of the interpreter's split() result for a line that is no plain str
};

// Reads a file descriptor in large chunks from a given offset (pread: the
// descriptor's own position is left alone) and cuts it into lines.
class ChunkReader {
public:
    ChunkReader(int fd, long long start, bool text_mode);

    struct Found {
        std::size_t begin, end;  // offsets in the buffer
        int crlf;
        bool ascii;
    };
    // The k-th line after the last one taken: 1 found, 0 no such line, -1
    // error. A take() is peek(0) followed by advance().
    int peek(std::size_t k, Found* out);
    void advance();
    int take(Found* out);  // peek(0) and advance() in one
    const char* data() const { return buf_.data(); }
    // File offset just after the last line taken.
    long long position() const { return base_ + static_cast<long long>(taken_end_); }
    // Text mode: bytes that are no valid UTF-8 were met ahead.
    bool invalid_text_ahead() const { return bad_offset_ >= 0; }

private:
    int find_line(std::size_t from, Found* out);
    int fill();
    void scan_text(std::size_t from);

    int fd_;
    std::vector<char> buf_;
    long long base_;             // file offset of buf_[0]
    long long read_offset_;      // file offset of the next pread
    std::size_t taken_end_ = 0;  // end of the last line taken
    std::size_t data_end_ = 0;
    bool eof_ = false;
    bool text_;                  // UTF-8 and universal newlines (Python 3)
    std::size_t checked_ = 0;    // text mode: bytes validated so far
    long long bad_offset_ = -1;  // text mode: file offset of invalid UTF-8
    std::vector<Found> peeked_;  // lines found ahead of taken_end_
    std::deque<long long> specials_;  // text mode: file offsets of "\r" and of characters beyond ASCII
};

class LineSource {
public:
    // Object mode over `fi` (borrowed; kept alive by the source); never looks ahead.
    explicit LineSource(PyObject* fi);
    // The stream's own file: buffered mode when the file allows it; looks ahead.
    static std::unique_ptr<LineSource> for_stream(PyObject* file);

    int next_builtin(Line& out);  // next(fi): at the end StopIteration, -1
    int next_method(Line& out);   // fi.next() (Python 3: next(fi))
    // `for l in fi`: loop_begin calls iter(fi) into `loop`; loop_next gives
    // 1 with a line, 0 at the end of the loop, -1 on error.
    int loop_begin(Ref& loop);
    int loop_next(Ref& loop, Line& out);

    bool can_look_ahead() const { return lookahead_; }

    // Buffered mode: takes lines until a blank one (taken: 1) or the end of
    // the file (0), with no object per line; 2 when the source is not (or no
    // longer) buffered and the caller must go on line by line; -1 on error.
    int skip_to_blank_line();
    // The k-th line ahead (0: the next one): 1, 0 when the file ends first, -1.
    int peek(std::size_t k, Line& out);

    // `fi` for Python code, positioned after the last line taken. NULL on
    // error. Borrowed.
    PyObject* handoff();
    PyObject* object() const { return fi_.get(); }
    bool buffered() const { return reader_ != nullptr; }

private:
    int take_object(PyObject* line, Line& out);
    int take_pending(Line& out);
    int take_buffered(Line& out, bool at_end_is_error);
    int line_of(const ChunkReader::Found& found, Line& out);
    int leave_buffered_mode() {
        return reader_ && reader_->invalid_text_ahead() ? leave_buffered_mode_now() : 0;
    }
    int leave_buffered_mode_now();
    int replay_from_start();

    Ref fi_;
    Ref current_;               // the last line object handed out
    std::deque<Ref> pending_;   // object mode: lines looked at, not taken
    std::unique_ptr<ChunkReader> reader_;
    bool lookahead_ = false;
    bool text_ = false;         // buffered mode over a Python 3 text file
    long long taken_ = 0;       // lines taken so far (for replaying)
};

}  // namespace meshtal

#endif
