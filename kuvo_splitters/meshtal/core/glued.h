// Numbers glued together in a column (no Python.h here). MCNP writes a
// negative value right after the column before it ("426.800-1.33037E-04");
// a sign that follows a digit and starts a new mantissa (digits and a point)
// begins the second number, while a sign followed by digits alone is an
// exponent without its E ("2.50000-113").
#ifndef KUVO_MESHTAL_CORE_GLUED_H
#define KUVO_MESHTAL_CORE_GLUED_H

namespace meshtal {
namespace core {

// The position of the sign that starts the second number of [b, e), or e.
inline const char* glued_number_split(const char* b, const char* e) {
    for (const char* p = b + 1; p < e; ++p) {
        if ((*p != '-' && *p != '+') || !(p[-1] >= '0' && p[-1] <= '9')) continue;
        const char* q = p + 1;
        while (q < e && *q >= '0' && *q <= '9') ++q;
        if (q < e && *q == '.') return p;
    }
    return e;
}

}  // namespace core
}  // namespace meshtal

#endif
