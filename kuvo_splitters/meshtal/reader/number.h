// Numbers from tokens, exactly as the interpreter's float() and int() read
// them: a fast exact path for plain decimal literals, the interpreter itself
// for everything else (so accepted forms, rounding and messages stay its own).
#ifndef KUVO_MESHTAL_READER_NUMBER_H
#define KUVO_MESHTAL_READER_NUMBER_H

#include <Python.h>

#include "../core/decimal.h"
#include "text.h"

namespace meshtal {

// float(token), reading Fortran exponents too: a new float object, or NULL with the interpreter's error.
PyObject* float_of_token(const char* b, const char* e);

// int(token) (base 10): a new int, or NULL with the interpreter's error.
PyObject* int_of_token(const char* b, const char* e);

}  // namespace meshtal

#endif
