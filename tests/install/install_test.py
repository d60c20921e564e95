"""The installed tree and the Debian packages, used the way hosts use them.

InstalledTree: `cmake --install` puts the build into a temporary prefix; a
plain C host and a C++ host are then built against that tree, once through
pkg-config and once through find_package, and each runs a short session in
/dev/shm. ManualPage, Completion and PythonPackage check the manual page, the
shell completions and `pip install ./python` against the command just built.

DebianPackages builds the packages from a copy of the source tree with
dpkg-buildpackage and checks them with lintian and dpkg-deb; DebianInstall
installs them into this machine with dpkg -i, uses them as a user and a host
would, and purges them again. Both use Debian's build of the sources, not
this preset's, so they run in the plain build only.
"""

import contextlib
import fcntl
import filecmp
import glob
import gzip
import json
import os
import re
import shlex
import shutil
import subprocess
import sysconfig
import tempfile
import time
import unittest

BUILD = os.environ["KESTRUM_BUILD_DIR"]
SOURCE = os.environ["KESTRUM_SOURCE_DIR"]
CC = os.environ.get("CC", "cc")
CXX = os.environ.get("CXX", "c++")
# The sanitizer builds' library needs its runtime in the host as well.
FLAGS = shlex.split(os.environ.get("KESTRUM_CONSUMER_FLAGS", ""))
VERSION = os.environ["KESTRUM_VERSION"]
SANITIZED = os.environ.get("KESTRUM_SANITIZE", "") != ""
# The directory that DebianPackages fills and DebianInstall installs from.
DEB_DIR = os.environ.get("KESTRUM_DEB_DIR", "")
CONSUMER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "consumer")
KESTRUM = os.path.join(BUILD, "cli", "kestrum")
WARNINGS = ["-Wall", "-Wextra", "-Werror", "-pedantic"]
# Debian's tools and interpreter, whatever else comes first on PATH.
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
DEBIAN_PYTHON = "/usr/bin/python3"
PACKAGES = ("libkestrum1", "libkestrum-dev", "kestrum", "kestrum-gui", "python3-kestrum")
# The window's freedesktop identity: its desktop entry, metainfo and icon.
GUI_ID = "org.example.kestrum.gui"
ICON_SIZES = (16, 32, 48, 64, 128, 256)
# What the kestrum package ships in /usr/share/doc/kestrum: the README
# (compressed, as Debian compresses documentation), the result document's
# schema beside it, and examples: two saved documents, their merge, and the
# HTML pages of one of them and of the merge.
KESTRUM_DOCS = ["README.md.gz", "result.schema.json"]
EXAMPLES = ["one-run.json", "runs-3.json", "merged.json", "one-run.html", "merged.html"]


def clean_env(**extra):
    """The environment of a user's shell: no build's library or module paths."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONPATH", "KESTRUM_LIB",
                        "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH", "CC", "CXX", "CFLAGS",
                        "CXXFLAGS", "LDFLAGS", "CPPFLAGS", "MAKEFLAGS")
           and not k.startswith(("PIP_", "DEB_", "DH_"))}
    env["PATH"] = SYSTEM_PATH
    env.update(extra)
    return env


def sanitizer_env(env):
    """`env` for an uninstrumented interpreter that imports a module built
    with the sanitizer: its runtime must be loaded first, and the
    interpreter's own allocations are not ours to check for leaks."""
    sanitizer = os.environ.get("KESTRUM_SANITIZE", "")
    if not sanitizer:
        return env
    runtime = "libasan.so" if sanitizer == "address" else "libtsan.so"
    path = run([CXX, f"-print-file-name={runtime}"]).stdout.strip()
    # The C++ runtime right after it, which the interpreter does not link:
    # the sanitizer's __cxa_throw needs the real one to pass exceptions on.
    cxx = run([CXX, "-print-file-name=libstdc++.so.6"]).stdout.strip()
    return dict(env, LD_PRELOAD=path + ":" + cxx, ASAN_OPTIONS="detect_leaks=0")


def help_options():
    """The options that `kestrum --help` lists, as (short or None, long)."""
    text = run([KESTRUM, "--help"]).stdout
    # "-s,--size", "--tests", and a short option of its own ("-h").
    found = re.findall(r"^  (?:(-\w),)?(--[\w-]+)|^  (-\w) ", text, re.M)
    assert len(found) > 5, text
    return [(short or alone or None, long or None) for short, long, alone in found]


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

    def run_host(self, exe, env=None):
        """Runs a host on a fresh directory; it must leave nothing there."""
        work = self.scratch("/dev/shm")
        r = run([exe, work], timeout=60, env=env)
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
        self.assertEqual(os.readlink(self.path("lib", "libkestrum.so.1")),
                         f"libkestrum.so.{VERSION}")
        dynamic = run(["readelf", "-d", self.path("lib", f"libkestrum.so.{VERSION}")]).stdout
        self.assertIn("Library soname: [libkestrum.so.1]", dynamic)
        self.assertTrue(filecmp.cmp(self.path("include", "kestrum.h"),
                                    os.path.join(SOURCE, "include", "kestrum.h"), shallow=False))
        for name in ("kestrumConfig.cmake", "kestrumConfigVersion.cmake", "kestrumTargets.cmake"):
            self.assertTrue(os.path.isfile(self.path("lib", "cmake", "kestrum", name)), name)
        for parts in (("share", "man", "man1", "kestrum.1"),
                      ("share", "bash-completion", "completions", "kestrum"),
                      ("share", "zsh", "vendor-completions", "_kestrum"),
                      ("share", "fish", "vendor_completions.d", "kestrum.fish")):
            self.assertTrue(os.path.isfile(self.path(*parts)), os.path.join(*parts))
        # The command finds the library of its own tree, wherever that lies.
        r = run([self.path("bin", "kestrum"), "--version"], env=dict(os.environ,
                                                                     LD_LIBRARY_PATH=""))
        self.assertEqual(r.stdout.strip(), f"kestrum {VERSION} (library 1.0.0)")

    def test_python_package(self):
        site = self.path("lib", "python3", "dist-packages")
        r = run([DEBIAN_PYTHON, "-c", "import importlib.metadata as m, json, kestrum; "
                 "print(json.dumps([kestrum.__file__, m.version('kestrum'), "
                 "kestrum.features.host_core]))"],
                env=sanitizer_env(clean_env(PYTHONPATH=site)), cwd="/")
        # The compiled module, where the build made one, finds the library
        # of its own tree.
        built = bool(glob.glob(os.path.join(BUILD, "python", "kestrum", "_host.*.so")))
        self.assertEqual(json.loads(r.stdout),
                         [os.path.join(site, "kestrum", "__init__.py"), VERSION, built])
        self.assertTrue(os.path.isfile(os.path.join(site, "kestrum", "py.typed")))

    def test_pkg_config_points_into_the_tree(self):
        def pc(*args):
            return run(["pkg-config", *args, "kestrum"], env=self.pc_env).stdout.strip()

        self.assertEqual(pc("--modversion"), VERSION)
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




class Licence(unittest.TestCase):
    """The licence that the tree states and that every package carries."""

    def licence(self):
        with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as f:
            return f.read().split("\n\n")

    def test_licence_file_is_mit(self):
        title, notice, *terms = self.licence()
        self.assertEqual(title, "MIT License")
        self.assertEqual(notice, "Copyright (c) 2026 The kestrum authors")
        # The MIT grant, its one condition and its disclaimer, in that order.
        starts = ["Permission is hereby granted, free of charge, to any person",
                  "The above copyright notice and this permission notice shall",
                  'THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND,']
        self.assertEqual([t.split("\n")[0][:len(s)] for t, s in zip(terms, starts)], starts)
        self.assertEqual(len(terms), 3)

    def test_debian_copyright_is_machine_readable(self):
        from debian import copyright  # python3-debian's reader of the format
        with open(os.path.join(SOURCE, "debian", "copyright"), encoding="utf-8") as f:
            c = copyright.Copyright(f, strict=True)
        self.assertEqual(c.header.upstream_name, "kestrum")
        files = list(c.all_files_paragraphs())
        self.assertEqual([(p.files, p.license.synopsis) for p in files], [(("*",), "MIT")])
        self.assertEqual(files[0].copyright, "2026 The kestrum authors")
        # The text sits in a stand-alone License paragraph and is LICENSE's.
        texts = [p.license for p in c.all_license_paragraphs()]
        self.assertEqual([t.synopsis for t in texts], ["MIT"])
        words = " ".join(" ".join(self.licence()[2:]).split())
        self.assertEqual(" ".join(texts[0].text.replace("\n.\n", " ").split()), words)
        for path in ("src/export.cpp", "debian/rules", "tests/data/documents/merged.json"):
            with self.subTest(path):
                self.assertEqual(c.find_files_paragraph(path).license.synopsis, "MIT")


def interface_nodes():
    """The library's version nodes, "1.0", "1.1"..., each with its calls."""
    with open(os.path.join(SOURCE, "src", "kestrum.map"), encoding="utf-8") as f:
        text = f.read()
    return {node: re.findall(r"(\w+);", re.split(r"local:", body)[0].split("global:")[1])
            for node, body in re.findall(r"^KESTRUM_(\d+\.\d+) \{(.*?)\}", text, re.M | re.S)}


def newest_node():
    return max(interface_nodes(), key=lambda v: tuple(int(n) for n in v.split(".")))


class Versions(unittest.TestCase):
    """The project's release number grows with the library's interface; the
    library's own version text stays that of the 1.0 interface."""

    def test_project_version_is_the_newest_interface_node(self):
        self.assertEqual(".".join(VERSION.split(".")[:2]), newest_node())

    def test_texts_carry_the_project_version(self):
        cases = [
            ("the newest Debian changelog entry", "debian/changelog", r"\Akestrum \(([^)]+)\)"),
            ("the manual page's title line", "install/kestrum.1",
             r'^\.TH KESTRUM 1 \S+ "kestrum ([^"]+)"'),
            ("the image that the Containerfile builds", "deploy/kubernetes/Containerfile",
             r"-t kestrum:(\S+)"),
            ("the PVC Job's image", "deploy/kubernetes/job-pvc.yaml", r"image: kestrum:(\S+)"),
            ("the emptyDir Job's image", "deploy/kubernetes/job-emptydir.yaml",
             r"image: kestrum:(\S+)"),
            ("the README's banners", "README.md", r"kestrum (\S+) \(library 1\.0\.0\)"),
            ("the README's packages", "README.md", r"_(\d\S*)_amd64\.deb"),
            ("the README's image", "README.md", r"-t kestrum:(\S+)"),
        ]
        for what, path, pattern in cases:
            with self.subTest(what):
                with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
                    found = re.findall(pattern, f.read(), re.M)
                self.assertNotEqual(found, [], path)
                self.assertEqual(set(found), {VERSION}, path)

    def test_command_banner(self):
        # The command's release, then the text that kestrum_version() returns.
        r = run([KESTRUM, "--version"])
        self.assertEqual(r.stdout, f"kestrum {VERSION} (library 1.0.0)\n")

    def test_symbols_carry_the_version_that_brought_them(self):
        nodes = interface_nodes()
        want = {f"KESTRUM_{node}@KESTRUM_{node}": node + ".0" for node in nodes}
        want.update({f"{call}@KESTRUM_{node}": node + ".0"
                     for node, calls in nodes.items() for call in calls})
        with open(os.path.join(SOURCE, "debian", "libkestrum1.symbols"), encoding="utf-8") as f:
            self.assertEqual(dict(re.findall(r"^ (\S+) (\S+)$", f.read(), re.M)), want)
        # A tool that reads only the shlibs file asks for the newest node.
        with open(os.path.join(SOURCE, "debian", "rules"), encoding="utf-8") as f:
            self.assertEqual(re.findall(r"-V'libkestrum1 \(>= ([^)]+)\)'", f.read()),
                             [newest_node() + ".0"])


class ManualPage(unittest.TestCase):
    PAGE = os.path.join(SOURCE, "install", "kestrum.1")

    def test_describes_every_option_and_test(self):
        with open(self.PAGE, encoding="utf-8") as f:
            page = f.read().replace("\\-", "-")
        # Each option heads an item of OPTIONS; each test is a row of TESTS.
        sections = dict(re.findall(r"^\.SH (\w+)\n(.*?)(?=^\.SH |\Z)", page, re.M | re.S))
        items = re.findall(r"^\.TP\n(.*)$", sections["OPTIONS"], re.M)
        headed = set(re.findall(r"--?[\w-]+", " ".join(items)))
        options = [o for pair in help_options() for o in pair if o]
        self.assertEqual([o for o in options if o not in headed], [])
        rows = set(re.findall(r"^([\w-]+)\t", sections["TESTS"], re.M))
        tests = re.findall(r"^  ((?:seq1m|rnd4k)-\S+)", run([KESTRUM, "--help"]).stdout, re.M)
        self.assertEqual(len(tests), 8)
        self.assertEqual([t for t in tests if t not in rows], [])

    def test_renders_without_warnings(self):
        r = run(["man", "--warnings", "-E", "UTF-8", "-l", self.PAGE],
                env=clean_env(MANWIDTH="80"))
        self.assertEqual(r.stderr, "")
        text = re.sub(".\b", "", r.stdout)  # no overstrike bold
        for section in ("OPTIONS", "TESTS", "FIGURES", "EXIT STATUS", "ENVIRONMENT", "FILES"):
            self.assertIn("\n" + section + "\n", text)
        self.assertLessEqual(max(len(line) for line in text.splitlines()), 80)


class Completion(Workspace):
    COMPLETION = os.path.join(SOURCE, "install", "completion")
    # Runs _kestrum as bash-completion would for the words given (split at
    # blanks and at "=", as readline does) and prints COMPREPLY, one a line.
    BASH = """
source /usr/share/bash-completion/bash_completion
source "$KESTRUM_COMPLETION"
compopt() { :; }
COMP_LINE=$1; shift
COMP_POINT=${#COMP_LINE}
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
_kestrum kestrum "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\\n' "${COMPREPLY[@]}"
"""

    def bash(self, line, cwd):
        words = re.findall(r"=|[^\s=]+", line)
        if line.endswith((" ", "=")):
            words.append("")
        r = run(["bash", "-c", self.BASH, "complete", line, *words], cwd=cwd,
                env=clean_env(KESTRUM_COMPLETION=os.path.join(self.COMPLETION, "kestrum.bash")))
        return sorted(w for w in r.stdout.split("\n") if w)

    def fish(self, line):
        r = run(["fish", "--no-config", "-c",
                 "source $argv[1]; complete -C $argv[2]",
                 os.path.join(self.COMPLETION, "kestrum.fish"), line], env=clean_env())
        return sorted(w.split("\t")[0] for w in r.stdout.split("\n") if w)

    def test_values(self):
        work = self.scratch()
        os.mkdir(os.path.join(work, "data"))
        open(os.path.join(work, "done.json"), "w").close()
        cases = [
            ("kestrum --fo", ["--format"]),
            ("kestrum --format ", ["csv", "html", "json", "markdown", "openmetrics", "report",
                                   "text"]),
            ("kestrum --format=j", ["json"]),
            ("kestrum --tests rnd4k-q32", ["rnd4k-q32t1", "rnd4k-q32t1-read",
                                           "rnd4k-q32t1-write"]),
            ("kestrum --tests seq1m-q8t1,rnd4k-q1t1-r", ["seq1m-q8t1,rnd4k-q1t1-read"]),
            ("kestrum -s ", []),
            ("kestrum d", ["data/"]),  # DIR: directories only
            ("kestrum -o d", ["data/", "done.json"]),
            ("kestrum --print-fio=", ["jobfile"]),
            ("kestrum --print-fio d", ["data/"]),
            ("kestrum rep", ["report"]),
            ("kestrum report d", ["data/", "done.json"]),
            ("kestrum report -", ["--format", "--help", "--no-color", "--output", "--version",
                                  "-V", "-h", "-o"]),
            ("kestrum report --format ", ["csv", "html", "json", "markdown", "openmetrics",
                                          "text"]),
            ("kestrum --export-json d", ["data/", "done.json"]),
            ("kestrum merge --format ", ["csv", "json", "markdown", "text"]),
        ]
        for line, want in cases:
            with self.subTest(line):
                got = self.bash(line, work)
                # bash marks a directory through compopt; fish adds the slash.
                self.assertEqual([w.rstrip("/") for w in got], [w.rstrip("/") for w in want])
        fish_cases = [
            ("kestrum --format ", ["csv", "html", "json", "markdown", "openmetrics", "report",
                                   "text"]),
            ("kestrum --tests seq1m-q8t1,rnd4k-q1t1-r", ["seq1m-q8t1,rnd4k-q1t1-read"]),
            ("kestrum " + work + "/d", [work + "/data/"]),
        ]
        for line, want in fish_cases:
            with self.subTest("fish: " + line):
                self.assertEqual(self.fish(line), want)

    def test_every_option_of_help(self):
        options = [o for pair in help_options() for o in pair if o]
        self.assertEqual(set(self.bash("kestrum -", "/")), set(options))
        self.assertEqual(set(self.fish("kestrum -")) | set(self.fish("kestrum --")),
                         set(options))
        with open(os.path.join(self.COMPLETION, "_kestrum")) as f:
            zsh = f.read()
        self.assertEqual([o for o in options
                          if not re.search(r"[{',()*]" + re.escape(o) + r"\b", zsh)], [])
        run(["zsh", "-n", os.path.join(self.COMPLETION, "_kestrum")])


def has_pybind11():
    return subprocess.run([DEBIAN_PYTHON, "-c", "import pybind11"],
                          capture_output=True).returncode == 0


class PythonPackage(Workspace):
    def test_pip_install_offline(self):
        # pip builds in the source directory; a copy keeps the tree clean.
        src = os.path.join(self.scratch(), "python")
        shutil.copytree(os.path.join(SOURCE, "python"), src,
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        venv = os.path.join(self.scratch(), "venv")
        run([DEBIAN_PYTHON, "-m", "venv", "--system-site-packages", "--without-pip", venv])
        python = os.path.join(venv, "bin", "python")
        env = clean_env(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1")
        run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", src],
            env=env, cwd="/")
        r = run([python, "-c", "import importlib.metadata as m, json, kestrum; "
                 "print(json.dumps([kestrum.__file__, kestrum.__version__, "
                 "m.version('kestrum'), kestrum.features.host_core]))"],
                env=sanitizer_env(env), cwd="/")
        where, version, metadata, host_core = json.loads(r.stdout)
        self.assertTrue(where.startswith(venv + "/lib/"), where)
        self.assertEqual((version, metadata), (VERSION, VERSION))
        # KESTRUM_BUILD_DIR names this build: pip compiles the module over
        # its host core where the build has one.
        built = os.path.exists(os.path.join(BUILD, "host", "libkestrum_host.a"))
        self.assertEqual(host_core, built and has_pybind11())


def dpkg_deb(*args):
    return run(["dpkg-deb", *args], env=clean_env()).stdout


@unittest.skipIf(SANITIZED, "the packages are Debian's build of the sources, not this "
                 "preset's: the plain preset builds and installs them")
class DebianPackages(Workspace):
    @classmethod
    def setUpClass(cls):
        cls.multiarch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).stdout.strip()
        cls.work = tempfile.mkdtemp(prefix="kestrum-deb-")
        # dpkg-buildpackage builds inside the source tree and writes the
        # packages next to it: it gets a copy of the tree as it is now.
        tree = os.path.join(cls.work, "kestrum")
        listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], capture_output=True, text=True)
        if listed.returncode == 0:
            for f in listed.stdout.split("\0"):
                if f and os.path.lexists(os.path.join(SOURCE, f)):
                    os.makedirs(os.path.dirname(os.path.join(tree, f)), exist_ok=True)
                    shutil.copy2(os.path.join(SOURCE, f), os.path.join(tree, f),
                                 follow_symlinks=False)
        else:  # not a git checkout: everything but build trees
            shutil.copytree(SOURCE, tree, symlinks=True, ignore=shutil.ignore_patterns(
                "build", "obj-*", "__pycache__", ".git"))
        # About a minute on an idle machine; several beside a second suite.
        build = run(["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=tree,
                    env=clean_env(DEB_BUILD_OPTIONS="parallel=4 noddebs"), timeout=900)
        cls.debs = {}
        for path in glob.glob(os.path.join(cls.work, "*.deb")):
            name = os.path.basename(path).split("_")[0]
            cls.debs[name] = path
        assert sorted(cls.debs) == sorted(PACKAGES), (sorted(cls.debs), build.stdout[-3000:])
        if DEB_DIR:
            shutil.rmtree(DEB_DIR, ignore_errors=True)
            os.makedirs(DEB_DIR)
            for path in cls.debs.values():
                shutil.copy2(path, DEB_DIR)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_lintian_clean(self):
        # Tags overridden on purpose live in debian/*.lintian-overrides, each
        # with its reason; anything else at warning level or above fails.
        r = subprocess.run(["lintian", "--fail-on", "error,warning", "--no-tag-display-limit",
                            *sorted(self.debs.values())],
                           capture_output=True, text=True, env=clean_env(), timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_files_in_their_packages(self):
        ma = self.multiarch
        where = {
            "libkestrum1": [f"./usr/lib/{ma}/libkestrum.so.{VERSION}",
                            f"./usr/lib/{ma}/libkestrum.so.1 -> libkestrum.so.{VERSION}"],
            "libkestrum-dev": ["./usr/include/kestrum.h",
                               f"./usr/lib/{ma}/libkestrum.so -> libkestrum.so.1",
                               f"./usr/lib/{ma}/pkgconfig/kestrum.pc",
                               f"./usr/lib/{ma}/cmake/kestrum/kestrumConfig.cmake",
                               f"./usr/lib/{ma}/cmake/kestrum/kestrumConfigVersion.cmake",
                               f"./usr/lib/{ma}/cmake/kestrum/kestrumTargets.cmake",
                               "./usr/share/doc/libkestrum-dev/README.md.gz"],
            "kestrum": ["./usr/bin/kestrum", "./usr/share/man/man1/kestrum.1.gz",
                        "./usr/share/bash-completion/completions/kestrum",
                        "./usr/share/zsh/vendor-completions/_kestrum",
                        "./usr/share/fish/vendor_completions.d/kestrum.fish",
                        *[f"./usr/share/doc/kestrum/{d}" for d in KESTRUM_DOCS],
                        *[f"./usr/share/doc/kestrum/examples/{e}" for e in EXAMPLES]],
            "kestrum-gui": ["./usr/bin/kestrum-gui", "./usr/share/man/man1/kestrum-gui.1.gz",
                            f"./usr/share/applications/{GUI_ID}.desktop",
                            f"./usr/share/metainfo/{GUI_ID}.metainfo.xml",
                            f"./usr/share/icons/hicolor/scalable/apps/{GUI_ID}.svg",
                            *[f"./usr/share/icons/hicolor/{n}x{n}/apps/{GUI_ID}.png"
                              for n in ICON_SIZES]],
            "python3-kestrum": ["./usr/lib/python3/dist-packages/kestrum/__init__.py",
                                "./usr/lib/python3/dist-packages/kestrum/py.typed",
                                "./usr/lib/python3/dist-packages/kestrum/_host.pyi",
                                "./usr/lib/python3/dist-packages/kestrum/_host"
                                + sysconfig.get_config_var("EXT_SUFFIX"),
                                "./usr/lib/python3/dist-packages/"
                                f"kestrum-{VERSION}.dist-info/METADATA"],
        }
        listing = {}
        for name, deb in self.debs.items():
            lines = dpkg_deb("-c", deb).splitlines()
            listing[name] = {line.split(None, 5)[5] for line in lines}
        for name, entries in where.items():
            for entry in entries:
                with self.subTest(entry):
                    holders = [p for p in listing if entry in listing[p]]
                    self.assertEqual(holders, [name])

    def test_control(self):
        deb = self.debs
        newest = newest_node() + ".0"
        cases = [
            ("libkestrum1", ["-f", deb["libkestrum1"], "Version"], VERSION),
            # The shlibs file asks for the newest interface; the symbols
            # file lets a 1.0 host take any libkestrum1 from 1.0.0 on.
            ("shlibs", ["-I", deb["libkestrum1"], "shlibs"],
             f"libkestrum 1 libkestrum1 (>= {newest})"),
            ("symbols", ["-I", deb["libkestrum1"], "symbols"], " kestrum_detail@KESTRUM_1.1 1.1.0"),
            ("triggers", ["-I", deb["libkestrum1"], "triggers"], "activate-noawait ldconfig"),
            # The command starts plans with kestrum_start_plan, which 1.2.0
            # brought.
            ("kestrum", ["-f", deb["kestrum"], "Depends"], "libkestrum1 (>= 1.2.0)"),
            ("libkestrum-dev", ["-f", deb["libkestrum-dev"], "Depends"],
             f"libkestrum1 (= {VERSION})"),
            ("python3-kestrum", ["-f", deb["python3-kestrum"], "Depends"], "python3"),
            ("python3-kestrum", ["-f", deb["python3-kestrum"], "Depends"], "libkestrum1 (>= "),
            # The compiled module over the host core makes it one per machine.
            ("python3-kestrum", ["-f", deb["python3-kestrum"], "Architecture"],
             "amd64"),
        ]
        for what, args, want in cases:
            with self.subTest(what, want=want):
                self.assertIn(want, dpkg_deb(*args))

    def test_no_search_path_in_binaries(self):
        root = self.scratch()
        for name in ("kestrum", "libkestrum1"):
            dpkg_deb("-x", self.debs[name], root)
        for elf in ("usr/bin/kestrum", f"usr/lib/{self.multiarch}/libkestrum.so.{VERSION}"):
            with self.subTest(elf):
                dynamic = run(["readelf", "-d", os.path.join(root, elf)]).stdout
                self.assertNotIn("RUNPATH", dynamic)
                self.assertNotIn("RPATH", dynamic)


@contextlib.contextmanager
def machine_lock():
    """Serialises package installs of every checkout and preset on this machine.
    Waits long enough for another checkout's longest holder (the Ansible
    package run, about a minute, longer on a loaded machine)."""
    with open("/run/lock/kestrum-package-test.lock", "w") as f:
        deadline = time.monotonic() + 360
        while True:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise AssertionError("another kestrum package test holds the lock")
                time.sleep(1)
        yield


def dpkg(*args):
    """Runs dpkg, waiting while another apt or dpkg run holds its lock."""
    deadline = time.monotonic() + 120
    while True:
        r = subprocess.run(["dpkg", *args], capture_output=True, text=True, env=clean_env(
            DEBIAN_FRONTEND="noninteractive"))
        if r.returncode == 0:
            return r
        if "lock" not in r.stderr or time.monotonic() > deadline:
            raise AssertionError(f"dpkg {shlex.join(args)} exited {r.returncode}:\n"
                                 f"{r.stdout}{r.stderr}")
        time.sleep(2)


def installed():
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Status}\n",
                        *PACKAGES], capture_output=True, text=True)
    return [line.split()[0] for line in r.stdout.splitlines()
            if line.split()[1:] not in ([], ["not-installed"], ["config-files"])]


@unittest.skipIf(SANITIZED, "the packages are Debian's build of the sources, not this "
                 "preset's: the plain preset builds and installs them")
@unittest.skipIf(os.geteuid() != 0, "dpkg -i needs root")
class DebianInstall(Workspace):
    # Written while the packages are installed: a run killed half-way leaves
    # it behind, and the next run purges its packages before installing.
    MARKER = "/var/tmp/kestrum-package-test.installed"

    @classmethod
    def setUpClass(cls):
        cls.multiarch = run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).stdout.strip()
        debs = sorted(glob.glob(os.path.join(DEB_DIR, "*.deb")))
        assert len(debs) == len(PACKAGES), f"{DEB_DIR} holds {debs}: DebianPackages makes them"
        cls.enterClassContext(machine_lock())
        if installed():
            assert os.path.exists(cls.MARKER), (
                f"{', '.join(installed())} installed on this machine, not by this test: "
                "remove them first")
            cls.purge()
        cls.addClassCleanup(cls.purge)
        open(cls.MARKER, "w").close()
        dpkg("-i", *debs)

    @classmethod
    def purge(cls):
        dpkg("--purge", *PACKAGES)
        left = [p for p in (f"/usr/lib/{cls.multiarch}/libkestrum.so.1", "/usr/bin/kestrum",
                            "/usr/bin/kestrum-gui", "/usr/lib/python3/dist-packages/kestrum",
                            f"/usr/share/applications/{GUI_ID}.desktop",
                            f"/usr/share/metainfo/{GUI_ID}.metainfo.xml")
                if os.path.lexists(p)]
        left += glob.glob(f"/usr/share/icons/hicolor/*/apps/{GUI_ID}.*")
        left += glob.glob("/usr/lib/python3/dist-packages/kestrum*")
        assert installed() == [] and left == [], (installed(), left)
        os.remove(cls.MARKER)

    def test_command(self):
        r = run(["kestrum", "--version"], env=clean_env())
        self.assertEqual(r.stdout.strip(), f"kestrum {VERSION} (library 1.0.0)")
        self.assertEqual(shutil.which("kestrum", path=SYSTEM_PATH), "/usr/bin/kestrum")
        # The ldconfig trigger has put the library into the loader's cache.
        # /lib is /usr/lib on a merged-/usr system, as Debian's are.
        cache = [line.split(" => ")[-1] for line in run(["ldconfig", "-p"]).stdout.splitlines()
                 if line.strip().startswith("libkestrum.so.1 ")]
        self.assertEqual([os.path.realpath(p) for p in cache],
                         [f"/usr/lib/{self.multiarch}/libkestrum.so.{VERSION}"])

    def test_window(self):
        # Started under a real X server as a user starts it, it draws its
        # window and quits; the settings it leaves go to the user's config,
        # here a scratch one.
        if shutil.which("xvfb-run", path=SYSTEM_PATH) is None:
            self.skipTest("xvfb-run is not installed")
        home = self.scratch()
        r = subprocess.run(["xvfb-run", "-a", "kestrum-gui", "--exit-when-shown", "/var/tmp"],
                           capture_output=True, text=True, timeout=60,
                           env=clean_env(HOME=home, XDG_CONFIG_HOME=home,
                                         XDG_RUNTIME_DIR=home))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(run(["kestrum-gui", "--version"],
                             env=clean_env(QT_QPA_PLATFORM="offscreen",
                                           XDG_RUNTIME_DIR=home)).stdout.strip(),
                         f"kestrum-gui {VERSION}")
        self.assertTrue(os.path.exists(os.path.join(home, "kestrum", "kestrum-gui.conf")))
        run(["desktop-file-validate", f"/usr/share/applications/{GUI_ID}.desktop"],
            env=clean_env())
        run(["appstreamcli", "validate", "--no-net", f"/usr/share/metainfo/{GUI_ID}.metainfo.xml"],
            env=clean_env())
        self.assertEqual(run(["man", "-w", "kestrum-gui"], env=clean_env()).stdout.strip(),
                         "/usr/share/man/man1/kestrum-gui.1.gz")

    def test_manual(self):
        self.assertEqual(run(["man", "-w", "kestrum"], env=clean_env()).stdout.strip(),
                         "/usr/share/man/man1/kestrum.1.gz")
        r = run(["man", "kestrum"], env=clean_env(MANPAGER="cat", MANWIDTH="80"))
        self.assertIn("EXIT STATUS", r.stdout)

    def test_c_host_via_pkg_config(self):
        flags = shlex.split(run(["pkg-config", "--cflags", "--libs", "kestrum"],
                                env=clean_env()).stdout)
        exe = os.path.join(self.scratch(), "consumer_c")
        run([CC, "-std=c11", *WARNINGS, os.path.join(CONSUMER, "consumer.c"), "-o", exe,
             *flags], env=clean_env())
        self.run_host(exe, env=clean_env())

    def test_hosts_via_find_package(self):
        out = self.scratch()
        run(["cmake", "-S", CONSUMER, "-B", out, "-G", "Ninja",
             "-DCMAKE_C_COMPILER=" + CC, "-DCMAKE_CXX_COMPILER=" + CXX,
             "-DCMAKE_BUILD_TYPE=Release"], env=clean_env())
        cache = open(os.path.join(out, "CMakeCache.txt")).read()
        self.assertIn(f"kestrum_DIR:PATH=/usr/lib/{self.multiarch}/cmake/kestrum", cache)
        run(["cmake", "--build", out], env=clean_env())
        for name in ("consumer_c", "consumer_cxx"):
            with self.subTest(name):
                self.run_host(os.path.join(out, name), env=clean_env())

    def test_documentation(self):
        doc = "/usr/share/doc/kestrum"
        with gzip.open(os.path.join(doc, "README.md.gz"), "rt", encoding="utf-8") as f, \
                open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as source:
            self.assertEqual(f.read(), source.read())
        self.assertTrue(filecmp.cmp(os.path.join(doc, "result.schema.json"),
                                    os.path.join(SOURCE, "docs", "result.schema.json"),
                                    shallow=False))
        self.assertEqual(sorted(os.listdir(os.path.join(doc, "examples"))), sorted(EXAMPLES))
        # Every package carries the licence.
        for package in PACKAGES:
            with self.subTest(package):
                self.assertTrue(filecmp.cmp(f"/usr/share/doc/{package}/copyright",
                                            os.path.join(SOURCE, "debian", "copyright"),
                                            shallow=False))
        # The saved documents are what the installed schema describes, and
        # the installed command reads every example document.
        with open(os.path.join(doc, "result.schema.json")) as f:
            schema = json.load(f)
        import jsonschema  # python3-jsonschema
        for name in ("one-run.json", "runs-3.json"):
            with self.subTest(name), open(os.path.join(doc, "examples", name)) as f:
                jsonschema.validate(json.load(f), schema)
        for name in ("one-run.json", "runs-3.json", "merged.json"):
            with self.subTest(name):
                r = run(["kestrum", "report", "--format", "html",
                         os.path.join(doc, "examples", name)], env=clean_env(), cwd="/")
                self.assertTrue(r.stdout.startswith("<!DOCTYPE html>"), r.stdout[:200])

    def test_python_module(self):
        r = run([DEBIAN_PYTHON, "-c", "import importlib.metadata as m, json, kestrum; "
                 "print(json.dumps([kestrum.__file__, kestrum.__version__, "
                 "m.version('kestrum'), kestrum.version(), kestrum.features.host_core]))"],
                env=clean_env(), cwd="/")
        self.assertEqual(json.loads(r.stdout),
                         ["/usr/lib/python3/dist-packages/kestrum/__init__.py",
                          VERSION, VERSION, "1.0.0", True])


if __name__ == "__main__":
    unittest.main()
