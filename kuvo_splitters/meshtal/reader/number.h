// Numbers from tokens, exactly as the interpreter's float() and int() read
// them: a fast exact path for plain decimal literals, the interpreter itself
// for everything else (so accepted forms, rounding and messages stay its own).
#ifndef KUVO_MESHTAL_READER_NUMBER_H
#define KUVO_MESHTAL_READER_NUMBER_H

#include <Python.h>

#include "text.h"

namespace meshtal {

// True, with *value, when [b, e) is a plain decimal literal
// ([sign] digits [. digits] [e|E [sign] digits], or [sign] . digits ...)
// that fast_float reads to the same double as the interpreter's float().
// False means "ask the interpreter"; it never fails otherwise.
bool parse_plain_double(const char* b, const char* e, double* value);

// The exact fast path alone (MCNP's fixed formats); false means "not sure".
bool parse_short_decimal(const char* b, const char* e, double* value);

// A number in Fortran's E format without the E ("2.50000-113"), which the
// interpreter's float() rejects; MCNP writes it for three-digit exponents.
bool parse_fortran_double(const char* b, const char* e, double* value);

// float(token), reading Fortran exponents too: a new float object, or NULL with the interpreter's error.
PyObject* float_of_token(const char* b, const char* e);

// int(token) (base 10): a new int, or NULL with the interpreter's error.
PyObject* int_of_token(const char* b, const char* e);

}  // namespace meshtal

#endif
