// The tally listing run when the module is loaded as the main module: for
// every file named on the command line a separator and the file name, then
// six lines per tally record. It does what these module-level statements do:
//
//   from sys import argv
//   for f in argv[1:]:
//       print '*******************************************'
//       print f
//       for m in read(f):
//           print ('bins', m[0])
//           print ('order', m[2])
//           print ('probid', m[3])
//           print ('title', m[4])
//           print ('nps', m[5])
//           print ('tally info', m[6])
//
// `argv`, `f` and `m` are bound in the module namespace, and every use of
// `argv`, `f`, `m` and `read` looks the name up there (then in the builtins)
// at that moment. Any error ends the listing; what was printed stays printed.
#include <Python.h>

#include "compat.h"
#include "handle.h"
#include "bodies.h"
#include "services.h"
#include "printing.h"

namespace meshtal {

namespace {

const char kSeparator[] = "*******************************************";

// The six lines of a record: label and element of the record.
struct RecordLine {
    const char* label;
    long index;
};
const RecordLine kRecordLines[] = {
    {"bins", 0}, {"order", 2}, {"probid", 3}, {"title", 4}, {"nps", 5}, {"tally info", 6},
};
const int kRecordLineCount = sizeof(kRecordLines) / sizeof(kRecordLines[0]);

// print (label, m[index]), with `m` looked up at this moment.
int print_record_line(PyObject* m_name, PyObject* label, PyObject* index) {
    Ref m(lookup_global(m_name));
    if (!m) return -1;
    Ref element(PyObject_GetItem(m.get(), index));
    if (!element) return -1;
    Ref line(PyTuple_Pack(2, label, element.get()));
    if (!line) return -1;
    return print_line(line.get());
}

struct ListingNames {
    Ref argv, f, m, read, separator;
    Ref labels[kRecordLineCount];
    Ref indices[kRecordLineCount];

    int make() {
        argv.reset(compat::str_intern("argv"));
        f.reset(compat::str_intern("f"));
        m.reset(compat::str_intern("m"));
        read.reset(compat::str_intern("read"));
        separator.reset(compat::str_from(kSeparator));
        if (!argv || !f || !m || !read || !separator) return -1;
        for (int k = 0; k < kRecordLineCount; ++k) {
            labels[k].reset(compat::str_from(kRecordLines[k].label));
            indices[k].reset(compat::int_from(kRecordLines[k].index));
            if (!labels[k] || !indices[k]) return -1;
        }
        return 0;
    }
};

// for m in read(f): the six lines of each record, as the stream yields them.
int list_file(PyObject* ns, const ListingNames& n) {
    if (print_line(n.separator.get()) < 0) return -1;
    Ref f(lookup_global(n.f.get()));
    if (!f || print_line(f.get()) < 0) return -1;
    Ref read(lookup_global(n.read.get()));
    if (!read) return -1;
    f.reset(lookup_global(n.f.get()));
    if (!f) return -1;
    Ref stream(PyObject_CallFunctionObjArgs(read.get(), f.get(), nullptr));
    if (!stream) return -1;
    Ref records(PyObject_GetIter(stream.get()));
    if (!records) return -1;
    while (Ref record{PyIter_Next(records.get())}) {
        if (PyDict_SetItem(ns, n.m.get(), record.get()) < 0) return -1;
        for (int k = 0; k < kRecordLineCount; ++k) {
            if (print_record_line(n.m.get(), n.labels[k].get(), n.indices[k].get()) < 0) return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

int run_listing(PyObject* module) {
    PyObject* ns = PyModule_GetDict(module);  // borrowed
    if (!ns) return -1;
    ListingNames n;
    if (n.make() < 0) return -1;

    Ref argv(import_from("sys", n.argv.get()));
    if (!argv || PyDict_SetItem(ns, n.argv.get(), argv.get()) < 0) return -1;

    // argv[1:], taken once: the loop walks that copy.
    argv.reset(lookup_global(n.argv.get()));
    if (!argv) return -1;
    Ref one(compat::int_from(1));
    Ref rest_slice(one ? PySlice_New(one.get(), nullptr, nullptr) : nullptr);
    if (!rest_slice) return -1;
    Ref rest(PyObject_GetItem(argv.get(), rest_slice.get()));
    if (!rest) return -1;
    Ref files(PyObject_GetIter(rest.get()));
    if (!files) return -1;
    while (Ref f{PyIter_Next(files.get())}) {
        if (PyDict_SetItem(ns, n.f.get(), f.get()) < 0) return -1;
        if (list_file(ns, n) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace meshtal
