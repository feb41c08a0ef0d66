/*
 * Turns 64 bytes into one bit mask per class and finds the first byte that is '\r' or beyond
 * ASCII, through interchangeable pairs of functions behind the Kernels pointers. g_current holds
 * the set in use: kernels() fills it from initial() while it is null, and select_backend()
 * overwrites it, so a selection made before the first kernels() call keeps the environment
 * variable from being read. The vector searches take whole vectors and hand the rest to the next
 * narrower search, ending in the portable byte loop.
 */
#include "classify.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "simd_classes.h"
#include "spaces.h"

namespace meshtal {
namespace core {

namespace {

// ---------------------------------------------------------------- portable

enum : unsigned char { kSpaceBit = 1, kNewlineBit = 2, kSignBit = 4, kDigitBit = 8 };

// Built at compile time, with one byte of independent flags per character, so a single lookup
// answers for all four classes.
struct ClassTable {
    unsigned char bits[256];
    constexpr ClassTable() : bits() {
        for (int c = 0; c < 256; ++c) {
            unsigned char b = 0;
            if (kSpaces.is_space[c]) b |= kSpaceBit;
            if (c == '\n') b |= kNewlineBit;
            if (c == '+' || c == '-') b |= kSignBit;
            if (c >= '0' && c <= '9') b |= kDigitBit;
            bits[c] = b;
        }
    }
};

constexpr ClassTable kClasses;

void classify_portable(const char* p, ByteMasks* out) {
    std::uint64_t space = 0, newline = 0, sign = 0, digit = 0;
    for (int k = 0; k < 64; ++k) {
        const std::uint64_t bit = std::uint64_t(1) << k;
        // The cast keeps the index in 0..255 where char is signed; without it a byte such as 0xE9
        // would index before the table.
        const unsigned char c = kClasses.bits[static_cast<unsigned char>(p[k])];
        if (c & kSpaceBit) space |= bit;
        if (c & kNewlineBit) newline |= bit;
        if (c & kSignBit) sign |= bit;
        if (c & kDigitBit) digit |= bit;
    }
    *out = ByteMasks{space, newline, sign, digit};
}

const char* find_special_portable(const char* p, const char* end) {
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t cr = w ^ 0x0D0D0D0D0D0D0D0DULL;
        // A '\r' byte is zero in cr, and subtracting 1 from it sets its top bit. The borrow can
        // also mark a higher neighbour, so the word only tells that a match exists; the byte loop
        // below finds which byte it is.
        const std::uint64_t has_cr = (cr - 0x0101010101010101ULL) & ~cr & 0x8080808080808080ULL;
        if (((w & 0x8080808080808080ULL) | has_cr) != 0) break;
        p += 8;
    }
    for (; p < end; ++p)
        if (*p == '\r' || static_cast<unsigned char>(*p) >= 0x80) return p;
    return end;
}

#if MESHTAL_X86

// ---------------------------------------------------------------- SSE2

void classify_sse2(const char* p, ByteMasks* out) {
    ByteMasks m{0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        std::uint64_t s, n, g, d;
        classify16_sse2(p + 16 * k, &s, &n, &g, &d);
        // Bit i of step k stands for byte 16 * k + i: a digit at p[35] is bit 3 of step 2 and
        // lands on bit 35.
        m.space |= s << (16 * k);
        m.newline |= n << (16 * k);
        m.sign |= g << (16 * k);
        m.digit |= d << (16 * k);
    }
    *out = m;
}

const char* find_special_sse2(const char* p, const char* end) {
    const __m128i cr = _mm_set1_epi8('\r');
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // movemask collects the top bit of each byte. Bytes beyond ASCII have it set already and a
        // '\r' gets it from the comparison's 0xFF, so the lowest set bit is the first match of
        // either kind.
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(x, _mm_cmpeq_epi8(x, cr))));
        if (m) return p + __builtin_ctz(m);
        p += 16;
    }
    return find_special_portable(p, end);
}

// ---------------------------------------------------------------- AVX2

__attribute__((target("avx2"))) void classify_avx2(const char* p, ByteMasks* out) {
    // These instructions may run only where cpu_has_avx2() is true; best_available() and
    // kernels_of() check that before they hand out kAvx2.
    std::uint64_t s0, n0, g0, d0, s1, n1, g1, d1;
    classify32_avx2(p, &s0, &n0, &g0, &d0);
    classify32_avx2(p + 32, &s1, &n1, &g1, &d1);
    *out = ByteMasks{s0 | s1 << 32, n0 | n1 << 32, g0 | g1 << 32, d0 | d1 << 32};
}

__attribute__((target("avx2"))) const char* find_special_avx2(const char* p, const char* end) {
    const __m256i cr = _mm256_set1_epi8('\r');
    while (end - p >= 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const unsigned m =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(x, _mm256_cmpeq_epi8(x, cr))));
        if (m) return p + __builtin_ctz(m);
        p += 32;
    }
    // At most 31 bytes are left, too few for another 32-byte load that stays before end.
    return find_special_sse2(p, end);
}

#endif  // MESHTAL_X86

const Kernels kPortable{Backend::kPortable, classify_portable, find_special_portable};
#if MESHTAL_X86
const Kernels kSse2{Backend::kSse2, classify_sse2, find_special_sse2};
const Kernels kAvx2{Backend::kAvx2, classify_avx2, find_special_avx2};
#endif

#if MESHTAL_X86
bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

const Kernels* best_available() {
#if MESHTAL_X86
    return cpu_has_avx2() ? &kAvx2 : &kSse2;
#else
    return &kPortable;
#endif
}

const Kernels* initial() {
    const char* name = std::getenv("MESHTAL_SIMD");
    if (name) {
        for (Backend b : {Backend::kPortable, Backend::kSse2, Backend::kAvx2})
            if (std::strcmp(name, backend_name(b)) == 0 && kernels_of(b)) return kernels_of(b);
    }
    return best_available();
}

const Kernels* g_current = nullptr;

}  // namespace

const Kernels& kernels() {
    if (!g_current) g_current = initial();
    return *g_current;
}

const Kernels* kernels_of(Backend backend) {
    switch (backend) {
    case Backend::kPortable:
        return &kPortable;
#if MESHTAL_X86
    case Backend::kSse2:
        return &kSse2;
    case Backend::kAvx2:
        return cpu_has_avx2() ? &kAvx2 : nullptr;
#else
    default:
        return nullptr;
#endif
    }
    return nullptr;
}

bool backend_available(Backend backend) { return kernels_of(backend) != nullptr; }

bool select_backend(Backend backend) {
    const Kernels* k = kernels_of(backend);
    if (!k) return false;
    g_current = k;
    return true;
}

const char* backend_name(Backend backend) {
    switch (backend) {
    case Backend::kPortable:
        return "portable";
    case Backend::kSse2:
        return "sse2";
    case Backend::kAvx2:
        return "avx2";
    }
    return "?";
}

// The kernel reads 64 bytes whatever n is, so the tail is copied into a full block first. Mask
// bits from n upwards come out zero; n above 64 would overrun the block.
void classify_partial(const Kernels& k, const char* p, std::size_t n, ByteMasks* out) {
    char block[64];
    std::memset(block, 0, sizeof block);  // NUL: no class
    std::memcpy(block, p, n);
    k.classify(block, out);
}

}  // namespace core
}  // namespace meshtal
