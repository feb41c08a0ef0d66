// Positioned reads and the line cursor. The cursor keeps a buffer of a few
// hundred kilobytes; a line longer than the buffer makes it grow to that
// line's size, never to the file's.
#include "file_reader.h"

#include "lines.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace meshtal {

namespace {
constexpr std::size_t kCursorBuffer = 256 * 1024;
// A streamed input is let on to its readers in steps of whole lines this
// large (a round of parallel parsing is about as large).
constexpr std::size_t kSettleWindow = std::size_t(16) << 20;
// The longest a waiting reader sleeps before it polls the interrupted hook again.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

// Reads n bytes at offset (fewer only at the end of the file), going on
// after interrupted and short reads; the count read, or -errno.
long long pread_all(int fd, char* buf, std::size_t n, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -static_cast<long long>(errno);
        }
        // A read of zero bytes is the end of the file; without this exit the loop would never
        // finish.
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<long long>(done);
}
}

// ------------------------------------------------------------------ StreamBuffer

StreamBuffer::~StreamBuffer() {
    if (fd_ >= 0) ::close(fd_);
}

// Opens the backing file in dir, else in TMPDIR, else in /tmp; an empty name counts as none.
// Returns 0 or a positive errno.
int StreamBuffer::create(const char* dir) {
    if (!dir) dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    int fd;
#ifdef O_TMPFILE
    // O_TMPFILE makes a file that never has a name. Where the file system or kernel refuses it,
    // the code goes on to mkstemp and unlinks the name at once, so in both cases the space is
    // released when the descriptor closes.
    do {
        fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        fd_ = fd;
        return 0;
    }
#endif
    std::string name = std::string(dir) + "/meshtal-stream-XXXXXX";
    std::vector<char> path(name.begin(), name.end());
    path.push_back(0);
    fd = ::mkstemp(path.data());
    if (fd < 0) return errno;
    ::unlink(path.data());
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    fd_ = fd;
    return 0;
}

// Returns 0 or a positive errno, ECANCELED once the reader has gone. If a write fails part way,
// written_ stays where it was, so readers never see the incomplete piece.
int StreamBuffer::append(const char* p, std::size_t n) {
    std::uint64_t at;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_) return ECANCELED;
        at = written_;
    }
    // Only this thread writes: the bytes go out without the lock, and are
    // let on to the readers once they are there.
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(at + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(r);
    }
    // Only the last line end matters to settle(). Appending "ab\ncd" at 100 moves written_ to 105
    // but line_end_ to 103; a piece without '\n' leaves line_end_ alone.
    const void* nl = n ? memrchr(p, '\n', n) : nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ = at + n;
        if (nl) line_end_ = at + static_cast<std::uint64_t>(static_cast<const char*>(nl) - p) + 1;
    }
    changed_.notify_all();
    return 0;
}

// Marks the end of the input, with err 0 for a good end. Waiting readers wake even if the bytes
// they want never came, since their conditions also test done_.
void StreamBuffer::finish(int err) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        error_ = err;
    }
    changed_.notify_all();
}

void StreamBuffer::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
}

bool StreamBuffer::cancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

// Returns 0 once ready() holds, or -EINTR. ready() is evaluated with mutex_ held, so it may read
// the shared fields but must not lock. The first test avoids the hooks when no wait is needed.
template <typename Ready>
int StreamBuffer::wait_for(Ready ready, const WaitHooks& hooks) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ready()) return 0;
    }
    // The release hook runs before blocking and without mutex_ held; its result is handed to the
    // interrupted and restore hooks. Both ways out of the loop pass through restore.
    void* held = hooks.release ? hooks.release() : nullptr;
    int result = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (changed_.wait_for(lock, kWaitSlice, ready)) break;
        }
        if (hooks.interrupted && hooks.interrupted(held)) {
            result = -EINTR;
            break;
        }
    }
    if (hooks.restore) hooks.restore(held);
    return result;
}

// Waits for all n bytes or the end of the input, then reads what is there. A count below n
// therefore means the end, as with a plain file.
long long StreamBuffer::read_at(std::uint64_t offset, char* buf, std::size_t n, const WaitHooks& hooks) {
    std::uint64_t want = offset + n;
    if (wait_for([&] { return done_ || written_ >= want; }, hooks) < 0) return -EINTR;
    std::uint64_t have;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        have = written_;
        // A failed input is reported only to a reader that wants bytes beyond those that arrived;
        // error_ may have either sign and is returned negative.
        if (have < want && error_) return error_ > 0 ? -error_ : error_;
    }
    if (offset >= have) return 0;
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, have - offset));
    return pread_all(fd_, buf, count, offset);
}

// Waits until whole lines reach at least window bytes past from, or the input ends, and returns
// the offset up to which readers may go.
long long StreamBuffer::settle(std::uint64_t from, std::size_t window, const WaitHooks& hooks) {
    std::uint64_t want = from + window;
    if (wait_for([&] { return done_ || line_end_ >= want; }, hooks) < 0) return -EINTR;
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_ && error_ && line_end_ < want) return error_ > 0 ? -error_ : error_;
    // After the end, a last line without '\n' is complete too, so the limit moves from line_end_
    // to written_.
    return static_cast<long long>(done_ ? written_ : line_end_);
}

// ------------------------------------------------------------------ FileReader

int FileReader::open(const char* path) {
    // Closing first means that a failed open leaves the reader closed, not on the previous file.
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
    // Opening a directory for reading succeeds on Linux and only a later read would fail, so it is
    // turned away here.
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return EISDIR;
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

// Shares ownership of the stream with its writer. visible_ starts at 0 and grows only through
// settle().
void FileReader::open_stream(std::shared_ptr<StreamBuffer> stream, const WaitHooks& hooks) {
    close();
    stream_ = std::move(stream);
    hooks_ = hooks;
    visible_ = 0;
}

void FileReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Tells the writer to stop: its next append() returns ECANCELED.
    if (stream_) stream_->cancel();
    stream_.reset();
}

long long FileReader::settle(std::uint64_t from) const { return settle(from, kSettleWindow); }

// A plain file has nothing to wait for and gives 0 at once. For a stream, visible_ moves forward
// only, so settling an earlier offset does not hide bytes already let on.
long long FileReader::settle(std::uint64_t from, std::uint64_t window) const {
    if (!stream_) return 0;
    long long end = stream_->settle(from, static_cast<std::size_t>(window), hooks_);
    if (end < 0) return end;
    if (static_cast<std::uint64_t>(end) > visible_.load()) visible_ = static_cast<std::uint64_t>(end);
    return 0;
}

long long FileReader::read_at(std::uint64_t offset, char* buf, std::size_t n) const {
    if (stream_) return stream_->read_at(offset, buf, n, hooks_);
    return pread_all(fd_, buf, n, offset);
}

void Mapping::reset() {
    if (base_) ::munmap(base_, length_);
    base_ = nullptr;
    data_ = nullptr;
    length_ = readable_ = 0;
}

// On false, out is empty and the caller has to use read_at() instead. On success out owns the
// mapping until reset().
bool FileReader::map(std::uint64_t offset, std::size_t n, Mapping& out) const {
    out.reset();
    if (stream_ || fd_ < 0 || n == 0 || offset + n > size_) return false;  // a stream is read, not mapped
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // mmap wants an offset on a page boundary. With 4096-byte pages, offset 10000 and n 5000, the
    // mapping runs from 8192 to 16384, data_ is base + 1808 and readable_ is 6384, more than the
    // 5000 asked for.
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

// Returns 1 when bytes were added, 0 at the end, or -errno. The unread bytes move to the front,
// and the buffer may be reallocated, so any LineRef handed out before is invalid afterwards.
int LineCursor::fill() {
    if (eof_) return 0;
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        // buf_offset_ + pos_ stays the file offset of the next unread byte: with offset 1000, pos_
        // 10 and len_ 15, the buffer now starts at 1010, holds 5 bytes and reads on from 1015.
        buf_offset_ += pos_;
        len_ -= pos_;
        pos_ = 0;
    }
    if (buf_.size() < kCursorBuffer) buf_.resize(kCursorBuffer);
    // Still full after the move means that one unfinished line fills the whole buffer; without
    // more room the read would ask for 0 bytes and look like the end of the file.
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

// Gives the next line without consuming it, so repeated calls return the same line. Returns 1, 0
// at the end, or -errno.
int LineCursor::peek(LineRef& line) {
    for (;;) {
        const char* b = buf_.data() + pos_;
        const char* e = buf_.data() + len_;
        const void* nl = pos_ < len_ ? std::memchr(b, '\n', len_ - pos_) : nullptr;
        // A line without '\n' is accepted only at the end of the file; before that it may merely
        // be cut off by the buffer.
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
    // line.end may stand before a '\r', so the line end is searched again. None found means the
    // unterminated last line, which uses up the buffer.
    const char* nl = static_cast<const char*>(std::memchr(line.begin, '\n', len_ - pos_));
    pos_ = nl ? static_cast<std::size_t>(nl + 1 - buf_.data()) : len_;
    ++line_;
    return 1;
}

// Returns the number of lines passed, below count only at the end of the file, or -errno.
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
        // A buffer that ends before the last line wanted is counted in bulk.
        std::size_t ends = lines::count_newlines(b, e);
        // With 5 lines wanted and 3 line ends buffered, all 3 are taken and the cut-off line after
        // them is kept for fill(). If the buffer holds enough, the loop below stops right after
        // the last line wanted.
        if (done + static_cast<long long>(ends) < count && !eof_) {
            done += static_cast<long long>(ends);
            line_ += static_cast<long long>(ends);
            if (ends) pos_ = static_cast<std::size_t>(static_cast<const char*>(memrchr(b, '\n', len_ - pos_)) + 1 - buf_.data());
            int r = fill();
            if (r < 0) return r;
            continue;
        }
        // The last lines wanted are in this buffer (or it is the file's end).
        while (done < count) {
            const void* nl = pos_ < len_ ? std::memchr(buf_.data() + pos_, '\n', len_ - pos_) : nullptr;
            if (!nl) break;
            pos_ = static_cast<std::size_t>(static_cast<const char*>(nl) + 1 - buf_.data());
            ++done;
            ++line_;
        }
        if (done < count && eof_) {
            if (pos_ < len_) {  // a last line without its line end
                pos_ = len_;
                ++done;
                ++line_;
            }
            break;
        }
    }
    return done;
}

// Reads nothing: it drops the buffer and clears eof_, so the next call reads from offset. The
// caller must give the start of a line and its matching number, as neither is checked.
void LineCursor::seek(std::uint64_t offset, long long line_number) {
    buf_offset_ = offset;
    pos_ = len_ = 0;
    eof_ = false;
    line_ = line_number;
}

}  // namespace meshtal
