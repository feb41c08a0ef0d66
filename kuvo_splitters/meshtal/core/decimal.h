// Exact numbers from text (no Python.h): the decimal literals that Python's
// float() reads, to the same double, and Fortran exponents without the E.
#ifndef KUVO_MESHTAL_CORE_DECIMAL_H
#define KUVO_MESHTAL_CORE_DECIMAL_H

namespace meshtal {

// True, with *value, when [b, e) is a plain decimal literal
// ([sign] digits [. digits] [e|E [sign] digits], or [sign] . digits ...)
// that fast_float reads to the same double as the interpreter's float().
// False means "ask the interpreter"; it never fails otherwise.
bool parse_plain_double(const char* b, const char* e, double* value);

// [sign] d.dddddE+dd (1 to 16 fraction digits, a two-digit exponent), the
// shape of MCNP's results and errors, read by position; false means "not
// this shape, or not sure" (the other parsers then decide).
bool parse_exponent_shape(const char* b, const char* e, double* value);

// The exact fast path alone (MCNP's fixed formats, the coordinates'
// "ddd.ddd" among them); false means "not sure".
bool parse_short_decimal(const char* b, const char* e, double* value);

// A number in Fortran's E format without the E ("2.50000-113"), which the
// interpreter's float() rejects; MCNP writes it for three-digit exponents.
bool parse_fortran_double(const char* b, const char* e, double* value);

}  // namespace meshtal

#endif
