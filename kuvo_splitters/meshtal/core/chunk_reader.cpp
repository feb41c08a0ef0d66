// The chunk reader (no Python.h): a file descriptor read in large chunks and
// cut into lines, for the line source of the stream's own file.
#include "chunk_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "classify.h"

namespace meshtal {
namespace core {

namespace {

constexpr std::size_t kChunk = 1 << 20;

}  // namespace

namespace {

constexpr std::size_t kReadAhead = 64 * 1024;  // text mode: bytes validated beyond a line served

inline bool word_is_ascii(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return (w & 0x8080808080808080ULL) == 0;
}

}  // namespace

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

GrowingBuffer::GrowingBuffer(std::size_t size) { resize(size); }

void GrowingBuffer::resize(std::size_t size) {
    void* p = std::realloc(p_, size);
    if (!p) throw std::bad_alloc();
    p_ = static_cast<char*>(p);
    size_ = size;
}

ChunkReader::ChunkReader(int fd, long long start, bool text_mode)
    : fd_(fd), buf_(kChunk), base_(start), read_offset_(start), text_(text_mode) {}

namespace {

constexpr long long kSpecialGap = 256;

}  // namespace

void ChunkReader::note_special(long long begin, long long end) {
    if (!specials_.empty() && begin - specials_.back().end <= kSpecialGap) {
        specials_.back().end = end;
        return;
    }
    specials_.push_back(Span{begin, end});
}

// Text mode: validates the bytes read since the last call, up to the last
// complete sequence (all of them at the end of the file), and notes where
// the lines will need more than bytewise reading: each "\r" and each
// character beyond ASCII.
void ChunkReader::scan_text(std::size_t from) {
    if (bad_offset_ >= 0) return;
    const char* p = buf_.data() + from;
    const char* end = buf_.data() + data_end_;
    const Kernels& k = kernels();
    while (p < end) {
        p = k.find_special(p, end);
        if (p == end) break;
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r') {
            long long at = base_ + (p - buf_.data());
            note_special(at, at + 1);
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
        long long at = base_ + (p - buf_.data());
        note_special(at, at + n);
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
        error_ = errno;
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
            while (!specials_.empty() && specials_.front().end <= base_ + static_cast<long long>(from))
                specials_.pop_front();
            plain = specials_.empty() || specials_.front().begin >= base_ + static_cast<long long>(limit);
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
        if (eof_ && retry_end_) {
            // The file may have grown since its end was met (it is still being
            // written): read once more per request, as the interpreter's own
            // file iteration does.
            retry_end_ = false;
            eof_ = false;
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
        if (scanned - from > kChunk && interrupted_ && interrupted_()) {  // a long line
            error_ = kInterrupted;
            return -1;
        }
        std::size_t shift = before - taken_end_;
        from -= shift;
        scanned -= shift;
    }
    out->ascii = true;
    if (text_ && !specials_.empty() && specials_.front().begin < base_ + static_cast<long long>(out->end)) {
        const char* p = buf_.data() + out->begin;
        const char* end = buf_.data() + out->end;
        while (end - p >= 8 && word_is_ascii(p)) p += 8;
        while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
        out->ascii = p == end;
    }
    return 1;
}

int ChunkReader::peek(std::size_t k, Found* out) {
    retry_end_ = true;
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
    retry_end_ = true;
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

long long ChunkReader::bytes_left() const {
    struct stat st;
    if (fstat(fd_, &st) != 0) return -1;
    long long left = static_cast<long long>(st.st_size) - position();
    return left > 0 ? left : 0;
}

bool ChunkReader::plain_span(const char** b, const char** e) {
    if (!peeked_.empty()) return false;
    std::size_t limit = data_end_;
    if (text_) {
        if (bad_offset_ >= 0) return false;
        const long long from = base_ + static_cast<long long>(taken_end_);
        while (!specials_.empty() && specials_.front().end <= from) specials_.pop_front();
        if (!specials_.empty() && specials_.front().begin - base_ < static_cast<long long>(limit))
            limit = static_cast<std::size_t>(specials_.front().begin - base_);
        if (checked_ < limit) limit = checked_;
        // As find_line: a line is served once the bytes that far beyond it are checked.
        if (!eof_) {
            const std::size_t served = data_end_ > kReadAhead ? data_end_ - kReadAhead : 0;
            if (served < limit) limit = served;
        }
    }
    if (limit <= taken_end_) return false;
    *b = buf_.data() + taken_end_;
    *e = buf_.data() + limit;
    return true;
}

void ChunkReader::advance() {
    taken_end_ = peeked_.front().end;
    peeked_.erase(peeked_.begin());
}

}  // namespace core
}  // namespace meshtal
