// One number of a value row, exactly as the interpreter's float() reads it
// (no Python.h: worker threads call this). MCNP's fixed shapes take the
// exact short path of core/decimal, other decimal literals go to fast_float,
// Fortran's E format without the E ("2.50000-113") is rewritten first, and
// the words float() knows for infinities and NaN are read here. Anything
// else is no number.
#ifndef KUVO_MESHTAL_MESH_NUMBERS_H
#define KUVO_MESHTAL_MESH_NUMBERS_H

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "../core/decimal.h"

namespace meshtal {
namespace mesh {

inline bool special_double(const char* b, const char* e, double* value) {
    bool negative = false;
    if (b < e && (*b == '+' || *b == '-')) negative = *b++ == '-';
    char word[9];
    std::size_t n = static_cast<std::size_t>(e - b);
    if (n != 3 && n != 8) return false;
    for (std::size_t k = 0; k < n; ++k) word[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(b[k])));
    word[n] = 0;
    double v;
    if (!std::strcmp(word, "inf") || !std::strcmp(word, "infinity"))
        v = std::numeric_limits<double>::infinity();
    else if (!std::strcmp(word, "nan"))
        v = std::numeric_limits<double>::quiet_NaN();
    else
        return false;
    *value = negative ? -v : v;
    return true;
}

inline bool parse_number(const char* b, const char* e, double* value) {
    return parse_plain_double(b, e, value) ||
           parse_fortran_double(b, e, value) || special_double(b, e, value);
}

}  // namespace mesh
}  // namespace meshtal

#endif
