// The chunk reader (no Python.h): reads a file descriptor in large chunks
// from a given offset and cuts it into lines, as the built-in file would
// give them: "\n" ends a line, and in text mode (Python 3) also "\r\n" and a
// lone "\r" (universal newlines), with the bytes checked to be UTF-8 and the
// lines that hold more than ASCII marked. Errors are reported by code: -1,
// and error() holds the errno.
#ifndef KUVO_MESHTAL_CORE_CHUNK_READER_H
#define KUVO_MESHTAL_CORE_CHUNK_READER_H

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <vector>

namespace meshtal {
namespace core {

// A byte buffer grown with realloc: a large block is moved by remapping its
// pages rather than copied, so growing it never needs room for two copies,
// and the new part is not touched before it is read into.
class GrowingBuffer {
public:
    explicit GrowingBuffer(std::size_t size);
    ~GrowingBuffer() { std::free(p_); }
    GrowingBuffer(const GrowingBuffer&) = delete;
    GrowingBuffer& operator=(const GrowingBuffer&) = delete;
    char* data() { return p_; }
    const char* data() const { return p_; }
    std::size_t size() const { return size_; }
    void resize(std::size_t size);  // std::bad_alloc when there is no room

private:
    char* p_ = nullptr;
    std::size_t size_ = 0;
};

// Length of the valid UTF-8 sequence at p (the decoder's rules: no overlong
// forms, no surrogates, at most U+10FFFF); 0 when invalid, -1 when it runs
// past `end` (incomplete).
int utf8_sequence(const unsigned char* p, const unsigned char* end);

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
    char* data() { return buf_.data(); }  // the lines may be changed in place, and put back
    // File offset just after the last line taken.
    long long position() const { return base_ + static_cast<long long>(taken_end_); }
    // Bytes of the file after the last line taken, as it stands now; -1 when unknown.
    long long bytes_left() const;
    // Asked while a long line is searched for its end, once per chunk: true
    // stops the search (-1, error() == kInterrupted), the caller's own reason
    // (a pending Ctrl-C) standing.
    void set_interrupt_check(bool (*interrupted)()) { interrupted_ = interrupted; }
    static constexpr int kInterrupted = -1;
    // Text mode: bytes that are no valid UTF-8 were met ahead.
    bool invalid_text_ahead() const { return bad_offset_ >= 0; }
    // The errno of the read that failed (after a -1).
    int error() const { return error_; }  // or kInterrupted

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
    GrowingBuffer buf_;
    long long base_;             // file offset of buf_[0]
    long long read_offset_;      // file offset of the next pread
    std::size_t taken_end_ = 0;  // end of the last line taken
    std::size_t data_end_ = 0;
    bool eof_ = false;
    bool retry_end_ = false;     // this request may read past an end met before
    bool (*interrupted_)() = nullptr;
    bool text_;                  // UTF-8 and universal newlines (Python 3)
    std::size_t checked_ = 0;    // text mode: bytes validated so far
    long long bad_offset_ = -1;  // text mode: file offset of invalid UTF-8
    std::vector<Found> peeked_;  // lines found ahead of taken_end_
    // Text mode: where the lines need more than bytewise reading ("\r" and
    // characters beyond ASCII), as spans of file offsets: specials closer
    // than kSpecialGap bytes share one span, so the spans stay few whatever
    // the text holds; a line that meets a span is looked at byte by byte.
    struct Span {
        long long begin, end;
    };
    void note_special(long long begin, long long end);
    std::deque<Span> specials_;
};

}  // namespace core
}  // namespace meshtal

#endif
