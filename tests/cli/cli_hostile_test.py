"""The kestrum command under hostile arguments.

Numbers far beyond every limit, negative, malformed or empty; directories
that are too long, not directories, symlink loops, or named with terminal
control bytes. Each must be refused with exit 2 and one line on stderr
before anything starts, never crash the process, never create a file, and
never print a control byte to the terminal. Rows that the command does not
pass yet are marked as expected failures and say why, so that they turn up
as unexpected successes once it does.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

CLI = os.environ.get("KESTRUM_CLI", "kestrum")
SHM = "/dev/shm"
TEST_FILE = "vokestrum.tmp"
BASE = {"-s": "64", "-t": "1", "--mask": "0x40"}
# The seed's data: the reports these tests read are those of kestrum_start.
SHORT = ["-s", "64", "-t", "1", "--mask", "0x40", "-q", "--data", "seed"]


def short_run_with(option, value):
    """The short run's options with one of them set to `value` (the command
    refuses an option given twice, which would hide the row's point)."""
    options = dict(BASE)
    options[option] = value
    return [a for kv in options.items() for a in kv] + ["-q"]


def run(args, wait_s=30):
    """Runs the command; if it is still running after `wait_s`, interrupts
    it (it cancels and cleans up) and reports what it did until then."""
    p = subprocess.Popen([CLI] + args, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = p.communicate(timeout=wait_s)
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
    return p.returncode, out, err


class Hostile(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kestrum-hostile-", dir=SHM))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def assertRefused(self, args, wait_s=30):
        code, out, err = run(args, wait_s)
        self.assertGreaterEqual(code, 0, f"killed by signal {-code}")
        self.assertEqual(code, 2, err)
        self.assertEqual(out, b"")
        text = err.decode("utf-8", "replace")
        self.assertTrue(text.startswith("kestrum: "), text)
        self.assertEqual(len(text.rstrip("\n").split("\n")), 1, text)
        self.assertNoControlBytes(err)
        self.assertNoTestFileAnywhere()

    def assertNoControlBytes(self, data):
        bad = sorted({b for b in data if (b < 0x20 and b != 0x0A) or b == 0x7F})
        self.assertEqual(bad, [], data[:200])

    def assertNoC1(self, data):
        """Strict UTF-8 with no C1 control (U+0080..U+009F), so that no
        8-bit CSI reaches a terminal, raw or encoded."""
        text = data.decode("utf-8")  # raises on a raw stray byte
        bad = sorted({hex(ord(ch)) for ch in text if 0x80 <= ord(ch) <= 0x9F})
        self.assertEqual(bad, [], text[:200])

    def assertNoTestFileAnywhere(self):
        for root, _, files in os.walk(self.dir):
            self.assertNotIn(TEST_FILE, files, root)


class Numbers(Hostile):
    CASES = [
        # what, option, value
        ("size past 64 bits", "-s", "99999999999999999999"),
        ("size past 32 bits", "-s", "2147483648"),
        ("size that wraps to 64 in 32 bits", "-s", "4294967360"),
        ("negative size", "-s", "-64"),
        ("size in exponent form", "-s", "1e3"),
        ("fractional size", "-s", "64.5"),
        ("size with trailing text", "-s", "64abc"),
        ("empty size", "-s", ""),
        ("time past double", "-t", "1e309"),
        ("time past 64 bits", "-t", "99999999999999999999"),
        ("negative time", "-t", "-1"),
        ("time not a number", "-t", "nan"),
        ("infinite time", "-t", "inf"),
        ("tiny time", "-t", "1e-9"),
        ("time not numeric", "-t", "abc"),
        ("empty time", "-t", ""),
        ("mask past 64 bits", "--mask", "0xFFFFFFFFFFFFFFFFFFFF"),
        ("mask that wraps to 1 in 32 bits", "--mask", "4294967297"),
        ("negative mask", "--mask", "-1"),
        ("mask not numeric", "--mask", "zz"),
        ("runs past 32 bits", "-n", "2147483648"),
        ("huge runs", "-n", "99999999999"),
        ("negative runs", "-n", "-1"),
        ("runs not numeric", "-n", "x"),
        ("empty runs", "-n", ""),
        ("empty format", "--format", ""),
    ]

    def test_refused_before_anything_starts(self):
        for what, option, value in self.CASES:
            with self.subTest(what):
                self.assertRefused(short_run_with(option, value) + [self.dir])

    def test_the_short_run_itself_is_accepted(self):
        # Without this, every row above could be refused for another reason.
        code, _, err = run(short_run_with("-s", "64") + ["--format", "csv", self.dir])
        self.assertEqual(code, 0, err)
        self.assertNoTestFileAnywhere()

    # An empty value is taken as no value: the run goes ahead with the
    # default (all eight tests, stdout). A script with an empty variable
    # then starts a long run instead of an error. Each row is interrupted
    # after 3 s if it was not refused.
    def test_empty_mask_is_refused(self):
        self.assertRefused(short_run_with("--mask", "") + [self.dir], wait_s=3)

    def test_empty_test_list_is_refused(self):
        self.assertRefused(["-s", "64", "-t", "1", "-q", "--tests", "", self.dir], wait_s=3)

    def test_empty_output_file_is_refused(self):
        self.assertRefused(SHORT + ["-o", "", self.dir], wait_s=3)


class Directories(Hostile):
    def test_unusable_directories_are_refused(self):
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        loop = os.path.join(self.dir, "loop")
        os.symlink("loop", loop)
        os.symlink("b", os.path.join(self.dir, "a"))
        os.symlink("a", os.path.join(self.dir, "b"))
        cases = [
            ("5000 characters", (self.dir + "/" + "x" * 5000)[:5000]),
            ("5000 characters in short parts", (self.dir + "/d" * 2500)[:5000]),
            ("empty", ""),
            ("a FIFO", fifo),
            ("a device", "/dev/null"),
            ("a symlink to itself", loop),
            ("a path through a symlink loop", os.path.join(loop, "sub")),
            ("two symlinks pointing at each other", os.path.join(self.dir, "a")),
        ]
        for what, directory in cases:
            with self.subTest(what):
                self.assertRefused(SHORT + [directory])

    def hostile_name(self):
        name = os.path.join(self.dir, "e\x1b]0;title\x07\x1b[31mred\nline\x7f")
        os.mkdir(name)
        return name

    def test_control_bytes_in_the_directory_stay_out_of_the_json_report(self):
        code, out, err = run(SHORT + ["--format", "report", self.hostile_name()])
        self.assertEqual(code, 0, err)
        report = json.loads(out)
        self.assertEqual(report["state"], 3)
        self.assertEqual(report["dir"], os.path.join(self.dir, "e]0;title[31mredline\x7f"))
        self.assertNoTestFileAnywhere()

    # The text report and the messages on stderr print the directory as it
    # is: its escape sequences reach the terminal (here they set the window
    # title and the colour) and its newline splits the one-line messages.
    def test_control_bytes_in_the_directory_never_reach_the_terminal(self):
        code, out, err = run(["-s", "64", "-t", "1", "--mask", "0x40", "--no-color",
                              self.hostile_name()])
        self.assertEqual(code, 0, err)
        self.assertNoControlBytes(out)
        self.assertNoControlBytes(err)


    def test_c1_controls_and_backticks_are_escaped_in_text_and_markdown(self):
        names = [
            # what, directory name (bytes), what the markdown line shows
            ("C1 CSI as UTF-8", b"c1-\xc2\x9b31m-red", "`%s/c1-\\xc2\\x9b31m-red`"),
            ("raw C1 CSI byte", b"raw-\x9b31m-red", "`%s/raw-\\x9b31m-red`"),
            ("stray byte above C1", b"latin1-\xe9", "`%s/latin1-\\xe9`"),
            ("backtick", b"tick`quote", "``%s/tick`quote``"),
            ("double backtick at the end", b"end``", "``` %s/end`` ```"),
        ]
        for what, name, shown in names:
            path = os.path.join(os.fsencode(self.dir), name)
            os.mkdir(path)
            for fmt in ("text", "markdown"):
                with self.subTest(what, format=fmt):
                    code, out, err = run(["-s", "64", "-t", "1", "--mask", "0x40", "--no-color",
                                          "--format", fmt, os.fsdecode(path)])
                    self.assertEqual(code, 0, err)
                    for data in (out, err):
                        self.assertNoControlBytes(data)
                        self.assertNoC1(data)
                    if fmt == "markdown":
                        self.assertIn(" on " + shown % self.dir + ", tmpfs", out.decode())
            self.assertNoTestFileAnywhere()


if __name__ == "__main__":
    unittest.main()
