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

#include <deque>
#include <memory>
#include <string>

#include "../core/chunk_reader.h"
#include "../frame/handle.h"
#include "tokens.h"

namespace meshtal {

// Native loops over lines check for a pending Ctrl-C this often.
constexpr std::size_t kSignalInterval = 4096;

// The start of the line that ends at `nl` (its line end), at b at the earliest.
inline const char* line_start(const char* b, const char* nl) {
    const char* p = nl;
    while (p > b && p[-1] != '\n') --p;
    return p;
}

// What a pass over value rows saw: how many, and the text of the last two
// (and whether the last one ended with its line end), to tell a last row
// that the end of the file cut short (see row_checks.h).
struct RowsSeen {
    std::size_t count = 0;
    std::string last, before_last;   // without trailing white space
    bool last_text = false, before_text = false;  // plain text, comparable
    bool last_whole = true;  // ended by its line end, or not comparable
    void add(const char* b, const char* e, bool terminated) {
        std::size_t n = static_cast<std::size_t>(e - b);
        while (n > 0 && text::is_space(b[n - 1])) --n;
        ++count;
        before_last.swap(last);
        before_text = last_text;
        last.assign(b, n < kKeptRowBytes ? n : kKeptRowBytes);
        last_text = n < kKeptRowBytes;
        last_whole = terminated;
    }
    void add_opaque() {  // a row that is no plain text: whole, and not compared with the next
        ++count;
        last_text = before_text = false;
        last_whole = true;
    }
    // `n` rows read as a run from [b, end), each ended by its line end (end
    // just after the last one's): only the last two are looked at.
    void add_rows(const char* b, const char* end, std::size_t n) {
        if (n == 0) return;
        const char* last_start = line_start(b, end - 1);
        if (n >= 2) {
            count += n - 2;
            add(line_start(b, last_start - 1), last_start, true);
        }
        add(last_start, end, true);
    }
    static constexpr std::size_t kKeptRowBytes = 4096;
};
// Looks at chosen rows of a value block as they pass (see values.cpp: the
// rows where one energy or time bin ends and the next begins).
class RowWatch {
public:
    virtual ~RowWatch() {}
    // How many rows to take before the next one to look at (0: the next row
    // itself), counted from row `row` (0-based in the block).
    virtual std::size_t rows_before_look(std::size_t row) const = 0;
    // Row `row`, the bytes [b, e) of 1-based line `line`.
    virtual void look(std::size_t row, const char* b, const char* e, long long line, bool terminated) = 0;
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
    // Lines taken so far: the 1-based number of the last line taken (as far
    // as the source saw them; a rebound reader that read the file itself is
    // not counted).
    long long lines_taken() const { return taken_; }

    // Buffered mode: takes lines (counted in `rows`) until a blank one (taken: 1) or the end of
    // the file (0), with no object per line; 2 when the source is not (or no
    // longer) buffered and the caller must go on line by line; -1 on error.
    int skip_to_blank_line(RowsSeen& rows, RowWatch* watch = nullptr);
    // The k-th line ahead (0: the next one): 1, 0 when the file ends first, -1.
    int peek(std::size_t k, Line& out);

    // Buffered mode: the bytes of the lines ahead that can be read as they
    // stand, straight from the buffer (core::ChunkReader::plain_span): lines
    // that end before *e. False when there are none at hand (or the source
    // is not buffered): the next line must then be taken as usual.
    bool plain_bytes(const char** b, const char** e);
    // Takes the lines of plain_bytes up to `to`, `lines` of them.
    void take_plain(const char* to, std::size_t lines);

    // `fi` for Python code, positioned after the last line taken. NULL on
    // error. Borrowed.
    PyObject* handoff();
    PyObject* object() const { return fi_.get(); }
    bool buffered() const { return reader_ != nullptr; }
    // Buffered mode: the bytes left after the last line taken; -1 when unknown.
    long long bytes_left() const { return reader_ ? reader_->bytes_left() : -1; }

private:
    int take_object(PyObject* line, Line& out);
    int take_pending(Line& out);
    int take_buffered(Line& out, bool at_end_is_error);
    int line_of(const core::ChunkReader::Found& found, Line& out);
    int leave_buffered_mode() {
        return reader_ && reader_->invalid_text_ahead() ? leave_buffered_mode_now() : 0;
    }
    int leave_buffered_mode_now();
    int read_failed();  // -1 with the chunk reader's error set as OSError (or the interrupt's own)
    PyObject* decode(const core::ChunkReader::Found& found);
    int replay_from_start();

    Ref fi_;
    Ref current_;               // the last line object handed out
    std::deque<Ref> pending_;   // object mode: lines looked at, not taken
    std::unique_ptr<core::ChunkReader> reader_;
    bool lookahead_ = false;
    bool text_ = false;         // buffered mode over a Python 3 text file
    long long taken_ = 0;       // lines taken so far (for replaying)
};

}  // namespace meshtal

#endif
