"""Build description of kuvo_splitters.meshtal.meshtal and .mesh, for `make build` and `pip install .`.

The package's metadata is pyproject.toml's; this file adds the C++
extensions, the listing launcher and the version, and where the setuptools
that runs it reads no pyproject.toml (Python 2.7's) it reads that file
itself."""
import glob
import os
import sys

from setuptools import setup, Command, Extension
from setuptools.command.build_ext import build_ext
from setuptools.command.install import install

try:
    from setuptools.command.build import build
except ImportError:  # older setuptools (Python 2.7)
    from distutils.command.build import build

HERE = os.path.dirname(os.path.abspath(__file__))
PKG = os.path.join("kuvo_splitters", "meshtal")


def sources():
    found = []
    for sub in ("frame", "core", "reader", "arrays"):
        found.extend(sorted(glob.glob(os.path.join(PKG, sub, "*.cpp"))))
    return found


def build_jobs():
    """Compiler processes at once: MESHTAL_BUILD_JOBS, else one per processor."""
    try:
        return max(1, int(os.environ.get("MESHTAL_BUILD_JOBS", "")))
    except ValueError:
        pass
    try:
        import multiprocessing
        return multiprocessing.cpu_count()
    except (ImportError, NotImplementedError):
        return 1


def compile_in_parallel(compiler, jobs):
    """Makes compiler.compile() run up to `jobs` compilers at once, one per
    source file (distutils runs them one after the other; Python 3's
    build_ext --parallel only builds whole extensions side by side)."""
    def compile(sources, output_dir=None, macros=None, include_dirs=None, debug=0, extra_preargs=None,
                extra_postargs=None, depends=None):
        macros, objects, extra_postargs, pp_opts, build = compiler._setup_compile(
            output_dir, macros, include_dirs, sources, depends, extra_postargs)
        cc_args = compiler._get_cc_args(pp_opts, debug, extra_preargs)

        def one(obj):
            if obj in build:
                src, ext = build[obj]
                compiler._compile(obj, src, ext, cc_args, extra_postargs, pp_opts)

        if jobs > 1 and len(objects) > 1:
            from multiprocessing.pool import ThreadPool
            pool = ThreadPool(min(jobs, len(objects)))
            try:
                pool.map(one, objects)
            finally:
                pool.close()
                pool.join()
        else:
            for obj in objects:
                one(obj)
        return objects
    compiler.compile = compile


class BuildExt(build_ext):
    """Strict C++17 flags; drops the C-only flags that distutils adds; the
    source files of each extension compiled side by side."""

    def build_extensions(self):
        compiler = self.compiler
        for attr in ("compiler_so", "compiler", "compiler_cxx"):
            cmd = getattr(compiler, attr, None)
            if cmd:
                setattr(compiler, attr, [f for f in cmd if f not in ("-Wstrict-prototypes",)])
        compile_in_parallel(compiler, build_jobs())
        build_ext.build_extensions(self)


extra = ["-std=c++17", "-Wall", "-Wextra", "-O2", "-fvisibility=hidden"]
if sys.version_info[0] == 2:
    extra.append("-Wno-register")
# The text core splits lines as the interpreter's str.split() does: Python 3
# also at the ASCII separators \x1c..\x1f.
macros = [("MESHTAL_UNICODE_SPACES", None)] if sys.version_info[0] >= 3 else []
extra += [f for f in os.environ.get("MESHTAL_EXTRA_CFLAGS", "").split() if f]
link_extra = [f for f in os.environ.get("MESHTAL_EXTRA_LDFLAGS", "").split() if f]

def mesh_sources():
    return sorted(glob.glob(os.path.join(PKG, "mesh", "*.cpp")) + glob.glob(os.path.join(PKG, "core", "*.cpp")))


meshtal_ext = Extension(
    "kuvo_splitters.meshtal.meshtal",
    sources=sources(),
    depends=sorted(glob.glob(os.path.join(PKG, "*.h")) + glob.glob(os.path.join(PKG, "*", "*.h"))),
    language="c++",
    define_macros=macros,
    extra_compile_args=extra,
    extra_link_args=link_extra,
)

# The mesh reader: numpy arrays for every layout, parsed by worker threads.
mesh_ext = Extension(
    "kuvo_splitters.meshtal.mesh",
    sources=mesh_sources(),
    depends=sorted(glob.glob(os.path.join(PKG, "*.h")) + glob.glob(os.path.join(PKG, "*", "*.h"))),
    language="c++",
    extra_compile_args=extra + ["-pthread"],
    extra_link_args=["-pthread"] + link_extra,
)

# The numbers of weight-window (WWINP) files, read and written in C++.
ww_ext = Extension(
    "kuvo_splitters.meshtal.ww._numbers",
    sources=[os.path.join(PKG, "ww", "numbers.cpp"), os.path.join(PKG, "core", "decimal.cpp")],
    depends=sorted(glob.glob(os.path.join(PKG, "core", "*.h")) + glob.glob(os.path.join(PKG, "frame", "*.h"))),
    language="c++",
    extra_compile_args=extra + ["-pthread"],
    extra_link_args=["-pthread"] + link_extra,
)

# The zlib blocks of compressed VTK files, by a pool of threads
# (export/deflate.cpp), with libdeflate where its header is here (Debian's
# libdeflate-dev); without zlib's headers the export package compresses
# through Python's zlib module instead.
INCLUDE_DIRS = ["/usr/include", "/usr/local/include", "/usr/include/x86_64-linux-gnu"]


def has_header(name):
    import sysconfig
    dirs = INCLUDE_DIRS + [d for d in (sysconfig.get_config_var("INCLUDEDIR"),) if d]
    dirs += [d for d in os.environ.get("CPATH", "").split(os.pathsep) if d]
    return any(os.path.exists(os.path.join(d, name)) for d in dirs)


deflate_exts = []
if has_header("zlib.h"):
    use_libdeflate = has_header("libdeflate.h") and not os.environ.get("MESHTAL_NO_LIBDEFLATE")
    deflate_exts.append(Extension(
        "kuvo_splitters.meshtal.export._deflate",
        sources=[os.path.join(PKG, "export", "deflate.cpp")],
        depends=sorted(glob.glob(os.path.join(PKG, "frame", "*.h"))),
        language="c++",
        define_macros=[("MESHTAL_HAVE_LIBDEFLATE", None)] if use_libdeflate else [],
        extra_compile_args=extra + ["-pthread"],
        extra_link_args=["-pthread"] + link_extra,
        libraries=(["deflate"] if use_libdeflate else []) + ["z"],
        # a build that fails here leaves the export to Python's zlib (Python 2.7's distutils lacks the option)
        **({"optional": True} if sys.version_info[0] >= 3 else {})
    ))

# The rows of CSV tables, made by threads (export/table.cpp); without it the
# export package makes them in Python.
table_ext = Extension(
    "kuvo_splitters.meshtal.export._table",
    sources=[os.path.join(PKG, "export", "table.cpp")],
    depends=sorted(glob.glob(os.path.join(PKG, "frame", "*.h"))),
    language="c++",
    extra_compile_args=extra + ["-pthread"],
    extra_link_args=["-pthread"] + link_extra,
    **({"optional": True} if sys.version_info[0] >= 3 else {})
)

# The listing launcher: a program that embeds the interpreter running this
# setup.py (`meshtal` for Python 3, `meshtal2` for Python 2.7). `build` compiles
# it into the build directory of scripts, `install` puts it into the bin
# directory of the installation (a wheel carries it as a script).
LAUNCHER_NAME = "meshtal" if sys.version_info[0] >= 3 else "meshtal2"
LAUNCHER_SOURCES = [os.path.join("launcher", "launcher.cpp"), os.path.join("launcher", "build_launcher.py")]


# Python 2.7's setuptools (below 61) reads no [project] table, and writes
# console scripts that find their distribution through pkg_resources, which
# fails under `pip install --prefix DIR` unless PYTHONPATH names DIR's
# site-packages. There the commands are small scripts of their own that find
# their installation from where they lie, as the launcher does.
COMMAND_SCRIPT = """#!{python}
# {name}: the command of kuvo-splitters-meshtal, written by its setup.py.
# Installed into PREFIX/bin, it adds PREFIX/lib/pythonX.Y/site-packages (or
# dist-packages) at the end of sys.path when that holds the package and is
# not there yet, so that a `--prefix` install runs without PYTHONPATH.
import os
import sys


def _installation():
    prefix = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    lib = os.path.join(prefix, "lib", "python%d.%d" % sys.version_info[:2])
    for site in ("site-packages", "dist-packages"):
        place = os.path.join(lib, site)
        if os.path.isdir(os.path.join(place, "kuvo_splitters")):
            return place
    return None


_place = _installation()
if _place and _place not in sys.path:
    sys.path.append(_place)

from {module} import {function}

if __name__ == "__main__":
    sys.exit({function}())
"""


def setuptools_reads_pyproject():
    import setuptools
    try:
        return int(setuptools.__version__.split(".")[0]) >= 61
    except ValueError:
        return True


def read_toml_tables(path):
    """The tables of a TOML file as plain dicts, for the subset that
    pyproject.toml uses: [table] headers, string values, arrays of strings
    (over several lines too) and one-line inline tables of strings. For
    Python 2.7, which has no TOML reader; Python 3's tomllib reads the same
    file the same way (tests/test_packaging.py)."""
    import ast
    import io
    import re

    tables = {}
    current = tables
    pending = None
    with io.open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.split(" #")[0].strip() if not raw.lstrip().startswith("#") else ""
            if pending is not None:
                pending[1].append(line)
                if line.startswith("]"):
                    key, parts = pending
                    current[key] = [v for v in ast.literal_eval("[" + " ".join(parts[:-1]) + "]")]
                    pending = None
                continue
            if not line:
                continue
            header = re.match(r"^\[([A-Za-z0-9_.-]+)\]$", line)
            if header:
                current = tables
                for part in header.group(1).split("."):
                    current = current.setdefault(part, {})
                continue
            key, value = [x.strip() for x in line.split("=", 1)]
            key = key.strip('"')
            if value == "[":
                pending = (key, [])
            elif value.startswith("{"):
                pairs = re.findall(r'([A-Za-z0-9_-]+)\s*=\s*("(?:[^"\\]|\\.)*")', value)
                current[key] = dict((k, ast.literal_eval(v)) for k, v in pairs)
            else:
                current[key] = ast.literal_eval(value)
    return tables


def version():
    """__version__ of kuvo_splitters/meshtal/__init__.py, read without importing it."""
    import re
    with open(os.path.join(HERE, PKG, "__init__.py")) as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


def legacy_metadata():
    """setup() arguments from pyproject.toml for a setuptools that does not read it."""
    project = read_toml_tables(os.path.join(HERE, "pyproject.toml"))["project"]
    with open(os.path.join(HERE, "README.md")) as f:
        long_description = f.read()
    return dict(
        name=project["name"],
        description=project["description"],
        long_description=long_description,
        long_description_content_type="text/markdown",
        license=project["license"]["text"],
        classifiers=project["classifiers"],
        python_requires=project["requires-python"],
        install_requires=project["dependencies"],
        extras_require=project["optional-dependencies"],
    )


LEGACY = not setuptools_reads_pyproject()


def command_scripts():
    """name -> (module, function) of the commands, from pyproject.toml."""
    scripts = read_toml_tables(os.path.join(HERE, "pyproject.toml"))["project"]["scripts"]
    return dict((name, tuple(target.split(":"))) for name, target in scripts.items())


class BuildLauncher(Command):
    """The launcher; with a legacy setuptools also the command scripts."""
    description = "build the listing launcher program"
    user_options = [("force", "f", "rebuild even if up to date")]
    boolean_options = ["force"]

    def initialize_options(self):
        self.build_dir = None
        self.force = None

    def finalize_options(self):
        self.set_undefined_options("build", ("build_scripts", "build_dir"), ("force", "force"))

    def run(self):
        self.build_launcher()
        if LEGACY:
            self.mkpath(self.build_dir)
            for name, (module, function) in sorted(command_scripts().items()):
                text = COMMAND_SCRIPT.format(python=sys.executable, name=name, module=module, function=function)
                with open(os.path.join(self.build_dir, name), "w") as f:
                    f.write(text)

    def build_launcher(self):
        from distutils.dep_util import newer_group

        target = os.path.join(self.build_dir, LAUNCHER_NAME)
        sources = [os.path.join(HERE, s) for s in LAUNCHER_SOURCES]
        if not (self.force or newer_group(sources, target)):
            return
        sys.path.insert(0, os.path.join(HERE, "launcher"))
        try:
            import build_launcher
        finally:
            sys.path.pop(0)
        self.mkpath(self.build_dir)
        build_launcher.build_launcher(target)

    def get_outputs(self):
        names = [LAUNCHER_NAME] + (sorted(command_scripts()) if LEGACY else [])
        return [os.path.join(self.build_dir, name) for name in names]


class InstallLauncher(Command):
    description = "install the listing launcher program (and the legacy command scripts) into the scripts directory"
    user_options = []

    def initialize_options(self):
        self.build_dir = None
        self.install_dir = None
        self.outfiles = []

    def finalize_options(self):
        self.set_undefined_options("build", ("build_scripts", "build_dir"))
        self.set_undefined_options("install", ("install_scripts", "install_dir"))

    def run(self):
        self.run_command("build_launcher")
        self.mkpath(self.install_dir)
        self.outfiles = []
        for source in self.get_inputs():
            target, _ = self.copy_file(source, self.install_dir)
            if not self.dry_run:
                os.chmod(target, 0o755)
            self.outfiles.append(target)

    def get_inputs(self):
        return self.get_finalized_command("build_launcher").get_outputs()

    def get_outputs(self):
        return self.outfiles


class Build(build):
    sub_commands = build.sub_commands + [("build_launcher", lambda self: True)]


class Install(install):
    sub_commands = install.sub_commands + [("install_launcher", lambda self: True)]


# The metadata is pyproject.toml's; setup() adds what it cannot say: the
# version (from the package), the packages, the C++ extensions and the launcher.
setup(
    version=version(),
    packages=["kuvo_splitters", "kuvo_splitters.meshtal", "kuvo_splitters.meshtal.export",
              "kuvo_splitters.meshtal.analysis", "kuvo_splitters.meshtal.deck",
              "kuvo_splitters.meshtal.ww", "kuvo_utils"],
    ext_modules=[meshtal_ext, mesh_ext, table_ext, ww_ext] + deflate_exts,
    cmdclass={
        "build_ext": BuildExt,
        "build": Build,
        "build_launcher": BuildLauncher,
        "install": Install,
        "install_launcher": InstallLauncher,
    },
    zip_safe=False,
    include_package_data=False,  # the C++ sources stay out of the installed package
    **(legacy_metadata() if LEGACY else {})
)
