// White space as str.split() sees it in an ASCII line (no Python.h here).
//
// Python 2 splits on the six C white-space characters; Python 3 also on the
// ASCII separators \x1c..\x1f, which its str.isspace() counts as white space.
// Which table a build uses is decided by the build itself: setup.py defines
// MESHTAL_UNICODE_SPACES for the Python 3 module (compat.h checks that the
// definition matches the interpreter), the fuzz targets choose per target.
#ifndef KUVO_MESHTAL_CORE_SPACES_H
#define KUVO_MESHTAL_CORE_SPACES_H

namespace meshtal {
namespace core {

#if defined(MESHTAL_UNICODE_SPACES)
constexpr bool kUnicodeSpaces = true;
#else
constexpr bool kUnicodeSpaces = false;
#endif

struct SpaceTable {
    bool is_space[256];
    constexpr explicit SpaceTable(bool unicode_rules) : is_space() {
        is_space[static_cast<unsigned char>(' ')] = true;
        is_space[static_cast<unsigned char>('\t')] = true;
        is_space[static_cast<unsigned char>('\n')] = true;
        is_space[static_cast<unsigned char>('\r')] = true;
        is_space[0x0b] = true;
        is_space[0x0c] = true;
        if (unicode_rules)
            for (int c = 0x1c; c <= 0x1f; ++c) is_space[c] = true;
    }
};

constexpr SpaceTable kSpaces(kUnicodeSpaces);

// Every white-space byte is <= 0x20: most bytes are decided by one compare.
inline bool is_space(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 && kSpaces.is_space[u];
}

}  // namespace core
}  // namespace meshtal

#endif
