// Memory hints for large buffers (no Python.h here).
#ifndef KUVO_MESHTAL_CORE_MEMORY_H
#define KUVO_MESHTAL_CORE_MEMORY_H

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace meshtal {

// Asks for transparent huge pages over the whole 2 MiB pages inside
// [p, p + n): a large fresh array is then filled with a few hundred page
// faults instead of one per 4 KiB, which threads filling it at once would
// otherwise contend for. Only a hint: nothing happens where the system
// does not offer it.
inline void advise_huge_pages(void* p, std::size_t n) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
    if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace meshtal

#endif
