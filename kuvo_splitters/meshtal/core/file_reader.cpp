// Positioned reads and the line cursor. The cursor keeps a buffer of a few
// hundred kilobytes; a line longer than the buffer makes it grow to that
// line's size, never to the file's.
#include "file_reader.h"

#include "lines.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace meshtal {

namespace {
constexpr std::size_t kCursorBuffer = 256 * 1024;
}

int FileReader::open(const char* path) {
    close();
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) < 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return EISDIR;
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

void FileReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

long long FileReader::read_at(std::uint64_t offset, char* buf, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -static_cast<long long>(errno);
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(done);
}

void Mapping::reset() {
    if (base_) ::munmap(base_, length_);
    base_ = nullptr;
    data_ = nullptr;
    length_ = readable_ = 0;
}

bool FileReader::map(std::uint64_t offset, std::size_t n, Mapping& out) const {
    out.reset();
    if (fd_ < 0 || n == 0 || offset + n > size_) return false;
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t aligned = offset - offset % page;
    std::uint64_t end = offset + n;
    std::uint64_t mapped_end = (end + page - 1) / page * page;  // whole pages: the last one is readable to its end
    std::size_t length = static_cast<std::size_t>(mapped_end - aligned);
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd_, static_cast<off_t>(aligned));
    if (base == MAP_FAILED) return false;
    ::madvise(base, length, MADV_SEQUENTIAL);
    out.base_ = base;
    out.length_ = length;
    out.data_ = static_cast<const char*>(base) + (offset - aligned);
    out.readable_ = static_cast<std::size_t>(mapped_end - offset);
    return true;
}

int LineCursor::fill() {
    if (eof_) return 0;
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        buf_offset_ += pos_;
        len_ -= pos_;
        pos_ = 0;
    }
    if (buf_.size() < kCursorBuffer) buf_.resize(kCursorBuffer);
    if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);
    long long r = file_.read_at(buf_offset_ + len_, buf_.data() + len_, buf_.size() - len_);
    if (r < 0) return static_cast<int>(r);
    if (r == 0) {
        eof_ = true;
        return 0;
    }
    len_ += static_cast<std::size_t>(r);
    return 1;
}

int LineCursor::peek(LineRef& line) {
    for (;;) {
        const char* b = buf_.data() + pos_;
        const char* e = buf_.data() + len_;
        const void* nl = pos_ < len_ ? std::memchr(b, '\n', len_ - pos_) : nullptr;
        if (nl || (eof_ && pos_ < len_)) {
            const char* end = nl ? static_cast<const char*>(nl) : e;
            line.begin = b;
            line.end = (end > b && end[-1] == '\r') ? end - 1 : end;
            line.number = line_;
            line.offset = buf_offset_ + pos_;
            return 1;
        }
        if (eof_) return 0;
        int r = fill();
        if (r < 0) return r;
    }
}

int LineCursor::next(LineRef& line) {
    int r = peek(line);
    if (r != 1) return r;
    const char* nl = static_cast<const char*>(std::memchr(line.begin, '\n', len_ - pos_));
    pos_ = nl ? static_cast<std::size_t>(nl + 1 - buf_.data()) : len_;
    ++line_;
    return 1;
}

long long LineCursor::skip(long long count) {
    long long done = 0;
    while (done < count) {
        if (pos_ == len_) {
            int r = fill();
            if (r < 0) return r;
            if (r == 0) break;
        }
        const char* b = buf_.data() + pos_;
        const char* e = buf_.data() + len_;
        // Whole buffers of lines are counted in bulk; the last one line by line.
        std::size_t ends = lines::count_newlines(b, e);
        if (done + static_cast<long long>(ends) < count && !eof_) {
            done += static_cast<long long>(ends);
            line_ += static_cast<long long>(ends);
            const void* last = ends ? memrchr(b, '\n', len_ - pos_) : nullptr;
            pos_ = last ? static_cast<std::size_t>(static_cast<const char*>(last) + 1 - buf_.data()) : pos_;
            int r = fill();
            if (r < 0) return r;
            continue;
        }
        const void* nl = std::memchr(b, '\n', len_ - pos_);
        if (!nl) {
            if (eof_) {  // a last line without its line end
                pos_ = len_;
                ++done;
                ++line_;
                break;
            }
            int r = fill();
            if (r < 0) return r;
            continue;
        }
        pos_ = static_cast<std::size_t>(static_cast<const char*>(nl) + 1 - buf_.data());
        ++done;
        ++line_;
    }
    return done;
}

void LineCursor::seek(std::uint64_t offset, long long line_number) {
    buf_offset_ = offset;
    pos_ = len_ = 0;
    eof_ = false;
    line_ = line_number;
}

}  // namespace meshtal
