"""Builds qor._native for pip (see pyproject.toml): the binding and the
library's sources in one extension, with the flags every CMake target has."""

import pathlib
import re

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

ROOT = pathlib.Path(__file__).parent
VERSION = re.search(r"project\(qor_aux VERSION ([0-9.]+)",
                    (ROOT / "CMakeLists.txt").read_text()).group(1)
LIBRARY = ["ground", "vexa", "rsi", "tavo", "shell"]
BINDING = ["module", "convert", "indicators", "projector", "many"]


def library_sources():
    """Each subsystem's sources, without those of another platform."""
    sources = []
    for folder in LIBRARY:
        for path in sorted((ROOT / folder).glob("*.cpp")):
            if "windows" not in path.name and "win32" not in path.name:
                sources.append(path.relative_to(ROOT).as_posix())
    return sources


# QOR_BUILD_JOBS compiles that many files at once (default 4).
ParallelCompile("QOR_BUILD_JOBS", default=4).install()

native = Pybind11Extension(
    "qor._native",
    [f"python/{name}.cpp" for name in BINDING] + library_sources(),
    include_dirs=["include", "."],
    cxx_std=20,
    define_macros=[("QOR_VERSION", f'"{VERSION}"'), ("QOR_AUX_BUILDING", None)],
    # Results are compared bit for bit: no contraction into FMA, no fast-math.
    # No vector loads either: they would take several cells at once, and
    # half of each cell is the host's (CMake sets this for the indicators'
    # files alone; one extension has one set of flags).
    extra_compile_args=["-ffp-contract=off", "-fno-fast-math", "-fno-tree-vectorize",
                        "-fno-tree-slp-vectorize"],
)

setup(
    version=VERSION,
    ext_modules=[native],
    cmdclass={"build_ext": build_ext},
    # Away from CMake's build/ in the same tree.
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
)
