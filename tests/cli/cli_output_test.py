"""The report file (-o) and the run's exclusion, against hostile fixtures.

A second account (`other`, made with useradd when it is missing) plants
symlinks in a sticky world-writable directory, owns files whose mode the
report must not copy, and holds locks: on the run's directory (which must
not block a run) and on the test file (which must, naming the holder).
FIFOs, a socket and a loop device stand at FILE, where a report is never
written. Needs root for the other account; rows that need it skip without.
"""

import fcntl
import json
import os
import pwd
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

CLI = os.environ.get("KESTRUM_CLI", "kestrum")
SHM = "/dev/shm"
TEST_FILE = "vokestrum.tmp"
SHORT = ["-s", "64", "-t", "1", "--mask", "0x40", "-q"]
OTHER = "other"
SECRET = b"the secret stays\n"


def other_account():
    """The uid and gid of `other`, made if missing; None when that cannot be."""
    if os.geteuid() != 0:
        return None
    try:
        pw = pwd.getpwnam(OTHER)
    except KeyError:
        # Another suite may make it at the same moment: look again after.
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", OTHER],
                       capture_output=True)
        try:
            pw = pwd.getpwnam(OTHER)
        except KeyError:
            return None
    return pw.pw_uid, pw.pw_gid


def kestrum(args, umask=0o022, timeout=60, cwd=None):
    """Runs the command; a hang (a FIFO opened for writing) fails the test
    instead of the suite's time limit."""
    try:
        return subprocess.run([CLI] + args, capture_output=True, timeout=timeout, cwd=cwd,
                              stdin=subprocess.DEVNULL, preexec_fn=lambda: os.umask(umask))
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"kestrum {' '.join(args)} hung for {timeout} s") from e


def python_for_other():
    """A Python interpreter that `other` may run (this one may sit in a
    private home); None when there is none."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        r = subprocess.run(["runuser", "-u", OTHER, "--", candidate, "-c", "pass"],
                           capture_output=True)
        if r.returncode == 0:
            return candidate
    return None


def as_other(python, code, *args):
    """Starts Python as `other` running `code`; it prints a line once its
    fixture is in place and keeps it until its stdin closes."""
    return subprocess.Popen(["runuser", "-u", OTHER, "--", python, "-c", code] + list(args),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


# Takes an exclusive flock on argv[1] and holds it until stdin closes.
HOLD_FLOCK = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print(os.getpid(), flush=True)
sys.stdin.read()
"""


class OutputTest(unittest.TestCase):
    doc = None

    @classmethod
    def setUpClass(cls):
        cls.account = other_account()
        cls.base = os.path.realpath(tempfile.mkdtemp(prefix="kestrum-output-", dir=SHM))
        os.chmod(cls.base, 0o755)
        run_dir = os.path.join(cls.base, "run")
        os.mkdir(run_dir)
        r = kestrum(SHORT + ["--format", "json", run_dir])
        if r.returncode != 0:
            raise AssertionError(r.stderr.decode())
        cls.doc = os.path.join(cls.base, "doc.json")
        with open(cls.doc, "wb") as f:
            f.write(r.stdout)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.base)
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def need_other(self):
        if self.account is None:
            self.skipTest("needs root and useradd for a second account")
        return self.account

    def sticky_dir(self, owner=None):
        """A sticky world-writable directory like /tmp, owned by `owner`."""
        path = tempfile.mkdtemp(dir=self.dir)
        os.chmod(path, 0o1777)
        if owner is not None:
            os.chown(path, *owner)
        return path

    def secret(self):
        path = os.path.join(self.dir, "secret")
        with open(path, "wb") as f:
            f.write(SECRET)
        return path

    def assertSecretKept(self, path):
        with open(path, "rb") as f:
            self.assertEqual(f.read(), SECRET)

    def temporaries(self, directory):
        return [n for n in os.listdir(directory) if n.startswith(".")]

    def report(self, output, umask=0o022):
        return kestrum(["report", "-o", output, self.doc], umask=umask)

    def assertPage(self, path):
        with open(path, "rb") as f:
            self.assertTrue(f.read().lstrip().lower().startswith(b"<!doctype html"), path)


class Destinations(OutputTest):
    """What stands at FILE decides: refused (exit 2, one line, nothing
    written anywhere) or written, the kernel's own rule for links in sticky
    directories applied whatever fs.protected_symlinks says."""

    def loop_device(self):
        image = os.path.join(self.dir, "disk.img")
        with open(image, "wb") as f:
            f.write(SECRET * 65536)
        r = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("no loop device: " + r.stderr.strip())
        device = r.stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device], capture_output=True)
        return device, image

    def socket_at(self, path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        self.addCleanup(s.close)
        return path

    def test_refused(self):
        uid_gid = self.need_other()
        sticky = self.sticky_dir()
        secret = self.secret()
        device, image = self.loop_device()
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)

        def others_link(name, to):
            link = os.path.join(sticky, name)
            os.symlink(to, link)
            os.lchown(link, *uid_gid)
            return link

        def link(name, to):
            path = os.path.join(self.dir, name)
            os.symlink(to, path)
            return path

        cases = [
            # what, FILE, words of the refusal
            ("another user's symlink to a file, in a sticky directory",
             others_link("r.html", secret), "a symlink of user other"),
            ("another user's symlink to a block device, in a sticky directory",
             others_link("disk.html", device), "a symlink of user other"),
            ("another user's dangling symlink, in a sticky directory",
             others_link("new.html", os.path.join(self.dir, "created")), "a symlink of user other"),
            ("a chain whose last link is another user's, in a sticky directory",
             link("chain.html", others_link("end.html", secret)), "a symlink of user other"),
            ("a block device", device, "it is a block device"),
            ("a symlink to a block device", link("dev.html", device), "it is a block device"),
            ("a FIFO", fifo, "it is a FIFO"),
            ("a symlink to a FIFO", link("fifo.html", fifo), "it is a FIFO"),
            ("a socket", self.socket_at(os.path.join(self.dir, "sock")), "it is a socket"),
        ]
        for what, output, words in cases:
            with self.subTest(what):
                r = self.report(output)
                self.assertEqual(r.returncode, 2, r.stderr)
                err = r.stderr.decode()
                self.assertIn(words, err)
                self.assertEqual(len(err.rstrip("\n").split("\n")), 1, err)
                self.assertEqual(r.stdout, b"")
                self.assertSecretKept(secret)
                self.assertFalse(os.path.lexists(os.path.join(self.dir, "created")))
                self.assertEqual(self.temporaries(sticky) + self.temporaries(self.dir), [])
        with open(image, "rb") as f:
            self.assertEqual(f.read(len(SECRET) * 8), SECRET * 8)

    def test_written(self):
        uid_gid = self.need_other()
        mine = self.sticky_dir()
        theirs = self.sticky_dir(owner=uid_gid)
        target = os.path.join(self.dir, "target.html")

        def link_in(directory, name, to, owner=None):
            path = os.path.join(directory, name)
            os.symlink(to, path)
            if owner is not None:
                os.lchown(path, *owner)
            return path

        cases = [
            # what, FILE, the regular file that gets the page (None: none)
            ("a new name in a sticky directory", os.path.join(mine, "new.html"),
             os.path.join(mine, "new.html")),
            ("my own symlink in a sticky directory", link_in(mine, "mine.html", target), target),
            ("the directory owner's symlink in its sticky directory",
             link_in(theirs, "owner.html", target, uid_gid), target),
            ("my own dangling symlink", link_in(mine, "dangling.html",
                                                os.path.join(self.dir, "made.html")),
             os.path.join(self.dir, "made.html")),
            ("a character device", "/dev/null", None),
            ("a symlink to a character device", link_in(mine, "null.html", "/dev/null"), None),
        ]
        for what, output, written in cases:
            with self.subTest(what):
                if os.path.lexists(target):
                    os.unlink(target)
                with open(target, "w") as f:
                    f.write("previous\n")
                was_link = os.path.islink(output)
                r = self.report(output)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.path.islink(output), was_link)
                if written is not None:
                    self.assertPage(written)
                self.assertEqual(self.temporaries(mine) + self.temporaries(theirs), [])

    def test_dash_is_stdout(self):
        r = kestrum(["report", "-o", "-", self.doc], cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.lstrip().lower().startswith(b"<!doctype html"))
        self.assertEqual(os.listdir(self.dir), [])
        # A run's -o - too: the table on stdout, no file named "-".
        run_dir = os.path.join(self.dir, "run")
        os.mkdir(run_dir)
        r = kestrum(SHORT + ["--format", "csv", "-o", "-", run_dir], cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(b"test,"), r.stdout)
        self.assertEqual(os.listdir(self.dir), ["run"])

    def test_a_full_device_fails_every_writer(self):
        # Every command writes its output the one way: a write that fails
        # says so and fails the command, whether -o names the device or
        # stdout is it.
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        run_dir = os.path.join(self.dir, "run")
        os.mkdir(run_dir)
        full = "No space left on device"
        cases = [
            # what, arguments, stdout is /dev/full, exit status, stderr
            ("report -o", ["report", "-o", "/dev/full", self.doc], False, 2,
             f"kestrum report: cannot write the report: {full}\n"),
            # Short enough to sit in stdout's buffer until the exit.
            ("report to stdout", ["report", "--format", "csv", self.doc], True, 2,
             f"kestrum report: cannot write the report: {full}\n"),
            ("merge", ["merge", self.doc], True, 2,
             f"kestrum merge: cannot write the report: {full}\n"),
            ("compare", ["compare", self.doc, self.doc], True, 2,
             f"kestrum compare: cannot write the report: {full}\n"),
            ("a run's -o", SHORT + ["-o", "/dev/full", run_dir], False, 1,
             f"kestrum: cannot write the report: {full}\n"),
            ("a run's --export-json", SHORT + ["-o", "/dev/null", "--export-json", "/dev/full",
                                               run_dir], False, 1,
             f"kestrum: cannot write the result document: {full}\n"),
            ("--dry-run", ["--dry-run", run_dir], True, 1, ""),
        ]
        for what, args, to_stdout, status, stderr in cases:
            with self.subTest(what), open("/dev/full", "wb") as dev:
                r = subprocess.run([CLI] + args, stdout=dev if to_stdout else subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=60)
                # The run warns first that /dev/shm is memory.
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stderr.decode()[-len(stderr):] if stderr else "", stderr)
                self.assertEqual(r.stderr.decode().count("cannot write"), 1 if stderr else 0)
                self.assertEqual(os.listdir(run_dir), [])

    def test_a_fifo_is_refused_before_the_run(self):
        # The run's own -o: refused before a test file exists, never hung.
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        run_dir = os.path.join(self.dir, "run")
        os.mkdir(run_dir)
        for output in (fifo, os.path.join(self.dir, "to-fifo")):
            if output != fifo:
                os.symlink(fifo, output)
            with self.subTest(output):
                r = kestrum(SHORT + ["-o", output, run_dir], timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(b"it is a FIFO", r.stderr)
                self.assertEqual(os.listdir(run_dir), [])


class Modes(OutputTest):
    """The report replaces a file with a new one of the caller's: the old
    mode is kept only from a file the caller owns, never a set-id bit and
    never wider than 0666 minus the umask."""

    CASES = [
        # what, owner is other, old mode, umask, new mode
        ("another user's set-id file", True, 0o6777, 0o022, 0o644),
        ("another user's private file", True, 0o600, 0o022, 0o644),
        ("my set-id file", False, 0o6777, 0o022, 0o644),
        ("my file readable by the group", False, 0o640, 0o022, 0o640),
        ("my file under a stricter umask", False, 0o644, 0o077, 0o600),
    ]

    def test_mode_of_the_new_report(self):
        uid_gid = self.need_other()
        sticky = self.sticky_dir()
        for what, theirs, old_mode, umask, new_mode in self.CASES:
            with self.subTest(what):
                path = os.path.join(sticky, "r2.html")
                with open(path, "w") as f:
                    f.write("previous\n")
                if theirs:
                    os.chown(path, *uid_gid)
                os.chmod(path, old_mode)
                r = self.report(path, umask=umask)
                self.assertEqual(r.returncode, 0, r.stderr)
                st = os.lstat(path)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, new_mode),
                                 oct(st.st_mode))
                self.assertPage(path)
                os.unlink(path)


class LongNames(OutputTest):
    """A FILE name up to NAME_MAX (255 bytes) is written: the temporary
    beside it is named to fit."""

    def test_names_up_to_the_limit(self):
        for length in (247, 248, 250, 255):
            for char in ("a", "\u00e9"):  # one byte, two bytes
                name = (char * length).encode()[:length]
                name = name.decode("utf-8", "ignore").encode()
                name = name + b"x" * (length - len(name))
                with self.subTest(length=length, char=char):
                    path = os.path.join(os.fsencode(self.dir), name)
                    r = self.report(os.fsdecode(path))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertPage(path)
                    self.assertEqual(self.temporaries(self.dir), [])
                    os.unlink(path)


class Exclusion(OutputTest):
    """Only the library's lock on the test file keeps two runs apart: a lock
    on the directory blocks nothing, and a refused run says who holds the
    test file."""

    def hold(self, path):
        self.need_other()
        python = python_for_other()
        if python is None:
            self.skipTest("no Python that the other account may run")
        holder = as_other(python, HOLD_FLOCK, path)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait, 30)
        self.addCleanup(holder.stdin.close)
        line = holder.stdout.readline()
        if not line.strip().isdigit():
            self.fail(f"the lock on {path} was not taken")
        return int(line)

    def test_another_users_lock_on_the_directory_blocks_no_run(self):
        self.need_other()
        self.hold(self.dir)
        r = kestrum(SHORT + ["--format", "report", self.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["state"], 3)

    def test_a_held_test_file_names_its_holder(self):
        self.need_other()
        test_file = os.path.join(self.dir, TEST_FILE)
        with open(test_file, "wb") as f:
            f.write(b"\0" * 4096)
        pid = self.hold(test_file)
        r = kestrum(SHORT + [self.dir])
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 1, err)
        self.assertIn("test file in use by another run", err)
        self.assertIn(f"held by process {pid} of user {OTHER}", err)
        self.assertEqual(os.path.getsize(test_file), 4096)


if __name__ == "__main__":
    unittest.main()
