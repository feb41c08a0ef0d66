// Reading a file in bounded pieces (no Python.h here): positioned reads of
// any range into a caller's buffer, and a line cursor with a buffer of its
// own that never holds more than a few lines' worth beyond what it is asked
// for. Nothing here reads the whole file into memory.
#ifndef KUVO_MESHTAL_CORE_FILE_READER_H
#define KUVO_MESHTAL_CORE_FILE_READER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

// How a reader waits for a producer: `release` before a wait (it gives back
// what it needs to `restore` after), and `interrupted`, asked every few tens
// of milliseconds while waiting, true to give up (the caller's reason, a
// Ctrl-C, standing). Any of them may be null.
struct WaitHooks {
    void* (*release)() = nullptr;
    void (*restore)(void*) = nullptr;
    bool (*interrupted)(void*) = nullptr;  // given what release returned
};

// The bytes of an input that is not a plain file (a decompressed stream, a
// file object), written by a producer thread into an unlinked temporary
// file as they come, and read back by positioned reads: the readers above
// keep reading by offset, and memory stays bounded however large the input.
// Reads wait until the bytes asked for are there, or the input has ended.
class StreamBuffer {
public:
    StreamBuffer() = default;
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;
    ~StreamBuffer();

    // An unlinked temporary file in `dir` (null: $TMPDIR or /tmp): 0 or errno.
    int create(const char* dir = nullptr);

    // Producer side. append: 0, ECANCELED once the reader has gone, or the
    // errno of the write. finish: the end of the input (err 0), or a failure
    // (an errno, or kProducerFailed when the producer keeps its own reason).
    int append(const char* p, std::size_t n);
    void finish(int err);
    static constexpr int kProducerFailed = -1;

    // Reader side.
    void cancel();
    bool cancelled() const;
    // As FileReader::read_at; -EINTR when the hooks' interrupted() said so,
    // -err (or kProducerFailed) when the input failed before the bytes asked for.
    long long read_at(std::uint64_t offset, char* buf, std::size_t n, const WaitHooks& hooks);
    // Waits until the input holds whole lines `window` bytes beyond `from`,
    // or has ended, and returns where its whole lines end (the input's size
    // at its end); the same error codes as read_at (as a negative number).
    long long settle(std::uint64_t from, std::size_t window, const WaitHooks& hooks);

private:
    template <typename Ready>
    int wait_for(Ready ready, const WaitHooks& hooks);  // 0, or -EINTR
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t written_ = 0;
    std::uint64_t line_end_ = 0;  // just after the last '\n' written
    bool done_ = false;
    int error_ = 0;
    bool cancelled_ = false;
};

class FileReader {
public:
    FileReader() = default;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader() { close(); }

    // 0, or the errno of open/fstat.
    int open(const char* path);
    // Reads what a producer writes into `stream` (see StreamBuffer).
    void open_stream(std::shared_ptr<StreamBuffer> stream, const WaitHooks& hooks);
    void close();
    bool is_open() const { return fd_ >= 0 || stream_ != nullptr; }
    bool streamed() const { return stream_ != nullptr; }
    // The file's size; of a streamed input, where its whole lines end as
    // far as the last settle() saw, which only grows.
    std::uint64_t size() const { return stream_ ? visible_.load() : size_; }
    // A streamed input: waits until whole lines reach well beyond `from`
    // (or the input ends) and makes size() say so; 0, or -errno. Called
    // between rounds of parallel reads, never during them, so that every
    // thread of a round sees one size. Nothing to do for a plain file.
    long long settle(std::uint64_t from) const;
    // The same, waiting for `window` bytes beyond `from` (or the end).
    long long settle(std::uint64_t from, std::uint64_t window) const;

    // Reads up to n bytes at offset into buf (fewer only at the end of the
    // file); the count read, or -errno.
    long long read_at(std::uint64_t offset, char* buf, std::size_t n) const;
    // Maps [offset, offset + n) (within the file); false when it cannot.
    bool map(std::uint64_t offset, std::size_t n, Mapping& out) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::shared_ptr<StreamBuffer> stream_;
    WaitHooks hooks_;
    mutable std::atomic<std::uint64_t> visible_{0};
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
