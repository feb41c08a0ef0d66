// Writes one object as a line, by the rules of the interpreter's print
// statement (Python 2: soft-space flag, str(), newline; Python 3: print()).
#ifndef KUVO_MESHTAL_PRINTING_H
#define KUVO_MESHTAL_PRINTING_H

#include <Python.h>

namespace meshtal {

// Returns 0, or -1 with an exception set (RuntimeError "lost sys.stdout"
// when sys.stdout is missing).
int print_line(PyObject* obj);

}  // namespace meshtal

#endif
