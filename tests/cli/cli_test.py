"""The kestrum command tested end to end as a process.

Runs use a fresh directory in /dev/shm (tmpfs takes direct I/O) with the
smallest file and the shortest time the library accepts. Fixtures that need
their own file system (read-only, full, no free inode) are mounted inside a
private mount namespace with unshare(1), so nothing outlives the test.
"""

import csv
import ctypes
import fcntl
import io
import json
import os
import pty
import pwd
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest

from pids_cgroup import in_pids_cgroup

CLI = os.environ.get("KESTRUM_CLI", "kestrum")
SHM = "/dev/shm"
TEST_FILE = "vokestrum.tmp"
SHORT = ["-s", "64", "-t", "1"]
# The first line of a run and of --version: the release of kestrum, then the
# 1.0 interface's text that the library's version call keeps.
BANNER = "kestrum 1.2.0 (library 1.0.0)"


def shm_free_mib():
    st = os.statvfs(SHM)
    return st.f_bavail * st.f_frsize // (1 << 20)


def can_mount():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "true"],
        capture_output=True)
    return probe.returncode == 0


def kestrum(args, env=None, timeout=60):
    return subprocess.run([CLI] + args, capture_output=True, text=True,
                          timeout=timeout, env=env)


def kestrum_on_mount(fs_type, options, mount_dir, args):
    """Runs kestrum with a fresh `fs_type` mounted at `mount_dir`."""
    script = 'mount -t "$1" -o "$2" none "$3" && shift 3 && exec "$@"'
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
         "sh", fs_type, options, mount_dir, CLI] + args,
        capture_output=True, text=True, timeout=60)


TABLE_ROW = re.compile(r"^((?:SEQ1M|RND4K) Q\d+T\d+ (?:Mix\d+ )?(?:Read|Write)) +(\S+?)[*~]* +(\S+) +(\S+) +(\S+)(?: |$)")


def table_rows(text):
    """The figures of the text table in a file or pipe (a line per test):
    {"SEQ1M Q8T1 Read": [MB/s, IOPS, mean, p99], ...}, in table order."""
    rows = {}
    for line in text.splitlines():
        m = TABLE_ROW.match(line)
        if m and m.group(1) not in rows:  # the table comes before the lines over time
            rows[m.group(1)] = list(m.groups()[1:])
    return rows


class ShmDirTest(unittest.TestCase):
    """Each test gets its own empty directory in /dev/shm."""

    NEED_MIB = 128

    def setUp(self):
        if shm_free_mib() < self.NEED_MIB:
            self.skipTest(f"/dev/shm has less than {self.NEED_MIB} MiB free")
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kestrum-cli-", dir=SHM))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def assertNoTestFile(self, directory=None):
        directory = directory or self.dir
        self.assertFalse(os.path.lexists(os.path.join(directory, TEST_FILE)),
                         f"test file left in {directory}")


class ArgumentErrors(ShmDirTest):
    """Bad command lines: one line on stderr, exit 2, nothing started."""

    CASES = [
        # what, arguments before DIR, expected text on stderr
        ("size below minimum", ["-s", "63"], "size 63 MiB is out of range (64 to 1073741824 MiB)"),
        ("size above maximum", ["-s", "1073741825"], "size 1073741825 MiB is out of range"),
        ("size not a number", ["-s", "big"],
         "size 'big' is not a size: give MiB (1024), or a unit after the number "
         "(512M, 4GiB, 4GB, 1.5G)"),
        ("size in GB below minimum", ["-s", "64MB"],
         "size 64MB (61 MiB) is out of range (64 to 1073741824 MiB)"),
        ("size in KiB", ["-s", "64k"], "size '64k' is not a size"),
        ("size in GiB above maximum", ["-s", "1048577G"],
         "size 1048577G is out of range (64M to 1048576G)"),
        ("size in MiB below minimum", ["-s", "63M"], "size 63M is out of range (64M to 1073741824M)"),
        ("time not a duration", ["-t", "10x"],
         "time '10x' is not a duration: give seconds (10, 1.5, 10s) or milliseconds (1500ms)"),
        ("time in ms below minimum", ["-t", "500ms"],
         "time 500 ms per test is out of range (1000 to 60000 ms)"),
        ("time with s above maximum", ["-t", "61s"], "time 61 s per test is out of range (1 to 60 s)"),
        ("time below minimum", ["-t", "0.5"], "time 0.5 s per test is out of range (1 to 60 s)"),
        ("time above maximum", ["-t", "61"], "time 61 s per test is out of range"),
        ("unknown test", ["--tests", "seq1m-q8t1,seq2m"],
         "unknown test 'seq2m' (the tests are seq1m-q8t1, seq1m-q1t1, rnd4k-q32t1, "
         "rnd4k-q1t1, each alone for both or with -read or -write; or read, write, all)"),
        ("test list naming nothing", ["--tests", ","], "--tests names no test"),
        ("mask zero", ["--mask", "0"], "mask '0' is out of range"),
        ("mask above 255", ["--mask", "0x100"], "mask '0x100' is out of range"),
        # Leading zeros are decimal: read as octal, both would be accepted.
        ("mask with a leading zero", ["--mask", "0377"], "mask '0377' is out of range"),
        ("size with a leading zero", ["-s", "01073741825"],
         "size 01073741825 MiB is out of range"),
        ("runs with a leading zero", ["-n", "0144"], "runs 0144 is out of range"),
        ("tests and mask together", ["--tests", "read", "--mask", "1"], "exclude each other"),
        ("no runs", ["-n", "0"], "runs 0 is out of range"),
        ("unknown format", ["--format", "xml"], "format 'xml' is unknown"),
        ("unknown option", ["--bogus"], "unknown option '--bogus'"),
        ("second directory", [SHM], "one directory only: "),
    ]

    def test_rejected_with_exit_2(self):
        for what, args, message in self.CASES:
            with self.subTest(what):
                r = kestrum(args + [self.dir])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                self.assertEqual(r.stderr.count("--help"), 1, r.stderr)  # one hint
                self.assertTrue(r.stderr.startswith("kestrum: "), r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(os.listdir(self.dir), [])

    def test_help_and_version(self):
        full = ("Limits: --size 64 MiB up to the room the file system has", "--time 1 to 60 s",
                "--runs 1 to 100", "rnd4k-q32t1-write", "mask 0x80", "Examples:",
                "Exit codes:", " 3 kestrum\ncompare --fail-slower", " 128+N ")
        options = ("Usage: kestrum", "-V,--version", "-s,--size", "--tests", "--latency")
        cases = [
            # what, arguments, texts it shows, texts it leaves to --help
            ("the long help", ["--help"], options + full, ()),
            ("the short help", ["-h"], options + ("kestrum --help adds",), full),
        ]
        for what, args, shown, left in cases:
            with self.subTest(what):
                r = kestrum(args)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                for text in shown:
                    self.assertIn(text, r.stdout)
                for text in left:
                    self.assertNotIn(text, r.stdout)
                for line in r.stdout.splitlines():
                    self.assertLessEqual(len(line), 80, line)
        for flag in ("--version", "-V"):
            with self.subTest(flag):
                r = kestrum([flag])
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout.strip(), BANNER)


class PrecheckErrors(ShmDirTest):
    """Directories that cannot take a run are refused before it starts."""

    def test_unusable_directories(self):
        regular = os.path.join(self.dir, "file")
        with open(regular, "w") as f:
            f.write("x")
        deep = self.dir
        while len(deep) <= 960:
            deep = os.path.join(deep, "d" * 100)
        os.makedirs(deep)
        # Under 959 characters but over 959 bytes: the limit is in bytes.
        wide = os.path.join(self.dir, *["\u00e9" * 100] * 5)
        os.makedirs(wide)
        cases = [
            ("missing directory", [os.path.join(self.dir, "missing")],
             os.path.join(self.dir, "missing") + ": no such directory"),
            ("missing parent", [os.path.join(self.dir, "missing", "sub")], "no such directory"),
            ("proc", ["/proc"], "/proc: not a regular file system (proc)"),
            ("a directory inside proc", ["/proc/self/fd"],
             "/proc/self/fd: not a regular file system (proc)"),
            ("sysfs", ["/sys"], "/sys: not a regular file system (sysfs)"),
            ("not a directory", [regular], "is not a directory"),
            ("path over 959 bytes", [deep], "longer than 959 bytes"),
            ("path over 959 bytes in 2-byte characters", [wide], "longer than 959 bytes"),
            ("output file cannot be created",
             ["-o", os.path.join(self.dir, "missing", "out.json"), self.dir], "cannot write"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                r = kestrum(SHORT + args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertNoTestFile()
                self.assertNoTestFile(deep)

    def test_file_size_limit(self):
        # The fill would get SIGXFSZ at the limit and leave a partial file.
        cases = [
            # what, RLIMIT_FSIZE in bytes, exit code, text on stderr
            ("limit below the file", 16 << 20, 2,
             "the file size limit (ulimit -f) is 16.0 MiB, below the 64.0 MiB test file"),
            ("limit one byte short", (64 << 20) - 1, 2, "the file size limit (ulimit -f)"),
            ("limit at the file size", 64 << 20, 0, ""),
        ]
        if shutil.which("prlimit") is None:
            self.skipTest("needs prlimit")
        for what, limit, code, message in cases:
            with self.subTest(what):
                r = subprocess.run(["prlimit", f"--fsize={limit}", CLI] + SHORT +
                                   ["--mask", "0x40", "-q", "--format", "csv", self.dir],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNoTestFile()

    def test_test_file_name_taken_by_something_else(self):
        # A run would truncate what the name points to and delete the name.
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as f:
            f.write("keep me")
        path = os.path.join(self.dir, TEST_FILE)
        cases = [
            ("symlink", lambda: os.symlink(victim, path)),
            ("second hard link", lambda: os.link(victim, path)),
            ("directory", lambda: os.mkdir(path)),
        ]
        for what, make in cases:
            with self.subTest(what):
                make()
                r = kestrum(SHORT + [self.dir])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("is not a test file left by kestrum", r.stderr)
                self.assertTrue(os.path.lexists(path))
                with open(victim) as f:
                    self.assertEqual(f.read(), "keep me")
                if os.path.isdir(path) and not os.path.islink(path):
                    os.rmdir(path)
                else:
                    os.unlink(path)

    def test_leftover_test_file_is_reused_and_removed(self):
        with open(os.path.join(self.dir, TEST_FILE), "wb") as f:
            f.write(b"\0" * 4096)
        r = kestrum(SHORT + ["--mask", "0x40", "-q", "--format", "csv", self.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNoTestFile()

    def test_directory_in_use_by_another_kestrum(self):
        first = subprocess.Popen([CLI, "-s", "64", "-t", "60", "--mask", "0x40", self.dir],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            for line in first.stderr:
                if "test 1/1" in line:
                    break
            # Stopped inside its test, the first run holds the test file's
            # lock for as long as the second one takes, however loaded the
            # machine is.
            first.send_signal(signal.SIGSTOP)
            # The library's lock on the test file refuses the second run
            # and leaves the first one's file alone; the message names the
            # process that holds it.
            r = kestrum(SHORT + [self.dir])
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("test file in use by another run", r.stderr)
            self.assertIn(f"held by process {first.pid} of user "
                          f"{pwd.getpwuid(os.geteuid()).pw_name}", r.stderr)
        finally:
            # SIGINT is pending before the run goes on: it ends cancelled.
            first.send_signal(signal.SIGINT)
            first.send_signal(signal.SIGCONT)
            first.communicate(timeout=30)
        self.assertEqual(first.returncode, 130)
        self.assertNoTestFile()


@unittest.skipUnless(can_mount(), "needs root and unshare to mount test file systems")
class MountedFixtures(ShmDirTest):
    """File systems of their own: read-only, too small, out of inodes, ramfs."""

    CASES = [
        # what, type, mount options, exit code, text on stderr
        ("read-only mount", "tmpfs", "ro,size=128m", 2, "is on a read-only file system"),
        ("not enough space", "tmpfs", "size=8m", 2,
         "not enough free space in {dir}: the test file needs 64.0 MiB, 8.0 MiB is available"),
        ("no free inode", "tmpfs", "size=128m,nr_inodes=1", 1,
         "run failed: failed to create test file (disk full or access denied)"),
        ("ramfs: no size, no direct I/O", "ramfs", "mode=755", 0,
         "is on ramfs, which is memory"),
    ]

    def test_fixtures(self):
        mnt = os.path.join(self.dir, "mnt")
        os.mkdir(mnt)
        for what, fs_type, options, code, message in self.CASES:
            with self.subTest(what):
                # The seed's data: the library's report of kestrum_start.
                r = kestrum_on_mount(fs_type, options, mnt,
                                     SHORT + ["--mask", "0x40", "--data", "seed", "--format",
                                              "report", mnt])
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message.format(dir=mnt), r.stderr)
                if code == 0:
                    self.assertEqual(json.loads(r.stdout)["state"], 3)
                elif code == 1:
                    self.assertEqual(json.loads(r.stdout), {
                        "state": 5,
                        "error": "failed to create test file (disk full or access denied)"})
                else:
                    self.assertEqual(r.stdout, "")


@unittest.skipUnless(can_mount(), "needs root and unshare to mount test file systems")
class PseudoFileSystems(ShmDirTest):
    """Kernel interfaces mounted as directories are refused before a run."""

    TYPES = ["proc", "sysfs", "cgroup2", "devtmpfs", "debugfs", "securityfs", "tracefs"]

    def test_refused_with_exit_2(self):
        mnt = os.path.join(self.dir, "mnt")
        os.mkdir(mnt)
        for fs_type in self.TYPES:
            with self.subTest(fs_type):
                r = kestrum_on_mount(fs_type, "rw", mnt, SHORT + ["--mask", "0x40", mnt])
                if "mount:" in r.stderr:
                    self.skipTest(f"cannot mount {fs_type}: {r.stderr.strip()}")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(f"{mnt}: not a regular file system ({fs_type})", r.stderr)
                self.assertEqual(r.stdout, "")


def memory_cgroup_parent():
    """A writable memory cgroup hierarchy: (directory, limit file), v2 when
    its root offers the memory controller, else v1; None when neither."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split() for line in f]
    for fields in mounts:
        dash = fields.index("-")
        fs_type, options = fields[dash + 1], fields[dash + 3] if len(fields) > dash + 3 else ""
        point = fields[4]
        if fs_type == "cgroup2":
            try:
                with open(os.path.join(point, "cgroup.subtree_control")) as f:
                    if "memory" in f.read().split():
                        return point, "memory.max"
            except OSError:
                pass
    for fields in mounts:
        dash = fields.index("-")
        if fields[dash + 1] == "cgroup" and "memory" in fields[dash + 3].split(","):
            return fields[4], "memory.limit_in_bytes"
    return None


class MemoryFileSystems(ShmDirTest):
    """A test file on tmpfs or ramfs lives in RAM: it must fit in the memory
    left to this process, by MemAvailable and by its memory cgroup."""

    def test_memory_cgroup_limit(self):
        found = memory_cgroup_parent() if os.geteuid() == 0 else None
        if found is None:
            self.skipTest("needs root and a memory cgroup hierarchy")
        parent, limit_file = found
        group = tempfile.mkdtemp(prefix="kestrum-cli-", dir=parent)
        self.addCleanup(os.rmdir, group)
        try:
            with open(os.path.join(group, limit_file), "w") as f:
                f.write(str(256 << 20))  # room for the process, also under TSan
        except OSError as e:
            self.skipTest(f"cannot limit a memory cgroup: {e}")
        name = "/" + os.path.relpath(group, parent)
        cases = [
            # what, size in MiB, exit code, text on stderr
            ("file beyond the cgroup's room", "384", 2,
             f"the 384.0 MiB test file does not fit in memory: {self.dir} is on tmpfs and "),
            ("file within it", "64", 0, ""),
        ]
        for what, size, code, message in cases:
            with self.subTest(what):
                r = subprocess.run(
                    ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group, CLI,
                     "-s", size, "-t", "1", "--mask", "0x40", "-q", "--format", "csv", self.dir],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
                if code == 2:
                    self.assertIn(f"(the memory cgroup {name})", r.stderr)
                self.assertNoTestFile()

    @unittest.skipUnless(can_mount(), "needs root and unshare to mount test file systems")
    def test_file_beyond_mem_available(self):
        with open("/proc/meminfo") as f:
            avail_mib = int(next(l for l in f if l.startswith("MemAvailable:")).split()[1]) // 1024
        if avail_mib >= 32768:
            self.skipTest("MemAvailable is above the largest test file")
        mnt = os.path.join(self.dir, "mnt")
        os.mkdir(mnt)
        # A tmpfs that says it has room for far more than the machine has,
        # and for the test file whatever memory other processes hold now.
        size_mib = max(avail_mib, 32768) + 16384
        r = kestrum_on_mount("tmpfs", f"size={size_mib}m", mnt,
                             ["-s", "32768", "-t", "1", mnt])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(f"the 32768.0 MiB test file does not fit in memory: {mnt} is on tmpfs",
                      r.stderr)
        self.assertIn("is available (MemAvailable)", r.stderr)

    @unittest.skipUnless(can_mount(), "needs root and unshare to mount test file systems")
    def test_overlay_with_its_upper_layer_on_tmpfs(self):
        base = os.path.join(self.dir, "base")
        os.mkdir(base)
        script = (
            'mount -t tmpfs -o size=128m none "$1" && mkdir "$1/lower" "$1/upper" "$1/work" '
            '"$1/merged" && mount -t overlay overlay -o '
            '"lowerdir=$1/lower,upperdir=$1/upper,workdir=$1/work" "$1/merged" && '
            'dir="$1/merged" && shift && exec "$@" "$dir"')
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            script, "sh", base, CLI] + SHORT + ["--mask", "0x40", "--format",
                                                               "csv"],
                           capture_output=True, text=True, timeout=60)
        if "mount:" in r.stderr:
            self.skipTest(f"cannot mount an overlay: {r.stderr.strip()}")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("is on overlay (upper layer on tmpfs), which is memory", r.stderr)


class Runs(ShmDirTest):
    """Real short runs; each format shows what the library measured."""

    def test_report_is_the_library_report(self):
        # With the seed's data the session is kestrum_start's, its report 1.0's.
        r = kestrum(SHORT + ["--tests", "seq1m-q8t1-read", "--data", "seed", "--format", "report",
                             self.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        report = json.loads(r.stdout)
        self.assertEqual(r.stdout.count("\n"), 1)  # one line, as the library wrote it
        self.assertEqual((report["state"], report["version"], report["file_size_mb"],
                          report["duration_ms"], report["dir"]),
                         (3, "1.0.0", 64, 1000, self.dir))
        rows = {row["test"]: row for row in report["results"]}
        self.assertEqual(list(rows), ["SEQ1M Q8T1", "SEQ1M Q1T1", "RND4K Q32T1", "RND4K Q1T1"])
        self.assertEqual(rows["SEQ1M Q8T1"]["read_done"], 1)
        self.assertGreater(rows["SEQ1M Q8T1"]["read_mbps"], 0)
        self.assertEqual(sum(row["read_done"] + row["write_done"] for row in rows.values()), 1)
        # Plain progress lines on stderr when it is not a terminal.
        self.assertIn("is on tmpfs, which is memory", r.stderr)
        self.assertIn("kestrum: preparing the 64 MiB test file\n", r.stderr)
        self.assertIn("kestrum: test 1/1: SEQ1M Q8T1 Read\n", r.stderr)
        self.assertNotIn("\r", r.stderr)
        self.assertNoTestFile()

    def test_a_write_pass_alone_is_not_said_to_prepare_a_file(self):
        # The library creates the file empty for a pass, which writes it.
        r = kestrum(["-s", "64", "--profile", "sustained", "--yes", self.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("kestrum: creating the test file (the pass writes its 64 MiB)\n",
                      r.stderr)
        self.assertNotIn("preparing", r.stderr)
        self.assertNoTestFile()

    def test_csv_to_a_file_and_quiet(self):
        out = os.path.join(self.dir, "out.csv")
        r = kestrum(SHORT + ["--tests", "rnd4k-q1t1-write", "--format", "csv", "-q",
                             "-o", out, self.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")
        # Quiet leaves only the warning that the figures are memory's.
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        with open(out) as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 1)
        row = rows[0]
        self.assertEqual((row["test"], row["op"], row["runs"]), ("RND4K Q1T1", "write", "1"))
        self.assertGreater(float(row["iops"]), 0)
        self.assertEqual(row["iops"], row["iops_min"])
        self.assertEqual(row["iops"], row["iops_max"])
        # 4 KiB per transfer: MB/s and IOPS tell the same story.
        self.assertAlmostEqual(float(row["mbps"]), float(row["iops"]) * 4096 / 1e6,
                               delta=0.02 * float(row["mbps"]) + 0.01)
        self.assertNoTestFile()

    def test_rows_of_ones_own_before_the_directory(self):
        # Each --test takes one row: the word after it is the directory.
        cases = [
            (["--test", "rnd4k-q1t1-read"], ["RND4K Q1T1 Read"]),
            (["--test", "rnd4k-q1t1-mix70", "--test", "seq1m-q1t1-read"],
             ["RND4K Q1T1 Mix70 Read", "RND4K Q1T1 Mix70 Write", "SEQ1M Q1T1 Read"]),
        ]
        for options, labels in cases:
            with self.subTest(options):
                r = kestrum(SHORT + options + [self.dir])
                self.assertEqual(r.returncode, 0, r.stderr)
                rows = table_rows(r.stdout)
                self.assertEqual(sorted(rows), sorted(labels), r.stdout)
                # Each side of a mix has its own p99, from its own histogram.
                for label, figures in rows.items():
                    self.assertRegex(figures[3], r"^[\d.]+$", label)

    def test_text_table(self):
        r = kestrum(SHORT + ["--tests", "seq1m-q1t1-read", self.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], BANNER)
        self.assertEqual(lines[1], f"Directory  {self.dir}: tmpfs")
        self.assertEqual(lines[2],
                         "Settings   64 MiB test file, 1 s per test, 1 of 8 tests, unique test data, "
                         "1 run")
        rows = table_rows(r.stdout)
        self.assertEqual(list(rows), ["SEQ1M Q1T1 Read"], r.stdout)  # only the test run
        self.assertGreater(float(rows["SEQ1M Q1T1 Read"][0]), 0)  # MB/s
        self.assertNotIn("RND4K", r.stdout)
        self.assertNotIn("\x1b[", r.stdout)  # no colour into a pipe
        self.assertNoTestFile()

    def test_runs_report_every_run(self):
        r = kestrum(SHORT + ["--mask", "0x40", "-n", "2", "--format", "report", self.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        reports = [json.loads(line) for line in r.stdout.splitlines()]  # one a line
        self.assertEqual([rep["state"] for rep in reports], [3, 3])
        self.assertIn("kestrum: run 2/2: test 1/1: RND4K Q1T1 Read", r.stderr)
        r = kestrum(SHORT + ["--mask", "0x40", "-n", "2", "--format", "markdown", self.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        row = [line for line in r.stdout.splitlines() if line.startswith("| RND4K Q1T1")]
        self.assertEqual(len(row), 1, r.stdout)
        median, spread = row[0].split("|")[2].split(" (")  # "123.45 (120.00–130.00)"
        low, high = (float(v) for v in spread.rstrip(") ").split("\u2013"))
        self.assertLessEqual(low, float(median))
        self.assertLessEqual(float(median), high)
        self.assertNoTestFile()


def sanitized():
    """True when the command is built with a sanitizer, which needs address
    space and descriptors of its own."""
    with open(shutil.which(CLI) or CLI, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary


def smallest_loading_address_space():
    """The smallest address-space limit, in whole MiB, under which the
    command still loads and prints its version: the library's report
    buffers and the program's own mappings set it, not this test."""
    for mib in range(8, 257, 2):
        r = subprocess.run(["prlimit", f"--as={mib << 20}", CLI, "--version"],
                           capture_output=True, text=True, timeout=60)
        if r.returncode == 0:
            return mib
    return None


def over_time(text):
    """The lines under "Throughput over time": {test: (sparkline, verdict)}."""
    out = {}
    lines = text.splitlines()
    start = [i for i, l in enumerate(lines) if l.startswith("Throughput over time")]
    rest = lines[start[0] + 1:] if start else []
    k = 0
    while k < len(rest):
        m = re.match(r"^((?:SEQ1M|RND4K) Q\d+T1 (?:Read|Write)) +(\S+)(?: +(\S.*))?$", rest[k])
        if not m:
            break
        words = [m.group(3)] if m.group(3) else []
        # A verdict too long for the line stands indented on the lines after it.
        while k + 1 < len(rest) and rest[k + 1].startswith("  "):
            k += 1
            words.append(rest[k].strip())
        out[m.group(1)] = (m.group(2), " ".join(words))
        k += 1
    return out


def joined(text):
    """`text` with the lines that a report broke under a lead put back
    together, so that a sentence can be searched whole."""
    return re.sub(r"\n {2,}(?=\S)", " ", text)


class Figures(ShmDirTest):
    """What the detail report adds to the text: p99, percentiles, the
    throughput over time with its verdict, the I/O mode."""

    def setUp(self):
        super().setUp()
        r = kestrum(SHORT + ["--mask", "0x40", "-q", "--format", "csv", self.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        if list(csv.DictReader(io.StringIO(r.stdout)))[0]["io"] == "":
            self.skipTest("the library has no detail report")

    def test_p99_over_time_and_percentiles(self):
        r = kestrum(SHORT + ["--mask", "0x41", "--latency", self.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = table_rows(r.stdout)
        self.assertEqual(list(rows), ["SEQ1M Q8T1 Read", "RND4K Q1T1 Read"], r.stdout)
        lines = r.stdout.splitlines()
        for name, (mbps, iops, mean, p99) in rows.items():
            with self.subTest(name):
                self.assertGreater(float(p99), 0)
                # A line over time with a sparkline and, 1 s being too short
                # to judge, no verdict.
                spark, verdict = over_time(r.stdout)[name]
                self.assertRegex(spark, "^[\u2581-\u2588]+$")
                self.assertEqual(verdict, "")
                # The percentile table: seven figures that never decrease.
                pct = [l for l in lines if l.startswith(name) and len(l.split()) == 10]
                self.assertEqual(len(pct), 1, r.stdout)
                figures = [float(v) for v in pct[0].split()[3:]]
                units = [l for l in lines if l.startswith("per transfer")][0].split()[2:]
                us = [v * (1000 if u == "ms" else 1) for v, u in zip(figures, units)]
                self.assertEqual(us, sorted(us), pct[0])
        self.assertIn("Latency ", r.stdout)
        self.assertNoTestFile()

    def test_a_five_second_test_is_not_judged(self):
        # The default length is too short for a verdict: nothing in the
        # table can read "not steady" when nothing is wrong.
        r = kestrum(["-s", "64", "-t", "5", "--mask", "0x40", self.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        spark, verdict = over_time(r.stdout)["RND4K Q1T1 Read"]
        self.assertGreaterEqual(len(spark), 8)  # 20 intervals, averaged to what fits
        self.assertEqual(verdict, "")
        self.assertNotIn("steady", r.stdout)
        self.assertNoTestFile()

    @unittest.skipUnless(can_mount(), "needs root and unshare to mount ramfs")
    def test_buffered_on_ramfs(self):
        mnt = os.path.join(self.dir, "mnt")
        os.mkdir(mnt)
        r = kestrum_on_mount("ramfs", "mode=755", mnt, SHORT + ["--mask", "0x41", mnt])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [l for l in r.stdout.split("\nThroughput")[0].splitlines() if TABLE_ROW.match(l)]
        self.assertEqual(len(rows), 2, r.stdout)
        for line in rows:
            self.assertRegex(line.split()[3], "^[0-9.]+~$", line)  # MB/s marked as buffered
        self.assertIn("~ SEQ1M Q8T1 Read, RND4K Q1T1 Read ran buffered: direct I/O refused by "
                      "the file system: figures include the page cache", joined(r.stdout))
        r = kestrum_on_mount("ramfs", "mode=755", mnt,
                             SHORT + ["--mask", "0x41", "--format", "csv", mnt])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([row["io"] for row in csv.DictReader(io.StringIO(r.stdout))],
                         ["buffered", "buffered"])


class FailureCauses(ShmDirTest):
    """A failed run names its cause from the errno the library kept, after
    the library's own text."""

    def setUp(self):
        super().setUp()
        r = kestrum(SHORT + ["--mask", "0x40", "-q", "--format", "csv", self.dir])
        if list(csv.DictReader(io.StringIO(r.stdout)))[0]["io"] == "":
            self.skipTest("the library has no detail report")

    def in_pids_cgroup(self, limit, args):
        return in_pids_cgroup(limit, [CLI] + args, text=True)

    def test_fixtures(self):
        run = SHORT + ["-q", "--format", "csv"]
        cases = [
            # what, how to run, the cause printed
            # The sanitizers' runtimes need descriptors and address space of
            # their own: these two limits are for the plain build.
            ("descriptor limit (ulimit -n)",
             lambda: None if sanitized() else subprocess.run(
                 ["prlimit", "--nofile=4", CLI] + run + ["--mask", "0x01", self.dir],
                 capture_output=True, text=True, timeout=60),
             "failed to create test file (disk full or access denied); cause: too many open "
             "files, errno EMFILE"),
            ("thread limit (pids cgroup)",
             lambda: self.in_pids_cgroup(20, run + ["--engine", "threads", "--mask", "0x10",
                                                     self.dir]),
             "I/O error during RND4K Q32T1 Read; cause: cannot create threads (resource "
             "limit), errno EAGAIN"),
            # The threads' small stacks and the one buffer arena leave so
            # little to map that only a limit near the program's own size
            # stops the run: 4 MiB above what it needs to load, less than
            # the test's 8 MiB of buffers. The fill or the test may be the
            # step that fails.
            ("address-space limit (ulimit -v)",
             lambda: None if sanitized() else subprocess.run(
                 ["prlimit", f"--as={(smallest_loading_address_space() + 4) << 20}", CLI]
                 + run + ["--mask", "0x01", self.dir],
                 capture_output=True, text=True, timeout=60),
             re.compile(r"kestrum: run failed: (failed to create test file \(disk full or "
                        r"access denied\)|I/O error during SEQ1M Q8T1 Read); cause: out of "
                        r"memory, errno ENOMEM\n")),
            ("no free inode",
             lambda: kestrum_on_mount("tmpfs", "size=128m,nr_inodes=1", self.dir,
                                      run + ["--mask", "0x01", self.dir]) if can_mount() else None,
             "failed to create test file (disk full or access denied); cause: disk full, "
             "errno ENOSPC"),
        ]
        for what, start, cause in cases:
            with self.subTest(what):
                r = start()
                if r is None:
                    self.skipTest(f"{what}: fixture not available here")
                self.assertEqual(r.returncode, 1, r.stderr)
                if isinstance(cause, re.Pattern):
                    self.assertRegex(r.stderr, cause)
                else:
                    self.assertIn("kestrum: run failed: " + cause + "\n", r.stderr)
                self.assertNoTestFile()

    def test_a_file_that_shrank(self):
        proc = subprocess.Popen([CLI, "-s", "64", "-t", "3", "--mask", "0x01", self.dir],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for line in proc.stderr:
            if "test 1/1" in line:
                break
        time.sleep(0.5)
        os.truncate(os.path.join(self.dir, TEST_FILE), 8 << 20)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("run failed: I/O error during SEQ1M Q8T1 Read; cause: I/O error or a "
                      "transfer cut short, errno EIO", err)

    def test_scattered_transfer_buffers_are_noted(self):
        # Transparent huge pages disabled for the command alone (prctl
        # PR_SET_THP_DISABLE is inherited across exec): its 1 MiB test then
        # runs on ordinary pages, and the report says so under the table.
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_THP_DISABLE = 41

        def no_huge_pages():
            libc.prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0)

        note = ("transfer buffers not contiguous: sequential figures on some devices "
                "vary from run to run")
        args = [CLI] + SHORT + ["--tests", "seq1m-q1t1-read,rnd4k-q1t1-read", self.dir]
        r = subprocess.run(args, capture_output=True, text=True, timeout=60,
                           preexec_fn=no_huge_pages)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(" ".join(r.stdout.split()).count(note), 1, r.stdout)
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            thp = re.search(r"\[(\w+)\]", f.read()).group(1)
        if thp in ("always", "madvise"):
            r = kestrum(SHORT + ["--tests", "seq1m-q1t1-read", self.dir])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn("transfer buffers", r.stdout)
        # 4 KiB transfers never need the note.
        r = subprocess.run([CLI] + SHORT + ["--tests", "rnd4k-q1t1-read", self.dir],
                           capture_output=True, text=True, timeout=60,
                           preexec_fn=no_huge_pages)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("transfer buffers", r.stdout)
        self.assertNoTestFile()


class OutputFile(ShmDirTest):
    """-o never names the test file, and replaces a previous report only
    when the run succeeded."""

    def temporaries(self, directory):
        return [n for n in os.listdir(directory) if n.startswith(".") and ".json." in n]

    def test_the_test_file_is_refused_by_any_name(self):
        sub = os.path.join(self.dir, "sub")
        os.mkdir(sub)
        alias = os.path.join(self.dir, "alias")
        os.symlink(self.dir, alias)
        link = os.path.join(self.dir, "report-link")
        os.symlink(os.path.join(self.dir, TEST_FILE), link)   # dangling until the fill
        chain = os.path.join(self.dir, "chain")
        os.symlink("report-link", chain)
        cases = [
            # what, -o value, working directory
            ("the test file's path", os.path.join(self.dir, TEST_FILE), None),
            ("relative to the directory", TEST_FILE, self.dir),
            ("through ..", os.path.join(sub, "..", TEST_FILE), None),
            ("through a symlinked directory", os.path.join(alias, TEST_FILE), None),
            ("a symlink to it", link, None),
            ("a chain of symlinks to it", chain, None),
        ]
        for what, output, cwd in cases:
            with self.subTest(what):
                r = subprocess.run([CLI] + SHORT + ["--mask", "0x40", "-o", output, self.dir],
                                   capture_output=True, text=True, timeout=60, cwd=cwd)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("would overwrite the test file " +
                              os.path.join(self.dir, TEST_FILE), r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertNoTestFile()
                self.assertEqual(self.temporaries(self.dir), [])

    def test_a_hard_link_to_a_leftover_test_file_is_refused(self):
        # A leftover test file with a second name: either check refuses it.
        leftover = os.path.join(self.dir, TEST_FILE)
        with open(leftover, "w") as f:
            f.write("left")
        other = os.path.join(self.dir, "report.json")
        os.link(leftover, other)
        r = kestrum(SHORT + ["--mask", "0x40", "-o", other, self.dir])
        self.assertEqual(r.returncode, 2, r.stderr)
        with open(other) as f:
            self.assertEqual(f.read(), "left")

    def interrupted(self, args):
        proc = subprocess.Popen([CLI] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        for line in proc.stderr:
            if "test 1/1" in line:
                break
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def test_a_previous_report_survives_a_run_that_did_not_complete(self):
        out = os.path.join(self.dir, "out.json")
        mnt = os.path.join(self.dir, "mnt")
        os.mkdir(mnt)
        cases = [
            # what, how to run, exit code
            ("pre-check error", lambda: kestrum(["-s", "64", "-t", "1", "-o", out,
                                                 os.path.join(self.dir, "missing")]), 2),
            ("interrupted", lambda: self.interrupted(
                ["-s", "64", "-t", "5", "--mask", "0x01", "--format", "report", "-o", out,
                 self.dir]), 130),
        ]
        if can_mount():
            cases.append(("run failed", lambda: kestrum_on_mount(
                "tmpfs", "size=128m,nr_inodes=1", mnt,
                SHORT + ["--mask", "0x40", "--format", "report", "-o", out, mnt]), 1))
        for what, start, code in cases:
            with self.subTest(what):
                with open(out, "w") as f:
                    f.write("previous report\n")
                r = start()
                self.assertEqual(r.returncode, code, r.stderr)
                with open(out) as f:
                    self.assertEqual(f.read(), "previous report\n")
                self.assertEqual(self.temporaries(self.dir), [])
                self.assertNoTestFile()

    def test_a_done_run_replaces_the_report_keeping_its_mode_and_links(self):
        target = os.path.join(self.dir, "target.json")
        with open(target, "w") as f:
            f.write("previous report\n")
        os.chmod(target, 0o640)
        link = os.path.join(self.dir, "link.json")
        os.symlink("target.json", link)
        r = kestrum(SHORT + ["--mask", "0x40", "-q", "--format", "report", "-o", link, self.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.islink(link))
        with open(target) as f:
            self.assertEqual(json.loads(f.read())["state"], 3)
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o640)
        self.assertEqual(self.temporaries(self.dir), [])
        # A device is written in place, never replaced.
        r = kestrum(SHORT + ["--mask", "0x40", "-q", "-o", "/dev/null", self.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists("/dev/null") and not os.path.isfile("/dev/null"))


class LeftFiles(ShmDirTest):
    """After each run the CLI looks for the test file in the directory it
    opened at the start, and never says "removed" when it is not."""

    # Runs the command in a private mount namespace on a fresh tmpfs, does
    # `$4` to the mount once the test has begun, then sends SIGINT.
    SCRIPT = r"""
mount -t tmpfs -o size=128m none "$1" || exit 99
"$2" -s 64 -t 5 --mask 0x01 "$1" 2>"$3" >/dev/null &
pid=$!
i=0; until grep -q "test 1/1" "$3"; do sleep 0.05; i=$((i+1)); [ $i -gt 400 ] && break; done
sleep 0.3
eval "$4"
kill -INT $pid
wait $pid; rc=$?
[ -e "$1/vokestrum.tmp" ] && echo LEFT
exit $rc
"""

    @unittest.skipUnless(can_mount(), "needs root and unshare to mount test file systems")
    def test_a_file_that_cannot_be_removed_is_named(self):
        mnt = os.path.join(self.dir, "mnt")
        os.mkdir(mnt)
        err = os.path.join(self.dir, "err.txt")
        cases = [
            # what, done to the mount mid-test, file left, exit code
            ("read-only remount, then SIGINT", 'mount -o remount,ro "$1"', True, 1),
            ("nothing, then SIGINT", "true", False, 130),
        ]
        for what, action, left, code in cases:
            with self.subTest(what):
                r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh",
                                    "-c", self.SCRIPT, "sh", mnt, CLI, err, action],
                                   capture_output=True, text=True, timeout=60)
                with open(err) as f:
                    stderr = f.read()
                self.assertEqual(r.returncode, code, stderr)
                self.assertEqual("LEFT" in r.stdout, left, stderr)
                message = f"the test file {mnt}/{TEST_FILE} was not removed"
                self.assertEqual(message in stderr, left, stderr)
                self.assertEqual("the test file is removed" in stderr, not left, stderr)

    def test_a_renamed_directory_is_still_checked(self):
        run_dir = os.path.join(self.dir, "run")
        moved = os.path.join(self.dir, "moved")
        os.mkdir(run_dir)
        proc = subprocess.Popen([CLI, "-s", "64", "-t", "2", "--mask", "0x01", "--format",
                                 "csv", run_dir], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        seen = ""
        for line in proc.stderr:
            seen += line
            if "test 1/1" in line:
                break
        os.rename(run_dir, moved)
        out, err = proc.communicate(timeout=30)
        err = seen + err
        left = os.path.lexists(os.path.join(moved, TEST_FILE))
        # Whether the library finds its file in the moved directory or not,
        # the CLI must say what is true, with the path where it is now.
        if left:
            self.assertEqual(proc.returncode, 1, err)
            self.assertIn(f"the test file {moved}/{TEST_FILE} was not removed", err)
        else:
            self.assertEqual(proc.returncode, 0, err)
            self.assertNotIn("was not removed", err)
        self.assertNoTestFile(run_dir if os.path.exists(run_dir) else None)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give a file to another user")
    def test_another_users_file_at_the_test_path_is_not_called_ours(self):
        # The library refuses the file and leaves it alone; the CLI must not
        # then tell the user to remove "the test file" by hand.
        path = os.path.join(self.dir, TEST_FILE)
        with open(path, "w") as f:
            f.write("someone else's data\n")
        os.chown(path, 54321, 54321)
        r = subprocess.run([CLI, "-q", "-s", "64", "-t", "1", "--mask", "0x40", self.dir],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("a file that is not ours is at the test path", r.stderr)
        self.assertNotIn("was not removed", r.stderr)
        with open(path) as f:
            self.assertEqual(f.read(), "someone else's data\n")
        os.unlink(path)


class Descriptors(ShmDirTest):
    """Standard descriptors closed by the parent: the report file must not
    become fd 1 or 2 and take the banner and the progress lines."""

    CASES = [
        # what, shell redirections that close descriptors
        ("stdout and stderr closed", ">&- 2>&-"),
        ("all three closed", "<&- >&- 2>&-"),
        ("stderr closed", "2>&-"),
    ]

    def test_report_file_holds_only_the_report(self):
        for what, closing in self.CASES:
            with self.subTest(what):
                out = os.path.join(self.dir, "out.json")
                r = subprocess.run(
                    ["sh", "-c", f'exec "$@" {closing}', "sh", CLI] + SHORT +
                    ["--mask", "0x40", "--format", "report", "-o", out, self.dir],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out) as f:
                    text = f.read()
                self.assertEqual(json.loads(text)["state"], 3, text)
                self.assertEqual(text.count("\n"), 1, text)
                os.unlink(out)
                self.assertNoTestFile()


class Paused(ShmDirTest):
    """A run whose process was stopped mid-test says so under the table."""

    CASES = [
        # format, where the warning goes, its form there
        ("text", "stdout", "Warning    test RND4K Q1T1 Read was paused for {} s; its figures are low"),
        ("markdown", "stdout", "*Warning: test RND4K Q1T1 Read was paused for {} s; its figures are low.*"),
        ("csv", "stderr", "kestrum: warning: test RND4K Q1T1 Read was paused for {} s; its figures are low"),
    ]

    def test_sigstop_during_a_test(self):
        for fmt, stream, form in self.CASES:
            with self.subTest(fmt):
                proc = subprocess.Popen([CLI, "-s", "64", "-t", "3", "--mask", "0x40",
                                         "--format", fmt, self.dir], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
                seen = ""
                for line in proc.stderr:
                    seen += line
                    if "test 1/1" in line:
                        break
                time.sleep(0.3)
                proc.send_signal(signal.SIGSTOP)
                time.sleep(2.0)
                proc.send_signal(signal.SIGCONT)
                out, err = proc.communicate(timeout=30)
                err = seen + err
                self.assertEqual(proc.returncode, 0, err)
                text = out if stream == "stdout" else err
                pattern = re.escape(form).replace(re.escape("{}"), r"(\d+\.\d)")
                found = re.search(pattern, text)
                self.assertIsNotNone(found, text)
                self.assertGreaterEqual(float(found.group(1)), 1.8)
                self.assertLessEqual(float(found.group(1)), 3.0)
                self.assertNoTestFile()

    def test_an_undisturbed_run_has_no_warning(self):
        r = kestrum(SHORT + ["--mask", "0x40", self.dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("paused", r.stdout + r.stderr)


class Terminal(ShmDirTest):
    """On a terminal: one live line redrawn in place, colours unless refused."""

    def run_on_pty(self, env, directory=None, columns=None):
        controller, terminal = pty.openpty()
        if columns is not None:
            fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        proc = subprocess.Popen([CLI] + SHORT + ["--mask", "0x01", directory or self.dir],
                                stdin=terminal, stdout=terminal, stderr=terminal,
                                env=env, close_fds=True)
        os.close(terminal)
        output = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([controller], [], [], 0.5)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(controller, 65536)
            except OSError:  # the terminal closed with the process
                break
            if not chunk:
                break
            output += chunk
        proc.wait(timeout=30)
        os.close(controller)
        return proc.returncode, output.decode("utf-8", "replace")

    def test_live_line_and_colour(self):
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TERM="xterm")
        env.pop("NO_COLOR", None)
        code, out = self.run_on_pty(env)
        self.assertEqual(code, 0, out)
        self.assertGreaterEqual(out.count("\r"), 2, out)       # redrawn, not scrolled
        self.assertIn("\x1b[K", out)
        self.assertIn("SEQ1M Q8T1 Read", out)
        self.assertNotIn("kestrum: test 1/1", out)               # no plain lines
        self.assertIn("\u2588", out)                             # block bars
        self.assertIn("\x1b[36m", out)                           # coloured bars
        # The banner named the directory and settings; the report does not
        # say them again on the same terminal.
        self.assertEqual(out.count(BANNER), 1, out)
        self.assertIn("  directory    ", out)
        self.assertNotIn("Directory  ", out)
        self.assertNotIn("Settings   ", out)
        self.assertEqual(out.count("which is memory"), 1, out)
        self.assertNotIn("memory file system", out)
        self.assertNoTestFile()

        env["NO_COLOR"] = "1"
        code, out = self.run_on_pty(env)
        self.assertEqual(code, 0, out)
        self.assertIn("\r", out)
        self.assertNotIn("\x1b[36m", out)
        self.assertNotIn("\x1b[1m", out)
        self.assertNoTestFile()

    def test_sixty_columns_never_wrap(self):
        # A directory name longer than the terminal: the banner breaks it
        # into lines of its own, and the live line and the table fit too.
        env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TERM="xterm")
        deep = os.path.join(self.dir, "a-directory-whose-name-is-longer-than-sixty-columns-"
                            "of-a-narrow-terminal")
        os.mkdir(deep)
        code, out = self.run_on_pty(env, deep, columns=60)
        self.assertEqual(code, 0, out)
        plain = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", out)
        for line in re.split(r"[\r\n]", plain):
            self.assertLessEqual(len(line), 60, line)
        # Every part of the name is shown, each continuation under the first.
        shown = re.search(r"  directory    (.*?)\n  file system", plain, re.S).group(1)
        self.assertEqual(shown.replace("\r", "").replace("\n" + " " * 15, ""), deep)
        self.assertNoTestFile(deep)


def wait_until_taken(pid, sig, timeout=30):
    """Waits until signal `sig` sent to process `pid` is no longer pending
    for the process (a thread has taken it), or the process has ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/status") as f:
                pending = next(int(line.split()[1], 16) for line in f
                               if line.startswith("ShdPnd:"))
        except (OSError, StopIteration):
            return
        if not pending & (1 << (sig - 1)):
            return
        time.sleep(0.005)


class Signals(ShmDirTest):
    """A stopping signal cancels the run, frees it and prints what finished."""

    NEED_MIB = 1100  # a fill long enough to be caught half-way

    CASES = [
        # what, options, the stderr line to wait for, signals, exit code, where
        ("SIGINT during the fill", ["-s", "1024", "-t", "60", "--mask", "0x01"],
         "preparing", [signal.SIGINT], 130, "while preparing the test file"),
        ("SIGINT during a test", ["-s", "64", "-t", "60", "--mask", "0x01"],
         "test 1/1", [signal.SIGINT], 130, "during SEQ1M Q8T1 Read"),
        ("SIGINT twice during a test", ["-s", "64", "-t", "60", "--mask", "0x01"],
         "test 1/1", [signal.SIGINT, signal.SIGINT], 130, "during SEQ1M Q8T1 Read"),
        ("SIGTERM during a test", ["-s", "64", "-t", "60", "--mask", "0x01"],
         "test 1/1", [signal.SIGTERM], 143, "during SEQ1M Q8T1 Read"),
        ("SIGHUP during a test", ["-s", "64", "-t", "60", "--mask", "0x01"],
         "test 1/1", [signal.SIGHUP], 130, "during SEQ1M Q8T1 Read"),
    ] + [
        # Every other signal that would end the process: 128 + its number.
        (f"{name} during a test", ["-s", "64", "-t", "60", "--mask", "0x01"],
         "test 1/1", [sig], 128 + sig, "during SEQ1M Q8T1 Read", name)
        for sig, name in ((signal.SIGQUIT, "SIGQUIT"), (signal.SIGUSR1, "SIGUSR1"),
                          (signal.SIGUSR2, "SIGUSR2"), (signal.SIGALRM, "SIGALRM"),
                          (signal.SIGVTALRM, "SIGVTALRM"), (signal.SIGPROF, "SIGPROF"),
                          (signal.SIGXCPU, "SIGXCPU"), (signal.SIGXFSZ, "SIGXFSZ"),
                          (signal.SIGIO, "SIGPOLL"), (signal.SIGPWR, "SIGPWR"),
                          (signal.SIGRTMIN, "SIGRTMIN"), (signal.SIGRTMIN + 5, "SIGRTMIN+5"),
                          (signal.SIGRTMAX, f"SIGRTMIN+{signal.SIGRTMAX - signal.SIGRTMIN}"))
    ]

    def interrupt(self, options, wait_for, signals, settle=0.3):
        proc = subprocess.Popen([CLI] + options + [self.dir], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        seen = ""
        for line in proc.stderr:
            seen += line
            if wait_for in line:
                break
        if wait_for != "preparing":
            time.sleep(settle)  # well inside the test, not at its first transfer
        proc.send_signal(signals[0])
        # A later signal must find the first one handled. Standard signals do
        # not queue: one sent while the first is still pending merges with
        # it. So the next is sent once the kernel no longer holds the first
        # for the process, and again every 20 ms while the process still runs
        # (a sanitizer's runtime may take a signal and defer its handler).
        wait_until_taken(proc.pid, signals[0])
        for sig in signals[1:]:
            deadline = time.monotonic() + 30
            while proc.poll() is None and time.monotonic() < deadline:
                proc.send_signal(sig)
                time.sleep(0.02)
        out, err = proc.communicate(timeout=30)
        return proc.returncode, out, seen + err

    def test_cancel_frees_and_removes_the_file(self):
        for what, options, wait_for, signals, code, where, *shown in self.CASES:
            with self.subTest(what):
                started = time.monotonic()
                rc, out, err = self.interrupt(options + ["--data", "seed", "--format", "report"],
                                              wait_for, signals)
                self.assertEqual(rc, code, err)
                name = shown[0] if shown else signal.Signals(signals[0]).name
                self.assertIn(f"kestrum: cancelled by {name} {where}; 0 of 1 tests finished",
                              err)
                if len(signals) > 1:
                    self.assertIn("still stopping", err)
                report = json.loads(out)
                self.assertEqual(report["state"], 4)
                self.assertEqual(report["results"][0]["read_done"], 0)
                self.assertLess(time.monotonic() - started, 30.0)  # not the full 60 s test
                self.assertNoTestFile()

    def test_header_says_how_many_runs_each_figure_comes_from(self):
        rc, out, err = self.interrupt(["-s", "64", "-t", "1", "-n", "3", "--tests", "seq1m-q8t1"],
                                      "run 2/3: test 2/2", [signal.SIGINT])
        self.assertEqual(rc, 130, err)
        self.assertIn("in run 2 of 3; 1 of 2 tests finished in that run", err)
        self.assertIn("\nRuns       SEQ1M Q8T1 Read from 2 runs; SEQ1M Q8T1 Write from 1 run\n",
                      out)
        self.assertNoTestFile()

    def test_prints_the_tests_that_finished(self):
        rc, out, err = self.interrupt(["-s", "64", "-t", "1", "--tests", "seq1m-q8t1"],
                                      "test 2/2", [signal.SIGINT])
        self.assertEqual(rc, 130, err)
        self.assertIn("during SEQ1M Q8T1 Write; 1 of 2 tests finished", err)
        self.assertIn("Outcome    cancelled by SIGINT during SEQ1M Q8T1 Write", out)
        rows = table_rows(out)
        self.assertEqual(list(rows), ["SEQ1M Q8T1 Read", "SEQ1M Q8T1 Write"], out)
        self.assertGreater(float(rows["SEQ1M Q8T1 Read"][0]), 0)
        self.assertEqual(rows["SEQ1M Q8T1 Write"], ["-"] * 4)  # stopped
        self.assertNoTestFile()


if __name__ == "__main__":
    unittest.main()
