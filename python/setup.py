"""pip's build of the binding (pyproject.toml holds the rest).

The compiled module kestrum._host is built with pybind11's setup helpers
where a kestrum build is at hand: the host core's static library
(host/libkestrum_host.a) and libkestrum.so in KESTRUM_BUILD_DIR, else in
this checkout's build/default, with the headers of the sources that build
was made from. Without one, or without pybind11
(python3-pybind11), the package is pure Python over ctypes and
kestrum.features says what that leaves out. A KESTRUM_BUILD_DIR that
names a directory without those files fails the build: an explicit choice
is never silently dropped.
"""

import os
import sys

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))


def source_of(build):
    """The source directory that CMake configured `build` from."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("kestrum_SOURCE_DIR:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def host_build():
    """(build directory, its sources) to compile against, or None."""
    chosen = os.environ.get("KESTRUM_BUILD_DIR")
    build = os.path.abspath(chosen or os.path.join(os.path.dirname(HERE), "build", "default"))
    source = source_of(build)
    needs = [os.path.join(build, "host", "libkestrum_host.a"),
             os.path.join(build, "libkestrum.so"),
             os.path.join(source, "host", "run", "run_loop.h")]
    missing = [p for p in needs if not source or not os.path.exists(p)]
    if missing:
        if chosen:
            sys.exit("KESTRUM_BUILD_DIR=%s is not a kestrum build with its host core: "
                     "missing %s" % (chosen, ", ".join(missing)))
        print("kestrum: no kestrum build at %s; the package is pure Python" % build)
        return None
    return build, source


def extensions():
    found = host_build()
    if found is None:
        return []
    build, source = found
    try:
        from pybind11.setup_helpers import Pybind11Extension
    except ImportError:
        print("kestrum: pybind11 is not installed; the package is pure Python")
        return []
    return [Pybind11Extension(
        "kestrum._host", [os.path.join("src", "host_module.cpp")],
        cxx_std=20,
        include_dirs=[os.path.join(source, d) for d in ("host", "common", "include")],
        # The host core as CMake built it (position-independent when the
        # build made its own module), and the library beside it.
        extra_objects=[os.path.join(build, "host", "libkestrum_host.a")],
        library_dirs=[build],
        libraries=["kestrum"],
        runtime_library_dirs=[build])]


setup(ext_modules=extensions())
