"""kestrum report against the run that wrote the document.

Live: a run with --format X --export-json DOC prints on stdout exactly what
`kestrum report --format X DOC` prints afterwards, for every format and for
runs that ended in every way (done, several runs, memory, buffered, failed,
cancelled, served from a cache). Terminal: the same on a terminal, with and
without colour. Golden: the saved documents in tests/data/documents render
exactly their recorded outputs, on any machine and in any time zone.
"""

import fcntl
import os
import pty
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from pids_cgroup import in_pids_cgroup, pids_parent

HERE = os.path.dirname(os.path.abspath(__file__))
DOCS = os.path.join(HERE, "..", "data", "documents")
sys.path.insert(0, DOCS)
import regen  # noqa: E402  (the golden files' own table of documents and formats)

CLI = os.path.abspath(os.environ.get("KESTRUM_CLI", "kestrum"))
FORMATS = ["text", "markdown", "csv", "json", "html", "openmetrics"]
SHORT = ["-s", "64", "-t", "1"]
ENV = dict(os.environ, LC_ALL="C.UTF-8")
ENV.pop("NO_COLOR", None)


def can_mount():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True)
    return probe.returncode == 0


def can_mount_loop():
    return can_mount() and shutil.which("mkfs.ext4") is not None and \
        os.path.exists("/dev/loop-control")


def run(argv, env=ENV):
    return subprocess.run(argv, capture_output=True, env=env, timeout=120)


def report(fmt, doc, env=ENV, cwd=None):
    return subprocess.run([CLI, "report", "--format", fmt, doc], capture_output=True, env=env,
                          cwd=cwd, timeout=60)


def on_mount(fs_type, options, mnt, args):
    script = 'mount -t "$1" -o "$2" none "$3" && shift 3 && exec "$@"'
    return run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                fs_type, options, mnt, CLI] + args + [mnt])


def interrupted(args):
    """A run of two tests stopped by SIGINT once the second has begun (or,
    on a machine too slow to see it begin, wherever it is then: the replay
    must match either way)."""
    proc = subprocess.Popen([CLI] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=ENV)
    for line in proc.stderr:
        if b"test 2/2" in line:
            break
    time.sleep(0.3)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def on_pty(argv, cols, env):
    """stdout and the exit code of `argv` with stdout on a terminal of
    `cols` columns."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, cols, 0, 0))
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=subprocess.DEVNULL, env=env)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: every writer closed the terminal
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    return proc.wait(timeout=60), out


def first_difference(a, b):
    """The first line where bytes `a` and `b` differ, for the message."""
    for n, (x, y) in enumerate(zip(a.splitlines(), b.splitlines()), 1):
        if x != y:
            return f"line {n}:\n  {x!r}\n  {y!r}"
    return f"lengths {len(a)} and {len(b)}"


class ReplayCase(unittest.TestCase):

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="kestrum-replay-")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.doc = os.path.join(self.top, "doc.json")

    def assertSameBytes(self, got, want, what):
        self.assertTrue(got == want, f"{what}: {first_difference(got, want)}")

    def assertReplaysEveryFormat(self, start, code):
        """`start(args)` runs kestrum with `args` (DIR is its own); for each
        format the run must exit `code` and its document replay its stdout."""
        for fmt in FORMATS:
            with self.subTest(fmt):
                if os.path.exists(self.doc):
                    os.unlink(self.doc)
                live = start(["--format", fmt, "--export-json", self.doc])
                self.assertEqual(live.returncode, code, live.stderr)
                self.assertTrue(os.path.exists(self.doc), live.stderr)
                replayed = report(fmt, self.doc)
                self.assertEqual(replayed.returncode, 0, replayed.stderr)
                self.assertSameBytes(replayed.stdout, live.stdout, f"{fmt} replay against the run")


class Live(ReplayCase):
    """Runs on plain directories: no mount needed."""

    def test_replay_prints_what_the_run_printed(self):
        shm = tempfile.mkdtemp(prefix="kestrum-replay-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, shm, ignore_errors=True)
        disk = os.path.join(self.top, "dir")
        os.mkdir(disk)
        cases = [
            # what, options, directory
            ("one run, a read/write pair with --latency", ["--mask", "0x03", "--latency"], disk),
            ("two runs", ["--mask", "0x40", "-n", "2"], disk),
            ("memory file system", ["--mask", "0x40"], shm),
        ]
        for what, options, directory in cases:
            with self.subTest(what):
                self.assertReplaysEveryFormat(
                    lambda a: run([CLI, "-q"] + SHORT + options + a + [directory]), 0)

    def test_a_cancelled_run(self):
        disk = os.path.join(self.top, "dir")
        os.mkdir(disk)
        self.assertReplaysEveryFormat(
            lambda a: interrupted(["-s", "64", "-t", "2", "--mask", "0x41"] + a + [disk]), 130)

    def test_exports_beside_the_table(self):
        # One run, several outputs: the table on stdout, and each export
        # what --format X -o FILE would have written, the document's format.
        disk = os.path.join(self.top, "dir")
        os.mkdir(disk)
        files = {"html": os.path.join(self.top, "page.html"),
                 "markdown": os.path.join(self.top, "report.md")}
        live = run([CLI, "-q"] + SHORT + ["--mask", "0x41", "--export-json", self.doc,
                                          "--export-html", files["html"],
                                          "--export-markdown", files["markdown"], disk])
        self.assertEqual(live.returncode, 0, live.stderr)
        self.assertSameBytes(report("text", self.doc).stdout, live.stdout, "the table")
        for fmt, path in files.items():
            with self.subTest(fmt), open(path, "rb") as f:
                self.assertSameBytes(f.read(), report(fmt, self.doc).stdout, fmt)


@unittest.skipUnless(can_mount(), "needs root and unshare to mount test file systems")
class LiveMounted(ReplayCase):
    """Runs on file systems of their own: buffered, and failing."""

    def test_replay_prints_what_the_run_printed(self):
        mnt = os.path.join(self.top, "mnt")
        os.mkdir(mnt)
        cases = [
            # what, type, mount options, exit code
            ("ramfs: buffered I/O", "ramfs", "mode=755", 0),
            ("no free inode: the run fails before a test", "tmpfs", "size=128m,nr_inodes=1", 1),
        ]
        for what, fs_type, options, code in cases:
            with self.subTest(what):
                self.assertReplaysEveryFormat(
                    lambda a: on_mount(fs_type, options, mnt,
                                       ["-q"] + SHORT + ["--mask", "0x41"] + a), code)

    @unittest.skipUnless(pids_parent() is not None, "needs a pids cgroup")
    def test_a_run_that_fails_after_measuring(self):
        # SEQ1M Q8T1 and Q1T1 Read are measured, RND4K Q32T1 Read cannot
        # start its workers: the tables show the measured ones and "failed".
        disk = os.path.join(self.top, "dir")
        os.mkdir(disk)
        self.assertReplaysEveryFormat(
            lambda a: in_pids_cgroup(20, [CLI, "-q"] + SHORT + ["--engine", "threads", "--mask", "0x15"]
                                     + a + [disk],
                                     prefix="kestrum-replay-", env=ENV, timeout=120), 1)


@unittest.skipUnless(can_mount_loop(), "needs root, unshare, mkfs.ext4 and loop devices")
class LiveCached(ReplayCase):
    """ext4 with data=journal: the device's counters show the reads served
    from the page cache, and the tables mark them. The file is read whole
    (SEQ1M Q1T1 Read, 2 s for 64 MiB) before RND4K Q1T1 Read, so the random
    reads find every page in the cache whether or not the fill's pages were
    dropped: their mark is certain, not a matter of timing."""

    def test_replay_prints_what_the_run_printed(self):
        image = os.path.join(self.top, "ext4.img")
        mnt = os.path.join(self.top, "mnt")
        os.mkdir(mnt)
        with open(image, "wb") as f:
            f.truncate(160 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, capture_output=True)
        script = 'mount -o loop,data=journal "$1" "$2" && shift 2 && exec "$@"'

        def start(a):
            return run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                        "sh", image, mnt, CLI, "-q", "-s", "64", "-t", "2", "--mask", "0x44"] + a +
                       [mnt])
        live = start(["--format", "text"])
        self.assertIn(b"\n* = served from a cache", live.stdout, live.stderr)
        self.assertReplaysEveryFormat(start, 0)


class Terminal(ReplayCase):
    """Text on a terminal: its width, and colour unless refused, as the run."""

    def test_replay_on_a_terminal(self):
        disk = os.path.join(self.top, "dir")
        os.mkdir(disk)
        env = dict(ENV, TERM="xterm")
        cases = [
            # what, flags, environment, coloured
            ("colour", [], env, True),
            ("--no-color", ["--no-color"], env, False),
            ("NO_COLOR set", [], dict(env, NO_COLOR="1"), False),
        ]
        for what, flags, case_env, coloured in cases:
            with self.subTest(what):
                code, live = on_pty([CLI, "-q"] + SHORT + ["--mask", "0x41", "--export-json",
                                                          self.doc] + flags + [disk], 100, case_env)
                self.assertEqual(code, 0)
                self.assertEqual(b"\x1b[" in live, coloured, live)
                code, replayed = on_pty([CLI, "report", "--format", "text"] + flags + [self.doc],
                                        100, case_env)
                self.assertEqual(code, 0)
                self.assertSameBytes(replayed, live, "replay on a terminal")


class Golden(unittest.TestCase):
    """The saved documents against their recorded outputs (regen.py)."""

    def test_every_document_renders_its_golden_outputs(self):
        # Another time zone and working directory than regen.py's: an
        # output that read the machine or the clock would differ.
        env = dict(ENV, TZ="Pacific/Chatham", HOME="/nonexistent")
        documents = regen.documents()
        self.assertTrue(documents, DOCS)
        for name, path, formats in documents:
            # A result document's json replay is the document itself.
            wants = [(fmt, os.path.join(regen.GOLDEN, f"{name}.{fmt}")) for fmt in formats]
            if formats == regen.RESULT_FORMATS:
                wants.append(("json", path))
            for fmt, golden in wants:
                with self.subTest(document=name, format=fmt):
                    r = report(fmt, path, env=env, cwd=tempfile.gettempdir())
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with open(golden, "rb") as f:
                        want = f.read()
                    self.assertTrue(r.stdout == want,
                                    f"{name}.{fmt}: {first_difference(r.stdout, want)}"
                                    " (a meant change: run regen.py)")

    def test_refused(self):
        merged = os.path.join(DOCS, "merged.json")
        one = os.path.join(DOCS, "one-run.json")
        doc = os.path.join(tempfile.gettempdir(), "kestrum-replay-never-written.json")
        cases = [
            # what, arguments, text on stderr
            ("a merged document as text", ["report", "--format", "text", merged],
             "renders only as html"),
            ("a merged document as csv", ["report", "--format", "csv", merged],
             "renders only as html"),
            ("an unknown format", ["report", "--format", "report", one],
             "format 'report' is unknown"),
            # The document and the report never share a stream.
            ("--export-json to stdout", SHORT + ["--export-json", "-", "/"],
             "--export-json needs a file, not stdout"),
            ("--export-json and -o the same", SHORT + ["--export-json", doc, "-o", doc, "/"],
             "--export-json and --output name the same file"),
            ("--export-html to stdout", SHORT + ["--export-html", "-", "/"],
             "--export-html needs a file, not stdout"),
            ("--export-markdown and --export-json the same",
             SHORT + ["--export-json", doc, "--export-markdown", doc, "/"],
             "--export-markdown and --export-json name the same file"),
            ("--export-markdown without its file", SHORT + ["--export-markdown", "", "/"],
             "--export-markdown needs a value"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                r = run([CLI] + args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")
                self.assertFalse(os.path.exists(doc))


if __name__ == "__main__":
    unittest.main()
