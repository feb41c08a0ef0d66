"""Builds the listing launcher against the interpreter that runs this file.

  python launcher/build_launcher.py OUTPUT

Used by `make launcher` and by setup.py (pip install). The compile and link
flags are the ones `pythonX.Y-config --embed` gives, taken from the running
interpreter's sysconfig, so that they are also right inside a virtual
environment, which has no pythonX.Y-config of its own. A shared libpython
outside the system library directories is found through an rpath; a static
one is linked into the program with its symbols exported for extension
modules.
"""
import os
import shlex
import subprocess
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "launcher.cpp")
SYSTEM_LIBDIRS = ("/lib", "/usr/lib", "/lib64", "/usr/lib64")


def config_var(name):
    return sysconfig.get_config_var(name) or ""


def compiler():
    cxx = os.environ.get("CXX") or config_var("CXX") or "c++"
    return shlex.split(cxx)


def compile_flags():
    flags = ["-std=c++17", "-Wall", "-Wextra", "-O2"]
    if sys.version_info[0] == 2:
        flags.append("-Wno-register")
    include = sysconfig.get_paths()["include"]
    plat_include = sysconfig.get_paths().get("platinclude", include)
    for d in (include, plat_include):
        if "-I" + d not in flags:
            flags.append("-I" + d)
    return flags


def link_flags():
    version = config_var("VERSION") + getattr(sys, "abiflags", "")
    libdir = config_var("LIBDIR")
    flags = []
    if config_var("Py_ENABLE_SHARED"):
        flags.append("-L" + libdir)
        multiarch = config_var("MULTIARCH")
        system = SYSTEM_LIBDIRS + tuple(d + "/" + multiarch for d in SYSTEM_LIBDIRS if multiarch)
        if libdir and libdir.rstrip("/") not in system:
            flags.append("-Wl,-rpath," + libdir)
    else:
        flags.append("-L" + config_var("LIBPL"))
    flags.append("-lpython" + version)
    for name in ("LIBS", "SYSLIBS", "LINKFORSHARED"):
        flags.extend(shlex.split(config_var(name)))
    return flags


def build_launcher(output, verbose=True):
    """Compiles launcher.cpp into the program `output`; raises on failure."""
    out_dir = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(out_dir):
        os.makedirs(out_dir)
    cmd = compiler() + compile_flags() + [SOURCE, "-o", output] + link_flags()
    if verbose:
        sys.stdout.write(" ".join(cmd) + "\n")
        sys.stdout.flush()
    subprocess.check_call(cmd)
    return output


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        sys.exit(2)
    try:
        build_launcher(sys.argv[1])
    except (OSError, subprocess.CalledProcessError) as err:
        sys.stderr.write("launcher build failed: %s\n" % (err,))
        sys.exit(1)
