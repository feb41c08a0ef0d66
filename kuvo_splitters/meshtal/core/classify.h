// Bytes classified 64 at a time (no Python.h here).
//
// The row scanner (rows.h) and the text check of the chunk reader look at
// every byte of a value block. Instead of one table lookup per byte, a
// kernel classifies 64 bytes at once into bit masks (bit k for byte k):
// white space (by the table of spaces.h), line ends, signs and digits. Three
// kernels do the same work: SSE2 (16 bytes a step; every x86-64 has it),
// AVX2 (32 bytes a step; used when the processor has it) and a portable one
// (a byte at a time), which other processors use and the tests force.
//
// The kernel set is chosen once, at the first use: the best the processor
// offers, or the one named by the environment variable MESHTAL_SIMD
// ("portable", "sse2", "avx2"; a name the processor cannot run is ignored).
#ifndef KUVO_MESHTAL_CORE_CLASSIFY_H
#define KUVO_MESHTAL_CORE_CLASSIFY_H

#include <cstddef>
#include <cstdint>

namespace meshtal {
namespace core {

struct ByteMasks {
    std::uint64_t space;    // white space, line ends included
    std::uint64_t newline;  // '\n'
    std::uint64_t sign;     // '+' or '-'
    std::uint64_t digit;    // '0'..'9'
};

enum class Backend { kPortable, kSse2, kAvx2 };

struct Kernels {
    Backend backend;
    // Classifies the 64 bytes at p (all of them readable).
    void (*classify)(const char* p, ByteMasks* out);
    // The first byte in [p, end) that is '\r' or beyond ASCII, or end.
    const char* (*find_special)(const char* p, const char* end);
};

// The kernels in use.
const Kernels& kernels();
// Switches to another kernel set (tests, benchmarks); false, and no change,
// when the processor cannot run it.
bool select_backend(Backend backend);
bool backend_available(Backend backend);
const char* backend_name(Backend backend);
// The kernels of one backend, whatever is in use (for comparing them); null
// when the processor cannot run it.
const Kernels* kernels_of(Backend backend);

// Classifies the bytes [p, p + n), n <= 64, as if followed by bytes of no
// class (the end of the data): for the last bytes of a buffer.
void classify_partial(const Kernels& k, const char* p, std::size_t n, ByteMasks* out);

}  // namespace core
}  // namespace meshtal

#endif
