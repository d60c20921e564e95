"""The copies of the public constants and of the test plan outside the
library: python/kestrum and bench/compare; the binding's copy of the
command line's test names, and of the project's release.

Each copy is checked against the public header as the C preprocessor reads
it (every KESTRUM_* constant must have its twin in the binding) and against
the labels, result rows and transfer sizes the built library reports during
real one-test runs on /dev/shm, so that a change on either side fails here
instead of silently mislabelling figures.
"""

import ctypes
import importlib.machinery
import importlib.util
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import kestrum

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
HEADER = os.path.join(ROOT, "include", "kestrum.h")
COMPARE = os.path.join(ROOT, "bench", "compare")
# The command line's test names: its plan table and the words its parser
# compares a key with.
CLI_SOURCES = [os.path.join(ROOT, "host", "model", "plan.h"),
               os.path.join(ROOT, "cli", "options.cpp")]
SHM = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None

# What the label of a test says about it, in the naming the header explains:
# SEQ/RND offsets, 1M/4K blocks, Qn worker threads, the direction last.
LABEL = re.compile(r"^((SEQ|RND)(1M|4K) Q(\d+)T1) (Read|Write)$")
PATTERNS = {"SEQ": "sequential", "RND": "random"}
BLOCKS = {"1M": 1 << 20, "4K": 4096}
INT_VALUE = re.compile(r"^\(?\s*(-?\s*(?:0[xX][0-9a-fA-F]+|\d+))[uUlL]*\s*\)?$")
# A constant written as a shift: (64u << 20).
SHIFT_VALUE = re.compile(r"^\(\s*(\d+)[uUlL]*\s*<<\s*(\d+)\s*\)$")
TEXT_VALUE = re.compile(r'^"([^"\\]*)"$')


def header_constants():
    """{name: value} of every KESTRUM_* macro of the public header that has
    a value, as the C preprocessor defines it for a host."""
    cc = os.environ.get("KESTRUM_CC") or shutil.which("cc")
    if not cc:
        raise unittest.SkipTest("no C compiler to read the header with")
    # The interpreter may run with a sanitizer runtime preloaded; the
    # compiler must not.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = subprocess.run([cc, "-dM", "-E", "-x", "c", HEADER], env=env,
                         capture_output=True, text=True, check=True).stdout
    constants = {}
    for line in out.splitlines():
        m = re.match(r"#define (KESTRUM_\w+)(?: (.*))?$", line)
        if not m or not (m.group(2) or "").strip():
            continue  # include guard, export macro
        name, text = m.group(1), m.group(2).strip()
        number, string = INT_VALUE.match(text), TEXT_VALUE.match(text)
        shift = SHIFT_VALUE.match(text)
        if number:
            constants[name] = int(number.group(1).replace(" ", ""), 0)
        elif shift:
            constants[name] = int(shift.group(1)) << int(shift.group(2))
        elif string:
            constants[name] = string.group(1)
        else:
            raise AssertionError("cannot read the value of %s: %s; teach "
                                 "this test its form" % (name, text))
    return constants


def binding_name(macro):
    """The binding's name for a header constant: KESTRUM_STATE_DONE is
    DONE, KESTRUM_E_ARG is E_ARG, KESTRUM_TEST_FILE_NAME TEST_FILE_NAME."""
    name = macro[len("KESTRUM_"):]
    return name[len("STATE_"):] if name.startswith("STATE_") else name


def load_compare():
    loader = importlib.machinery.SourceFileLoader("kestrum_compare", COMPARE)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def run_each_test_alone():
    """Runs every test of the plan on its own (its bit alone in the mask)
    to the end, up to MAX_SESSIONS at a time, each in a directory of its
    own; returns [(test, last progress, result)] in plan order."""
    tmp = tempfile.mkdtemp(prefix="kestrum-plan-", dir=SHM)
    seen = []
    try:
        plan = list(kestrum.TESTS)
        while plan:
            batch, plan = plan[:kestrum.MAX_SESSIONS], plan[kestrum.MAX_SESSIONS:]
            runs = []
            try:
                for t in batch:
                    d = os.path.join(tmp, "%02x" % t.bit)
                    os.mkdir(d)
                    runs.append((t, kestrum.start(d, kestrum.MIN_SIZE_MB, t.bit,
                                                  kestrum.MIN_DURATION_MS)))
                for t, s in runs:
                    s.wait(0.01, timeout=60)
                    seen.append((t, s.progress(), s.result()))
            finally:
                for _, s in runs:
                    s.free()
    finally:
        shutil.rmtree(tmp)
    return seen


class HeaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.constants = header_constants()

    def test_header_is_read(self):
        # A preprocessor that printed nothing useful would pass the rest.
        for name in ("KESTRUM_STATE_DONE", "KESTRUM_MAX_SESSIONS",
                     "KESTRUM_TEST_FILE_NAME", "KESTRUM_SEQ1M_Q8T1_READ"):
            self.assertIn(name, self.constants)

    def test_every_constant_has_its_twin_in_the_binding(self):
        for macro, value in sorted(self.constants.items()):
            with self.subTest(macro):
                name = binding_name(macro)
                self.assertIn(name, kestrum.__all__,
                              "the binding does not export %s" % name)
                self.assertEqual(getattr(kestrum, name), value)

    def test_plan_bits_are_the_header_test_bits(self):
        # Bit i selects the i-th test of the run order.
        self.assertEqual([t.bit for t in kestrum.TESTS],
                         [1 << i for i in range(len(kestrum.TESTS))])
        tests = {"KESTRUM_" + t.label.upper().replace(" ", "_"): t.bit
                 for t in kestrum.TESTS}
        in_header = {k: v for k, v in self.constants.items()
                     if re.match(r"KESTRUM_(SEQ|RND)\w*_(READ|WRITE)$", k)}
        self.assertEqual(tests, in_header)
        self.assertEqual(self.constants["KESTRUM_ALL_TESTS"],
                         sum(tests.values()))

    def test_final_states(self):
        self.assertEqual(kestrum.FINAL_STATES, {
            self.constants["KESTRUM_STATE_" + s]
            for s in ("DONE", "CANCELLED", "ERROR")})


def c_layout(struct, fields):
    """[sizeof, offsetof each field] of `struct kestrum_X` as a C host built
    against the header sees it."""
    cc = os.environ.get("KESTRUM_CC") or shutil.which("cc")
    if not cc:
        raise unittest.SkipTest("no C compiler to read the header with")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    body = "".join(' printf(" %%zu", offsetof(struct %s, %s));' % (struct, f)
                   for f in fields)
    source = ("#include <stddef.h>\n#include <stdio.h>\n#include \"kestrum.h\"\n"
              'int main(void) { printf("%%zu", sizeof(struct %s));%s return 0; }\n'
              % (struct, body))
    with tempfile.TemporaryDirectory() as tmp:
        src, exe = os.path.join(tmp, "layout.c"), os.path.join(tmp, "layout")
        with open(src, "w", encoding="ascii") as f:
            f.write(source)
        subprocess.run([cc, "-I", os.path.dirname(HEADER), src, "-o", exe], env=env,
                       check=True)
        out = subprocess.run([exe], env=env, capture_output=True, text=True,
                             check=True).stdout
    return [int(x) for x in out.split()]


class StructLayoutTest(unittest.TestCase):
    """The binding's ctypes copies of the plan's structs, field by field,
    against the C compiler's layout of the header's: a field the header
    gains, moves or widens must not go unseen by start_plan."""

    def test_each_struct_matches_the_header(self):
        for struct, copy in (("kestrum_row", kestrum._CRow),
                             ("kestrum_plan", kestrum._CPlan)):
            with self.subTest(struct):
                names = [name for name, _ in copy._fields_]
                want = c_layout(struct, names)
                got = [ctypes.sizeof(copy)] + [getattr(copy, n).offset for n in names]
                self.assertEqual(got, want, "sizeof, then the offset of each of %s"
                                 % names)


class ReleaseTest(unittest.TestCase):
    def test_binding_carries_the_project_release(self):
        # pip's metadata and the installed package's take it from here.
        self.assertEqual(kestrum.__version__, os.environ["KESTRUM_VERSION"])


class CliNamesTest(unittest.TestCase):
    def test_tests_members_are_the_cli_test_names(self):
        # The names as the command line's parser spells them: the test and
        # pair keys of its tables, and the words it compares a key with.
        source = ""
        for name in CLI_SOURCES:
            with open(name, encoding="utf-8") as f:
                source += f.read()
        cli = set(re.findall(r'"((?:seq|rnd)\w+-q\d+t\d+(?:-read|-write)?)"',
                             source))
        cli |= set(re.findall(r'key == "(\w+)"', source))
        self.assertGreaterEqual(len(cli), 15, "the CLI's tables were not found")
        binding = {n.lower().replace("_", "-")
                   for n in kestrum.Tests.__members__}
        self.assertEqual(binding, cli)
        # Each pair name selects its read and its write test.
        for t in kestrum.TESTS:
            pair = t.row.lower().replace(" ", "-")
            self.assertTrue(kestrum.Tests.parse(pair) & t.bit, pair)


class PlanTest(unittest.TestCase):
    """The binding's plan is what each label says and what the library
    runs; bench/compare runs the plan of the binding."""

    @classmethod
    def setUpClass(cls):
        cls.runs = run_each_test_alone()
        cls.compare = load_compare()

    def test_fields_agree_with_the_label(self):
        for t in kestrum.TESTS:
            with self.subTest(t.label):
                m = LABEL.match(t.label)
                self.assertIsNotNone(m, t.label)
                self.assertEqual((t.row, t.pattern, t.block_size, t.threads,
                                  t.direction),
                                 (m.group(1), PATTERNS[m.group(2)],
                                  BLOCKS[m.group(3)], int(m.group(4)),
                                  m.group(5).lower()))

    def test_pairs_share_a_row_read_first(self):
        plan = kestrum.TESTS
        for read, write in zip(plan[0::2], plan[1::2]):
            with self.subTest(read.row):
                self.assertEqual((read.direction, write.direction),
                                 ("read", "write"))
                self.assertEqual(read._replace(bit=0, label="", direction=""),
                                 write._replace(bit=0, label="", direction=""))

    def test_library_reports_the_plan(self):
        rows = [t.row for t in kestrum.TESTS[0::2]]
        for i, (t, progress, result) in enumerate(self.runs):
            with self.subTest(t.label):
                self.assertEqual(result["state"], kestrum.DONE, result)
                self.assertEqual((progress["test_index"],
                                  progress["current_test"],
                                  progress["tests_total"]), (i, t.label, 1))
                self.assertEqual([r["test"] for r in result["results"]], rows)
                # The one measured side is the test's own side of its row.
                done = [(r["test"], side) for r in result["results"]
                        for side in ("read", "write") if r[side + "_done"]]
                self.assertEqual(done, [(t.row, t.direction)])
                row = result["results"][rows.index(t.row)]
                # MB/s over IOPS is the bytes of one transfer, in 10^6.
                mbps, iops = row[t.direction + "_mbps"], row[t.direction + "_iops"]
                self.assertGreater(iops, 100.0, row)
                self.assertAlmostEqual(mbps * 1e6 / iops / t.block_size, 1.0,
                                       delta=0.02, msg=row)

    def test_compare_uses_the_binding(self):
        self.assertIs(self.compare.TESTS, kestrum.TESTS)
        self.assertEqual(self.compare.FILE_NAME, kestrum.TEST_FILE_NAME)

    def test_compare_runs_each_test_as_planned(self):
        args = type("Args", (), {"size_mb": 64, "duration_ms": 1000})()
        for t in kestrum.TESTS:
            with self.subTest(t.label):
                fio = self.compare.fio_job_args(t, args, "/x/f")
                rw = ("rand" if t.pattern == "random" else "") + t.direction
                # Several sequential workers: each job skips the blocks the
                # others take ("read:<gap>").
                self.assertEqual(sum(a.split(":")[0] == "--rw=" + rw for a in fio), 1)
                for arg in ("--bs=%d" % t.block_size,
                            "--numjobs=%d" % t.threads, "--direct=1"):
                    self.assertIn(arg, fio)

    def test_compare_reads_each_test_from_its_row(self):
        host = {"wall_tests_s": 1.0, "cpu_prep_s": 0.0}
        usage = self.compare.Usage(0, 1.0)
        for t, _, result in self.runs:
            with self.subTest(t.label):
                row = next(r for r in result["results"] if r["test"] == t.row)
                got = self.compare.ours_figures(result, host, usage, t)
                self.assertEqual((got["mbps"], got["iops"], got["lat_us"]),
                                 tuple(row[t.direction + k]
                                       for k in ("_mbps", "_iops", "_lat_us")))
                self.assertGreater(got["mbps"], 0.0)


if __name__ == "__main__":
    unittest.main()
