"""Build description of kuvo_splitters.meshtal.meshtal and .mesh, for `make build` and `pip install .`."""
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


class BuildExt(build_ext):
    """Strict C++17 flags; drops the C-only flags that distutils adds."""

    def build_extensions(self):
        compiler = self.compiler
        for attr in ("compiler_so", "compiler", "compiler_cxx"):
            cmd = getattr(compiler, attr, None)
            if cmd:
                setattr(compiler, attr, [f for f in cmd if f not in ("-Wstrict-prototypes",)])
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

# The listing launcher: a program that embeds the interpreter running this
# setup.py (`meshtal` for Python 3, `meshtal2` for Python 2.7). `build` compiles
# it into the build directory of scripts, `install` puts it into the bin
# directory of the installation (a wheel carries it as a script).
LAUNCHER_NAME = "meshtal" if sys.version_info[0] >= 3 else "meshtal2"
LAUNCHER_SOURCES = [os.path.join("launcher", "launcher.cpp"), os.path.join("launcher", "build_launcher.py")]


class BuildLauncher(Command):
    description = "build the listing launcher program"
    user_options = [("force", "f", "rebuild even if up to date")]
    boolean_options = ["force"]

    def initialize_options(self):
        self.build_dir = None
        self.force = None

    def finalize_options(self):
        self.set_undefined_options("build", ("build_scripts", "build_dir"), ("force", "force"))

    def run(self):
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
        return [os.path.join(self.build_dir, LAUNCHER_NAME)]


class InstallLauncher(Command):
    description = "install the listing launcher program into the scripts directory"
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
        source = os.path.join(self.build_dir, LAUNCHER_NAME)
        target, _ = self.copy_file(source, self.install_dir)
        if not self.dry_run:
            os.chmod(target, 0o755)
        self.outfiles = [target]

    def get_inputs(self):
        return [os.path.join(self.build_dir, LAUNCHER_NAME)]

    def get_outputs(self):
        return self.outfiles


class Build(build):
    sub_commands = build.sub_commands + [("build_launcher", lambda self: True)]


class Install(install):
    sub_commands = install.sub_commands + [("install_launcher", lambda self: True)]


setup(
    name="kuvo-splitters-meshtal",
    version="0.1.0",
    description="Fast reader of MCNP meshtal files",
    packages=["kuvo_splitters", "kuvo_splitters.meshtal", "kuvo_splitters.meshtal.export", "kuvo_splitters.meshtal.analysis",
              "kuvo_splitters.meshtal.ww", "kuvo_utils"],
    # The export commands (numpy for meshtal-vtk and meshtal-csv, matplotlib for meshtal-plot).
    entry_points={"console_scripts": [
        "meshtal-vtk = kuvo_splitters.meshtal.export.vtk_command:main",
        "meshtal-plot = kuvo_splitters.meshtal.export.plot_command:main",
        "meshtal-csv = kuvo_splitters.meshtal.export.csv_command:main",
        # The analysis commands (numpy).
        "meshtal-merge = kuvo_splitters.meshtal.analysis.commands:merge_entry",
        "meshtal-stats = kuvo_splitters.meshtal.analysis.commands:stats_entry",
        "meshtal-point = kuvo_splitters.meshtal.analysis.commands:point_entry",
        "meshtal-split = kuvo_splitters.meshtal.analysis.commands:split_entry",
        # Weight windows from mesh tallies (numpy).
        "meshtal-ww = kuvo_splitters.meshtal.ww.command:main",
    ]},
    ext_modules=[meshtal_ext, mesh_ext, ww_ext] + deflate_exts,
    cmdclass={
        "build_ext": BuildExt,
        "build": Build,
        "build_launcher": BuildLauncher,
        "install": Install,
        "install_launcher": InstallLauncher,
    },
    zip_safe=False,
)
