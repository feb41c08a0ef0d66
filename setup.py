"""Build description of kuvo_splitters.meshtal.meshtal, for `make build` and `pip install .`."""
import glob
import os
import sys

from setuptools import setup, Extension
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
PKG = os.path.join("kuvo_splitters", "meshtal")


def sources():
    found = []
    for sub in ("", "reader", "arrays"):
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
extra += [f for f in os.environ.get("MESHTAL_EXTRA_CFLAGS", "").split() if f]
link_extra = [f for f in os.environ.get("MESHTAL_EXTRA_LDFLAGS", "").split() if f]

meshtal_ext = Extension(
    "kuvo_splitters.meshtal.meshtal",
    sources=sources(),
    depends=sorted(glob.glob(os.path.join(PKG, "*.h")) + glob.glob(os.path.join(PKG, "*", "*.h"))),
    language="c++",
    extra_compile_args=extra,
    extra_link_args=link_extra,
)

setup(
    name="kuvo-splitters-meshtal",
    version="0.1.0",
    description="Fast reader of MCNP meshtal files",
    packages=["kuvo_splitters", "kuvo_splitters.meshtal", "kuvo_utils"],
    ext_modules=[meshtal_ext],
    cmdclass={"build_ext": BuildExt},
    zip_safe=False,
)
