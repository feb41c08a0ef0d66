// Reading a file in bounded pieces (no Python.h here): positioned reads of
// any range into a caller's buffer, and a line cursor with a buffer of its
// own that never holds more than a few lines' worth beyond what it is asked
// for. Nothing here reads the whole file into memory.
#ifndef KUVO_MESHTAL_CORE_FILE_READER_H
#define KUVO_MESHTAL_CORE_FILE_READER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace meshtal {

// A read-only mapping of a range of a file: the pages belong to the page
// cache, and leave the process's resident memory when it is unmapped.
class Mapping {
public:
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { reset(); }
    void reset();
    const char* data() const { return data_; }
    // Bytes readable from data(): the range, and the rest of its last page.
    std::size_t readable() const { return readable_; }

private:
    friend class FileReader;
    void* base_ = nullptr;
    std::size_t length_ = 0;
    const char* data_ = nullptr;
    std::size_t readable_ = 0;
};

class FileReader {
public:
    FileReader() = default;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() { close(); }

    // 0, or the errno of open/fstat.
    int open(const char* path);
    void close();
    bool is_open() const { return fd_ >= 0; }
    std::uint64_t size() const { return size_; }

    // Reads up to n bytes at offset into buf (fewer only at the end of the
    // file); the count read, or -errno.
    long long read_at(std::uint64_t offset, char* buf, std::size_t n) const;
    // Maps [offset, offset + n) (within the file); false when it cannot.
    bool map(std::uint64_t offset, std::size_t n, Mapping& out) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// One line of a file: its bytes without the line end, its 1-based number,
// and the file offset of its first byte.
struct LineRef {
    const char* begin = nullptr;
    const char* end = nullptr;
    long long number = 0;
    std::uint64_t offset = 0;
};

class LineCursor {
public:
    explicit LineCursor(const FileReader& file) : file_(file) {}

    // 1: a line; 0: end of file; -errno: a read error. The bytes stay valid
    // until the next call that moves the cursor.
    int next(LineRef& line);
    // The same, without moving (the next call of next() gives it again).
    int peek(LineRef& line);
    // Passes over `count` lines; the number passed over (fewer at the end of
    // the file) or -errno.
    long long skip(long long count);

    // Where the next line starts, and its number.
    std::uint64_t offset() const { return buf_offset_ + pos_; }
    long long line_number() const { return line_; }
    // Moves to a line start elsewhere (after a block read in bulk).
    void seek(std::uint64_t offset, long long line_number);

private:
    int fill();  // makes room and reads more; 1 more bytes, 0 end of file, -errno
    const FileReader& file_;
    std::vector<char> buf_;
    std::uint64_t buf_offset_ = 0;  // file offset of buf_[0]
    std::size_t pos_ = 0, len_ = 0;
    long long line_ = 1;
    bool eof_ = false;
};

}  // namespace meshtal

#endif
