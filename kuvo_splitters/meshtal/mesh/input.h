// How mesh.read opens what it is given: a plain file is read in place
// (positioned reads and mappings, see core/file_reader.h); a compressed file
// (gzip, bzip2, xz, told by its first bytes) and a binary file object are
// streamed: kuvo_splitters.meshtal.streams reads and decompresses them on a
// thread of its own into a StreamBuffer, through the Feed object here, while
// the parse reads on.
#ifndef KUVO_MESHTAL_MESH_INPUT_H
#define KUVO_MESHTAL_MESH_INPUT_H

#include <Python.h>

#include "../core/file_reader.h"
#include "../frame/handle.h"

namespace meshtal {
namespace mesh {

int input_type_ready();

struct OpenedInput {
    Ref display;  // the name for messages (str)
    Ref feed;     // a streamed input: the Feed the producer writes to, else null
    bool hdf5 = false;  // an HDF5 file (an MCNP 6.3 run tape): read by runtape.py, `file` closed
};

// Opens `source` (a path, or a binary file object) into `file`: 0, or -1 with
// the exception set (the interpreter's IOError/OSError for a file that cannot
// be opened, TypeError for a source that is neither).
int open_input(PyObject* source, FileReader& file, OpenedInput& out);

// The exception the producer of a streamed input failed with, raised here
// (1), or 0 when there is none.
int raise_producer_failure(PyObject* feed);

}  // namespace mesh
}  // namespace meshtal

#endif
