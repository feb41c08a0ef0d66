// A file's text made fit to quote in a message (no Python.h): a damaged or
// hostile file may hold terminal control sequences, which a message shown
// on a terminal must not replay. Control characters (C0, DEL, and the C1
// range U+0080..U+009F that terminals also obey), bytes that are no valid
// UTF-8 and a backslash become escapes as repr() writes them (\t, \r, \x1b,
// \\, \u009b); printable ASCII and other valid UTF-8 stay as they are.
#ifndef KUVO_MESHTAL_CORE_PRINTABLE_H
#define KUVO_MESHTAL_CORE_PRINTABLE_H

#include <cstddef>
#include <string>

#include "chunk_reader.h"

namespace meshtal {
namespace core {

inline std::string printable(const char* b, const char* e, std::size_t most = 200) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b);
    const unsigned char* end = reinterpret_cast<const unsigned char*>(e);
    while (p < end) {
        if (out.size() >= most) {
            out += "...";
            break;
        }
        unsigned char c = *p;
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
            ++p;
            continue;
        }
        if (c == '\\') {
            out += "\\\\";
            ++p;
            continue;
        }
        if (c == '\t' || c == '\n' || c == '\r') {
            out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
            ++p;
            continue;
        }
        if (c >= 0x80) {
            int n = utf8_sequence(p, end);
            if (n > 0) {
                // U+0080..U+009F are C2 80..C2 9F
                if (n == 2 && c == 0xc2 && p[1] < 0xa0) {
                    out += "\\u00";
                    out.push_back(hex[p[1] >> 4]);
                    out.push_back(hex[p[1] & 15]);
                } else {
                    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
                }
                p += n;
                continue;
            }
        }
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
        ++p;
    }
    return out;
}

inline std::string printable(const std::string& s, std::size_t most = 200) {
    return printable(s.data(), s.data() + s.size(), most);
}

}  // namespace core
}  // namespace meshtal

#endif
