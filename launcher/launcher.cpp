// meshtal / meshtal2: lists the mesh tallies of the meshtal files named on the
// command line, by loading kuvo_splitters.meshtal.meshtal as the main module.
//
//   meshtal FILE...
//
// The launcher embeds the interpreter it was built against (Python 3 for
// `meshtal`, Python 2.7 for `meshtal2`), sets sys.argv to its own command
// line, marks the module as the main module (the attribute
// sys._kuvo_meshtal_as_main, which loading takes away again) and imports it;
// loading then prints the listing. Exit status: 0 when loading succeeded, 1
// with the interpreter's traceback on standard error when it raised (and, as
// the interpreter does, the SystemExit code, or 120 when Python 3 fails to
// flush standard output at the end); 1 without a word when the reader of
// standard output has gone (a closed pipe).
//
// Where the package is found:
//   - Run from a source tree (the binary sits in <tree>/launcher/ and the tree
//     holds kuvo_splitters/meshtal/ and kuvo_utils/): <tree> goes first on
//     sys.path, so the tree's own build is used.
//   - Installed (the binary sits in <prefix>/bin/): the interpreter's own
//     sys.path, which covers site-packages, the user site and a virtual
//     environment whose bin/ holds the launcher (found through pyvenv.cfg);
//     <prefix>/lib/pythonX.Y/site-packages (or dist-packages) is added at
//     the end when it holds the package and is not on sys.path yet, which
//     covers `pip install --prefix`.
// PYTHONPATH and the rest of the interpreter's environment work as usual.
#include <Python.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kModule[] = "kuvo_splitters.meshtal.meshtal";
const char kMainMark[] = "_kuvo_meshtal_as_main";

#define LAUNCHER_STR2(x) #x
#define LAUNCHER_STR(x) LAUNCHER_STR2(x)
const char kPythonLib[] = "python" LAUNCHER_STR(PY_MAJOR_VERSION) "." LAUNCHER_STR(PY_MINOR_VERSION);

// The real path of this program, or "" when it cannot be told.
std::string own_path(const char* argv0) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    if (argv0 && realpath(argv0, buf)) return buf;
    return std::string();
}

std::string parent_dir(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

PyObject* path_object(const std::string& path) {
#if PY_MAJOR_VERSION >= 3
    return PyUnicode_DecodeFSDefault(path.c_str());
#else
    return PyString_FromString(path.c_str());
#endif
}

// Puts `dir` on sys.path: first, or last when it is not there yet.
int add_to_sys_path(const std::string& dir, bool first) {
    PyObject* sys_path = PySys_GetObject(const_cast<char*>("path"));  // borrowed
    if (!sys_path || !PyList_Check(sys_path)) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.path");
        return -1;
    }
    PyObject* entry = path_object(dir);
    if (!entry) return -1;
    int rc;
    if (first) {
        rc = PyList_Insert(sys_path, 0, entry);
    } else {
        rc = PySequence_Contains(sys_path, entry);
        if (rc == 0) rc = PyList_Append(sys_path, entry);
    }
    Py_DECREF(entry);
    return rc < 0 ? -1 : 0;
}

int add_package_location(const std::string& exe) {
    if (exe.empty()) return 0;
    std::string top = parent_dir(parent_dir(exe));
    if (top.empty()) return 0;
    if (is_file(top + "/kuvo_splitters/meshtal/__init__.py") && is_file(top + "/kuvo_utils/__init__.py"))
        return add_to_sys_path(top, true);
    for (const char* site : {"site-packages", "dist-packages"}) {
        std::string lib = top + "/lib/" + kPythonLib + "/" + site;
        if (is_dir(lib + "/kuvo_splitters")) return add_to_sys_path(lib, false);
    }
    return 0;
}

// Marks the module as main and imports it; loading runs the listing.
int list_tallies(const std::string& exe) {
    if (add_package_location(exe) < 0) return -1;
    if (PySys_SetObject(const_cast<char*>(kMainMark), Py_True) < 0) return -1;
    PyObject* module = PyImport_ImportModule(kModule);
    // Loading takes the mark away; it is still there only when loading never
    // began (the import failed before it, or the module had been loaded).
    PyObject* exc_type;
    PyObject* exc_value;
    PyObject* exc_tb;
    PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
    if (PySys_GetObject(const_cast<char*>(kMainMark))) {
        PyObject* sys = PyImport_AddModule("sys");  // borrowed
        if (!sys || PyObject_DelAttrString(sys, kMainMark) < 0) PyErr_Clear();
    }
    PyErr_Restore(exc_type, exc_value, exc_tb);
    if (!module) return -1;
    Py_DECREF(module);
    return 0;
}

#if PY_MAJOR_VERSION >= 3

void start_interpreter(int argc, char** argv, const std::string& exe) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;  // every argument is a file name, none an option
    PyStatus status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (!PyStatus_Exception(status) && !exe.empty())
        status = PyConfig_SetBytesString(&config, &config.program_name, exe.c_str());
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

// As the interpreter's own main: 120 when standard output cannot be flushed.
int stop_interpreter(int rc) { return Py_FinalizeEx() < 0 ? 120 : rc; }

#else

char program_name[PATH_MAX];

void start_interpreter(int argc, char** argv, const std::string& exe) {
    // As python2's own main does (Python 3 reads this in its configuration):
    // PYTHONUNBUFFERED makes the standard streams unbuffered.
    const char* unbuffered = std::getenv("PYTHONUNBUFFERED");
    if (unbuffered && *unbuffered) {
        std::setvbuf(stdin, nullptr, _IONBF, BUFSIZ);
        std::setvbuf(stdout, nullptr, _IONBF, BUFSIZ);
        std::setvbuf(stderr, nullptr, _IONBF, BUFSIZ);
    }
    if (!exe.empty() && exe.size() < sizeof(program_name)) {
        exe.copy(program_name, exe.size());
        program_name[exe.size()] = '\0';
        Py_SetProgramName(program_name);
    }
    Py_Initialize();
    PySys_SetArgvEx(argc, argv, 0);
}

int stop_interpreter(int rc) {
    Py_Finalize();
    return rc;
}

#endif

// sys.stdout.flush(): what is still buffered goes out before the end, so
// that a closed pipe shows here rather than in the interpreter's last flush.
int flush_stdout() {
    PyObject* out = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
    if (!out || out == Py_None) return 0;
    PyObject* done = PyObject_CallMethod(out, const_cast<char*>("flush"), nullptr);
    if (!done) return -1;
    Py_DECREF(done);
    return 0;
}

// True, with the exception cleared, when the pending exception is a write
// to a pipe whose reader has gone (EPIPE: BrokenPipeError under Python 3,
// IOError with that errno under Python 2.7).
bool take_closed_pipe() {
    if (!PyErr_ExceptionMatches(PyExc_EnvironmentError)) return false;
    PyObject* type;
    PyObject* value;
    PyObject* tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    bool pipe = false;
    if (value) {
        PyObject* code = PyObject_GetAttrString(value, "errno");
        if (code) {
            pipe = code != Py_None && PyLong_Check(code) ? PyLong_AsLong(code) == EPIPE :
#if PY_MAJOR_VERSION < 3
                   (code != Py_None && PyInt_Check(code) && PyInt_AsLong(code) == EPIPE);
#else
                   false;
#endif
            Py_DECREF(code);
        }
        PyErr_Clear();
    }
    if (pipe) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return true;
    }
    PyErr_Restore(type, value, tb);
    return false;
}

// Standard output onto /dev/null: the interpreter's last flush of the
// buffer then meets no closed pipe.
void silence_stdout() {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull < 0) return;
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
}

}  // namespace

int main(int argc, char** argv) {
    std::string exe = own_path(argc > 0 ? argv[0] : nullptr);
    start_interpreter(argc, argv, exe);
    int rc = 0;
    if (list_tallies(exe) < 0 || flush_stdout() < 0) {
        // A reader of the listing that stops early (`meshtal FILE | head`)
        // ends it quietly, with status 1 as the interpreter's own programs.
        if (take_closed_pipe()) {
            silence_stdout();
        } else {
            PyErr_Print();
        }
        rc = 1;
    }
    return stop_interpreter(rc);
}
