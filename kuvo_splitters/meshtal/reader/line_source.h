// The line source: where the block readers take their lines from.
//
// A reader sees the file as the Parts of a meshtal reader do: `next(fi)`,
// `fi.next()` and `for l in fi` all take the next line from one position that
// only moves forward. Two backends serve it:
//   - object mode: any Python iterator (a caller's own `fi`, or the stream's
//     file when it is not a plain built-in file); every line is the object the
//     iterator gave;
//   - buffered mode: the stream's own built-in file, read in large chunks
//     straight from its FILE*, lines found with memchr, no object per line.
// Buffered mode ends for good when Python code must see the file (a rebound
// block reader): the file is then positioned after the last line taken and
// the source continues in object mode.
#ifndef KUVO_MESHTAL_READER_LINE_SOURCE_H
#define KUVO_MESHTAL_READER_LINE_SOURCE_H

#include <Python.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "../handle.h"
#include "text.h"

namespace meshtal {

// One line as a reader sees it. Valid until the next line is taken from its
// source (or the source looks ahead).
struct Line {
    const char* begin = nullptr;
    const char* end = nullptr;
    PyObject* obj = nullptr;  // borrowed: the line object, when it came as one
    bool bytes = false;       // [begin, end) is the whole line, split bytewise

    // A new reference to the line as an interpreter object.
    PyObject* object() const;
    // For a line that came from Python (a caller's l1).
    static Line of_object(PyObject* obj);
};

// A token: a byte range, and the token object when the line was split by the
// interpreter (a line that is no plain str).
struct Token {
    const char* begin;
    const char* end;
    PyObject* obj;  // borrowed from Tokens::list, or null
    bool bytes;     // [begin, end) valid

    PyObject* to_float() const;
    PyObject* to_int() const;
    PyObject* to_str() const;
    // token == literal; -1 on error
    int equals(PyObject* literal, const char* text, std::size_t n) const;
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
    Ref list_;  // the interpreter's split() result for a line that is no plain str
};

// Reads a FILE* in large chunks; lines end with '\n'.
class ChunkReader {
public:
    ChunkReader(FILE* fp, long long start);
    // 1 with a line, 0 at the end of the file, -1 with an exception.
    int take(const char** b, const char** e);
    int peek(const char** b, const char** e);
    // File offset just after the last line taken.
    long long position() const { return base_ + static_cast<long long>(taken_end_); }

private:
    int find_line(std::size_t* line_end);
    int fill();

    FILE* fp_;
    std::vector<char> buf_;
    long long base_;  // file offset of buf_[0]
    std::size_t taken_end_ = 0;
    std::size_t data_end_ = 0;
    bool eof_ = false;
    bool peeked_ = false;
    std::size_t peek_end_ = 0;
};

class LineSource {
public:
    // Object mode over `fi` (borrowed; kept alive by the source).
    explicit LineSource(PyObject* fi);
    // The stream's own file: buffered mode when the file allows it.
    static std::unique_ptr<LineSource> for_stream(PyObject* file);

    int next_builtin(Line& out);  // next(fi): at the end StopIteration, -1
    int next_method(Line& out);   // fi.next() (Python 3: next(fi))
    // `for l in fi`: loop_begin calls iter(fi) into `loop`; loop_next gives
    // 1 with a line, 0 at the end of the loop, -1 on error.
    int loop_begin(Ref& loop);
    int loop_next(Ref& loop, Line& out);
    int peek(Line& out);          // look at the next line, stream only

    // `fi` for Python code, positioned after the last line taken. NULL on
    // error. Borrowed.
    PyObject* handoff();
    PyObject* object() const { return fi_.get(); }
    bool buffered() const { return reader_ != nullptr; }

private:
    int take_object(PyObject* line, Line& out);
    int take_buffered(Line& out, bool at_end_is_error);

    Ref fi_;
    Ref current_;
    Ref pending_;  // a line looked at but not taken (object mode)
    std::unique_ptr<ChunkReader> reader_;
    FILE* fp_ = nullptr;
};

}  // namespace meshtal

#endif
