// Fuzz target: the ChunkReader of reader/line_source.cpp (the buffered line
// source of the stream's own file) against splitting the same bytes on '\n'.
//
// The reader fills a buffer of 1 MiB (and doubles it for a longer line), so
// the interesting places are the chunk edges. The input is a small header and
// a payload; the file is built as
//     filler lines | payload | (payload repeated, when a long line is asked)
// with the filler cut so that the payload starts at a chosen distance in
// front of a chunk edge. The file is served through fopencookie so that reads
// can also come back short or fail with EIO at a chosen offset.
// Takes and peeks are interleaved as the header asks; every line taken must
// be the next piece of the '\n' split (the last one may lack the newline),
// every peek the line that the following take returns, and position() the
// offset just after the last line taken. A read error must surface as -1
// with an OSError set (the lines handed out before it all correct), and must
// not be missed.
#include <Python.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../kuvo_splitters/meshtal/handle.h"
#include "../kuvo_splitters/meshtal/reader/line_source.h"

// line_source.cpp refers to the module's interned names; ChunkReader never
// touches them.
namespace meshtal {
Names names;
}

namespace {

constexpr std::size_t kChunk = 1 << 20;

struct MemFile {
    const std::string* data;
    std::size_t pos;
    std::size_t fail_at;   // a read that reaches this offset fails with EIO
    std::size_t max_read;  // reads come back at most this long (0: no limit)
};

ssize_t mem_read(void* cookie, char* buf, size_t size) {
    MemFile* f = static_cast<MemFile*>(cookie);
    if (f->pos >= f->fail_at) {
        errno = EIO;
        return -1;
    }
    std::size_t n = std::min(size, f->data->size() - f->pos);
    if (f->max_read && n > f->max_read) n = f->max_read;
    if (f->fail_at != std::string::npos && f->pos + n > f->fail_at) n = f->fail_at - f->pos;
    std::memcpy(buf, f->data->data() + f->pos, n);
    f->pos += n;
    return static_cast<ssize_t>(n);
}

int mem_seek(void* cookie, off64_t* offset, int whence) {
    MemFile* f = static_cast<MemFile*>(cookie);
    off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(f->pos)
                                                               : static_cast<off64_t>(f->data->size());
    off64_t target = base + *offset;
    if (target < 0 || target > static_cast<off64_t>(f->data->size())) return -1;
    f->pos = static_cast<std::size_t>(target);
    *offset = target;
    return 0;
}

[[noreturn]] void fail(const char* what, std::size_t line_no) {
    std::fprintf(stderr, "fuzz_chunks: %s (line %zu)\n", what, line_no);
    std::abort();
}

struct Header {
    std::size_t lead;       // distance of the payload in front of a chunk edge (or 0: no filler)
    std::size_t repeat;     // extra copies of the payload (makes long lines)
    std::size_t start;      // offset where the reader starts
    std::size_t fail_at;    // EIO at this offset, or npos
    std::size_t max_read;
    unsigned ops;           // take/peek pattern
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Py_InitializeEx(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    Header h;
    unsigned lead = data[0] | (data[1] << 8);
    h.lead = (data[2] & 1) ? (lead % (64 * 1024)) + 1 : 0;
    h.repeat = (data[2] & 2) ? (data[3] % 8) * 4096 : 0;
    h.ops = data[4] | (data[5] << 8);
    h.max_read = (data[6] & 1) ? (data[6] >> 1) * 97 + 1 : 0;
    const std::string payload(reinterpret_cast<const char*>(data) + 8, size - 8);

    std::string file;
    if (h.lead) {
        // Filler lines of varying length up to the edge - lead.
        std::size_t want = kChunk * (1 + (data[2] >> 6 & 1)) - std::min<std::size_t>(h.lead, kChunk);
        std::size_t k = 0;
        while (file.size() < want) {
            std::size_t len = std::min<std::size_t>(want - file.size(), 20 + (k++ * 37) % 200);
            file.append(len - 1, 'a' + static_cast<char>(k % 26));
            file.push_back('\n');
        }
        file.resize(want);
        if (!file.empty()) file.back() = '\n';
    }
    file += payload;
    for (std::size_t r = 0; r < h.repeat && !payload.empty(); r += payload.size()) file += payload;

    h.start = (data[7] & 1) ? (static_cast<std::size_t>(data[7]) * 4099) % (file.size() + 1) : 0;
    h.fail_at = (data[6] & 0x80) && !file.empty() ? (static_cast<std::size_t>(data[3]) * 7919 + lead) % file.size()
                                                   : std::string::npos;
    if (h.fail_at != std::string::npos && h.fail_at < h.start) h.fail_at = std::string::npos;

    // Expected lines: the '\n' split of file[start:], terminators kept.
    std::vector<std::pair<std::size_t, std::size_t>> lines;  // [begin, end)
    for (std::size_t p = h.start; p < file.size();) {
        std::size_t nl = file.find('\n', p);
        std::size_t end = nl == std::string::npos ? file.size() : nl + 1;
        lines.emplace_back(p, end);
        p = end;
    }

    MemFile mf{&file, 0, h.fail_at, h.max_read};
    cookie_io_functions_t io{mem_read, nullptr, mem_seek, nullptr};
    FILE* fp = fopencookie(&mf, "r", io);
    if (!fp) std::abort();
    if (h.start && fseeko(fp, static_cast<off_t>(h.start), SEEK_SET) != 0) std::abort();
    {
        meshtal::ChunkReader reader(fp, static_cast<long long>(h.start));
        std::size_t k = 0;
        unsigned ops = h.ops & 0x7777;
        bool failed = false;
        for (int step = 0; step < 1 << 22; ++step) {
            const char* b;
            const char* e;
            bool peek = ops & 1;  // at most three peeks in a row (ops is masked)
            ops = (ops >> 1) | ((ops & 1) << 15);
            int r = peek ? reader.peek(&b, &e) : reader.take(&b, &e);
            if (r < 0) {
                if (!PyErr_ExceptionMatches(PyExc_OSError)) fail("error without OSError", k);
                PyErr_Clear();
                if (h.fail_at == std::string::npos) fail("read error without an injected one", k);
                failed = true;
                break;
            }
            if (PyErr_Occurred()) fail("exception set without an error result", k);
            if (r == 0) {
                if (k != lines.size()) fail("end of file before the last line", k);
                if (reader.position() != static_cast<long long>(file.size())) fail("position at the end", k);
                if (h.fail_at != std::string::npos) fail("the injected read error was never reported", k);
                break;
            }
            if (k >= lines.size()) fail("a line after the end", k);
            std::size_t len = static_cast<std::size_t>(e - b);
            if (len != lines[k].second - lines[k].first ||
                std::memcmp(b, file.data() + lines[k].first, len) != 0)
                fail(peek ? "peek differs from the split" : "line differs from the split", k);
            if (!peek) {
                ++k;
                if (reader.position() != static_cast<long long>(lines[k - 1].second)) fail("position()", k);
            } else if (reader.position() != static_cast<long long>(lines[k].first)) {
                fail("peek moved position()", k);
            }
        }
        if (!failed && k != lines.size()) fail("stopped before the end", k);
    }
    std::fclose(fp);
    return 0;
}
