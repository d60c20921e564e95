"""The installed tree and the Debian package, used the way hosts use them.

`cmake --install` puts the build into a temporary prefix; a plain C host and
a C++ host are then built against that tree, once through pkg-config and once
through find_package, and each runs a short session in /dev/shm.
"""

import filecmp
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["KESTRUM_BUILD_DIR"]
SOURCE = os.environ["KESTRUM_SOURCE_DIR"]
CC = os.environ.get("CC", "cc")
CXX = os.environ.get("CXX", "c++")
# The sanitizer builds' library needs its runtime in the host as well.
FLAGS = shlex.split(os.environ.get("KESTRUM_CONSUMER_FLAGS", ""))
CONSUMER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "consumer")
WARNINGS = ["-Wall", "-Wextra", "-Werror", "-pedantic"]


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{shlex.join(cmd)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
    return r


class Workspace(unittest.TestCase):
    def scratch(self, parent=None):
        d = tempfile.mkdtemp(prefix="kestrum-install-", dir=parent)
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        return d

    def run_host(self, exe):
        """Runs a host on a fresh directory; it must leave nothing there."""
        work = self.scratch("/dev/shm")
        r = run([exe, work], timeout=60)
        self.assertIn('"state":3', r.stdout)
        self.assertEqual(os.listdir(work), [])


class InstalledTree(Workspace):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="kestrum-prefix-")
        run(["cmake", "--install", BUILD, "--prefix", cls.prefix])
        cls.libdir = os.path.join(cls.prefix, "lib")
        cls.pc_env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(cls.libdir, "pkgconfig"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_layout(self):
        self.assertEqual(os.readlink(self.path("lib", "libkestrum.so")), "libkestrum.so.1")
        self.assertEqual(os.readlink(self.path("lib", "libkestrum.so.1")), "libkestrum.so.1.0.0")
        dynamic = run(["readelf", "-d", self.path("lib", "libkestrum.so.1.0.0")]).stdout
        self.assertIn("Library soname: [libkestrum.so.1]", dynamic)
        self.assertTrue(filecmp.cmp(self.path("include", "kestrum.h"),
                                    os.path.join(SOURCE, "include", "kestrum.h"), shallow=False))
        for name in ("kestrumConfig.cmake", "kestrumConfigVersion.cmake", "kestrumTargets.cmake"):
            self.assertTrue(os.path.isfile(self.path("lib", "cmake", "kestrum", name)), name)
        # The command finds the library of its own tree, wherever that lies.
        r = run([self.path("bin", "kestrum"), "--version"], env=dict(os.environ,
                                                                     LD_LIBRARY_PATH=""))
        self.assertEqual(r.stdout.strip(), "kestrum 1.0.0 (library 1.0.0)")

    def test_pkg_config_points_into_the_tree(self):
        def pc(*args):
            return run(["pkg-config", *args, "kestrum"], env=self.pc_env).stdout.strip()

        self.assertEqual(pc("--modversion"), "1.0.0")
        self.assertEqual(os.path.realpath(pc("--variable=libdir")), os.path.realpath(self.libdir))
        self.assertEqual(os.path.realpath(pc("--variable=includedir")),
                         os.path.realpath(self.path("include")))

    def test_hosts_via_pkg_config(self):
        out = self.scratch()
        flags = shlex.split(run(["pkg-config", "--cflags", "--libs", "kestrum"],
                                env=self.pc_env).stdout)
        rpath = "-Wl,-rpath," + self.libdir
        hosts = [
            (CC, "-std=c11", "consumer.c", "consumer_c"),
            (CXX, "-std=c++20", "consumer.cpp", "consumer_cxx"),
        ]
        for compiler, std, source, name in hosts:
            with self.subTest(name):
                exe = os.path.join(out, name)
                run([compiler, std, *WARNINGS, *FLAGS, os.path.join(CONSUMER, source), "-o", exe,
                     *flags, rpath])
                self.run_host(exe)

    def test_hosts_via_find_package(self):
        out = self.scratch()
        run(["cmake", "-S", CONSUMER, "-B", out, "-G", "Ninja",
             "-DCMAKE_PREFIX_PATH=" + self.prefix,
             "-DCMAKE_C_COMPILER=" + CC, "-DCMAKE_CXX_COMPILER=" + CXX,
             "-DCMAKE_C_FLAGS=" + " ".join(FLAGS), "-DCMAKE_CXX_FLAGS=" + " ".join(FLAGS),
             "-DCMAKE_EXE_LINKER_FLAGS=" + " ".join(FLAGS)])
        cache = open(os.path.join(out, "CMakeCache.txt")).read()
        self.assertIn("kestrum_DIR:PATH=" + self.path("lib", "cmake", "kestrum"), cache)
        run(["cmake", "--build", out])
        for name in ("consumer_c", "consumer_cxx"):
            with self.subTest(name):
                self.run_host(os.path.join(out, name))


class DebianPackage(Workspace):
    def test_package(self):
        out = self.scratch()
        run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
             "-B", out])
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(debs, ["kestrum_1.0.0_amd64.deb"])
        deb = os.path.join(out, debs[0])

        fields = run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture",
                      "Depends"]).stdout
        self.assertIn("Package: kestrum\n", fields)
        self.assertIn("Version: 1.0.0\n", fields)
        self.assertIn("Architecture: amd64\n", fields)
        self.assertIn("libc6", fields)
        self.assertEqual(run(["dpkg-deb", "-I", deb, "shlibs"]).stdout.strip(),
                         "libkestrum 1 kestrum (= 1.0.0)")
        self.assertIn("ldconfig", run(["dpkg-deb", "-I", deb, "postinst"]).stdout)

        listing = run(["dpkg-deb", "-c", deb]).stdout
        for entry in ("./usr/bin/kestrum", "./usr/include/kestrum.h",
                      "./usr/lib/libkestrum.so.1.0.0",
                      "./usr/lib/libkestrum.so.1 -> libkestrum.so.1.0.0",
                      "./usr/lib/libkestrum.so -> libkestrum.so.1",
                      "./usr/lib/cmake/kestrum/kestrumConfig.cmake",
                      "./usr/lib/cmake/kestrum/kestrumConfigVersion.cmake",
                      "./usr/lib/pkgconfig/kestrum.pc"):
            self.assertIn(entry, listing)

        # Unpacked anywhere, the command runs with the library beside it.
        root = self.scratch()
        run(["dpkg-deb", "-x", deb, root])
        r = run([os.path.join(root, "usr", "bin", "kestrum"), "--version"])
        self.assertEqual(r.stdout.strip(), "kestrum 1.0.0 (library 1.0.0)")


if __name__ == "__main__":
    unittest.main()
