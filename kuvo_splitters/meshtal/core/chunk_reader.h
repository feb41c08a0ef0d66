// The chunk reader (no Python.h): reads a file descriptor in large chunks
// from a given offset and cuts it into lines, as the built-in file would
// give them: "\n" ends a line, and in text mode (Python 3) also "\r\n" and a
// lone "\r" (universal newlines), with the bytes checked to be UTF-8 and the
// lines that hold more than ASCII marked. Errors are reported by code: -1,
// and error() holds the errno.
#ifndef KUVO_MESHTAL_CORE_CHUNK_READER_H
#define KUVO_MESHTAL_CORE_CHUNK_READER_H

#include <cstddef>
#include <deque>
#include <vector>

namespace meshtal {
namespace core {

// pread: the descriptor's own position is left alone.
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
    // The errno of the read that failed (after a -1).
    int error() const { return error_; }

    // The bytes from the end of the last line taken on whose lines can be
    // served as they stand, with no look at them line by line: nothing
    // peeked at, and in text mode no "\r", nothing beyond ASCII, and the
    // bytes validated far enough beyond (see find_line). Lines that end
    // before *e are such lines; a line that runs to *e is not yet. False when
    // there are none at hand (the next take() reads on).
    bool plain_span(const char** b, const char** e);
    // Takes the lines up to `to` (the start of a line in the plain span).
    void take_to(const char* to) { taken_end_ = static_cast<std::size_t>(to - buf_.data()); }

private:
    int find_line(std::size_t from, Found* out);
    int fill();
    void scan_text(std::size_t from);

    int fd_;
    int error_ = 0;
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

}  // namespace core
}  // namespace meshtal

#endif
