"""The host core's layers include only downward.

host/model is the bottom; host/run and host/formats stand on it side by
side and never include each other; cli/ is on top of them all. A host file
includes only its own layer, the layers below it, the public header and the
header-only common/ code: never cli/ or the library's src/. An include that
breaks this fails here, with the file and line that wrote it.
"""

import os
import re
import shutil
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# What each host layer may include besides itself.
BELOW = {"model": set(), "run": {"model"}, "formats": {"model"}}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE = (".h", ".hpp", ".cpp", ".cc", ".c")


def includes(path):
    """(line number, name) of every quoted include of the file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    return [(text.count("\n", 0, m.start()) + 1, m.group(1))
            for m in INCLUDE.finditer(text)]


def sources(folder):
    for dirpath, _, names in os.walk(folder):
        for n in sorted(names):
            if n.endswith(SOURCE):
                yield os.path.join(dirpath, n)


def violations(root):
    """Every include of `root`'s host/ and cli/ that runs upward, sideways
    between run/ and formats/, into cli/ or src/, or names no file."""
    host = os.path.join(root, "host")
    public = os.path.join(root, "include")
    common = os.path.join(root, "common")
    found = []
    # Headers the build writes into the layers (the page's style sheet as
    # formats/report_css.h): named as such in host/CMakeLists.txt.
    generated = set()
    cmake = os.path.join(host, "CMakeLists.txt")
    if os.path.isfile(cmake):
        with open(cmake, encoding="utf-8") as f:
            generated = set(re.findall(r"\$\{KESTRUM_HOST_GENERATED\}/([\w/]+\.h)", f.read()))

    def where(path, line):
        return "%s:%d" % (os.path.relpath(path, root), line)

    for layer in sorted(BELOW):
        for path in sources(os.path.join(host, layer)):
            for line, name in includes(path):
                first = name.split("/", 1)[0]
                if first in BELOW and "/" in name:
                    if first != layer and first not in BELOW[layer]:
                        found.append("%s: %s/ includes %s" % (where(path, line), layer, name))
                    elif not os.path.isfile(os.path.join(host, name)) and \
                            name not in generated:
                        found.append("%s: %s names no host file" % (where(path, line), name))
                elif "/" not in name and (os.path.isfile(os.path.join(public, name)) or
                                          os.path.isfile(os.path.join(common, name))):
                    continue
                else:
                    found.append("%s: %s/ includes %s, outside the host core and the "
                                 "public header" % (where(path, line), layer, name))
    # The command line is on top, but like every host it sees the library
    # only through the public header.
    src = os.path.join(root, "src")
    cli = os.path.join(root, "cli")
    for path in sources(cli):
        for line, name in includes(path):
            if "/" in name and name.split("/", 1)[0] in BELOW:
                continue
            if os.path.isfile(os.path.join(cli, name)):
                continue
            if os.path.isfile(os.path.join(src, name)) or name.startswith("src/"):
                found.append("%s: cli/ includes the library's %s" % (where(path, line), name))
    return found


class Tree(unittest.TestCase):
    def test_no_include_breaks_the_layers(self):
        self.assertTrue(os.path.isdir(os.path.join(ROOT, "host", "model")))
        self.assertEqual(violations(ROOT), [])


class Checker(unittest.TestCase):
    """The check itself, on a small tree with one include each: it must
    catch every kind of break and pass every kind of allowed include."""

    # (what, file, its include, expected breaks)
    CASES = [
        ("model includes run", "host/model/a.cpp", "run/b.h", 1),
        ("model includes formats", "host/model/a.h", "formats/c.h", 1),
        ("run includes formats", "host/run/b.cpp", "formats/c.h", 1),
        ("formats includes run", "host/formats/c.cpp", "run/b.h", 1),
        ("host includes cli", "host/formats/c.cpp", "options.h", 1),
        ("host includes src", "host/run/b.cpp", "platform.h", 1),
        ("host names a missing file", "host/model/a.cpp", "model/gone.h", 1),
        ("cli includes src", "cli/main.cpp", "platform.h", 1),
        ("run includes model", "host/run/b.cpp", "model/a.h", 0),
        ("formats includes model", "host/formats/c.cpp", "model/a.h", 0),
        ("model includes model", "host/model/a.cpp", "model/a.h", 0),
        ("host includes the public header", "host/model/a.cpp", "kestrum.h", 0),
        ("host includes common", "host/model/a.cpp", "layout.h", 0),
        ("cli includes the host", "cli/main.cpp", "run/b.h", 0),
        ("cli includes its own", "cli/main.cpp", "options.h", 0),
        ("formats includes its generated header", "host/formats/c.cpp", "formats/gen.h", 0),
        ("model includes a generated formats header", "host/model/a.cpp", "formats/gen.h", 1),
    ]

    def make_tree(self, path, name):
        root = tempfile.mkdtemp(prefix="kestrum-layers-")
        self.addCleanup(shutil.rmtree, root)
        files = {"host/model/a.h": "", "host/run/b.h": "", "host/formats/c.h": "",
                 "cli/options.h": "", "src/platform.h": "", "include/kestrum.h": "",
                 "common/layout.h": "",
                 "host/CMakeLists.txt":
                     "file(CONFIGURE OUTPUT ${KESTRUM_HOST_GENERATED}/formats/gen.h)\n"}
        files[path] = files.get(path, "") + '#include <string>\n#include "%s"\n' % name
        for rel, text in files.items():
            full = os.path.join(root, rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "a", encoding="utf-8") as f:
                f.write(text)
        return root

    def test_cases(self):
        for what, path, name, want in self.CASES:
            with self.subTest(what):
                found = violations(self.make_tree(path, name))
                self.assertEqual(len(found), want, found)
                if want:
                    self.assertIn(path + ":2", found[0])


if __name__ == "__main__":
    unittest.main()
