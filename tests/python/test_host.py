"""The binding over the host core (kestrum._host): the prechecks the command
line makes, the warnings and target of a run, and its result document.

Skipped where the compiled module is not built (kestrum.features says so).
The precheck cases whose fixtures are mounts (a read-only mount, a tiny
tmpfs, ramfs) run in a private mount namespace (unshare), so that every
mount goes with that process, and need root.
"""

import errno
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import kestrum

CLI = os.environ.get("KESTRUM_CLI")
SHM = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None

# (what, directory, size MiB, errno, exception class name, how the words
# begin); "{ro}", "{tiny}", "{tmpfs}" and "{ramfs}" are mounted by the
# fixture. errno 0: the directory passes, and the target is memory.
PRECHECKS = [
    ("missing directory", "/nonexistent", 64, errno.ENOENT,
     "DirectoryNotFoundError", "/nonexistent: no such directory"),
    ("a file", "/etc/passwd", 64, errno.ENOTDIR, "NotADirectoryPrecheckError",
     "/etc/passwd is not a directory"),
    ("procfs", "/proc", 64, errno.EOPNOTSUPP, "UnsupportedFileSystemError",
     "/proc: not a regular file system (proc)"),
    ("read-only mount", "{ro}", 64, errno.EROFS, "ReadOnlyDirectoryError",
     "{ro} is on a read-only file system"),
    ("too little room", "{tiny}", 64, errno.ENOSPC, "NoRoomError",
     "not enough free space in {tiny}: the test file needs 64"),
    ("tmpfs", "{tmpfs}", 64, 0, None, None),
    ("ramfs", "{ramfs}", 64, 0, None, None),
]

# Run in the private mount namespace: mounts the fixtures, then for each
# case the binding's precheck and the command line's (--dry-run), as JSON.
FIXTURE = r"""
import json, os, subprocess, sys, kestrum
root, cli, cases = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
def mount(name, fstype, options):
    path = os.path.join(root, name)
    os.mkdir(path)
    subprocess.run(["mount", "-t", fstype, "-o", options, name, path], check=True)
    return path
dirs = {"ro": mount("ro", "tmpfs", "size=16m"), "tiny": mount("tiny", "tmpfs", "size=1m"),
        "tmpfs": mount("tmpfs", "tmpfs", "size=128m"), "ramfs": mount("ramfs", "ramfs", "mode=755")}
subprocess.run(["mount", "-o", "remount,ro", dirs["ro"]], check=True)
out = []
for directory, size in cases:
    directory = directory.format(**dirs)
    got = {"dir": directory}
    try:
        got["target"] = kestrum.precheck(directory, size).__dict__
    except kestrum.PrecheckError as e:
        got.update(errno=e.errno, words=str(e), cls=type(e).__name__,
                   oserror=isinstance(e, OSError), filename=e.filename)
    r = subprocess.run([cli, "--dry-run", "-s", str(size), directory],
                       capture_output=True, text=True)
    got.update(cli_exit=r.returncode, cli_stderr=r.stderr)
    out.append(got)
print(json.dumps(out))
"""


def need_host(test):
    if not kestrum.features.host_core:
        test.skipTest("; ".join(kestrum.features.missing))


class PrecheckTest(unittest.TestCase):
    def setUp(self):
        need_host(self)
        if CLI is None:
            self.skipTest("KESTRUM_CLI names no command to compare with")
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("the mounts need root and unshare")
        self.root = tempfile.mkdtemp(prefix="kestrum-precheck-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def test_refusals_are_the_command_lines(self):
        cases = [(c[1], c[2]) for c in PRECHECKS]
        r = subprocess.run(["unshare", "--mount", "--propagation", "private",
                            sys.executable, "-c", FIXTURE, self.root, CLI, json.dumps(cases)],
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0 and "unshare failed" in r.stderr:
            self.skipTest("no private mount namespace here: " + r.stderr.strip())
        self.assertEqual(r.returncode, 0, r.stderr)
        for (what, _, _, err, cls, words), got in zip(PRECHECKS, json.loads(r.stdout)):
            with self.subTest(what):
                if err == 0:
                    self.assertEqual(got["cli_exit"], 0, got)
                    self.assertTrue(got["target"]["memory"], got)
                    self.assertEqual(got["target"]["dir"], got["dir"])
                    continue
                self.assertEqual((got.get("errno"), got.get("cls"), got.get("oserror")),
                                 (err, cls, True), got)
                self.assertTrue(got["words"].startswith(words.format(
                    ro=got["dir"], tiny=got["dir"])), got)
                self.assertEqual(got["filename"], got["dir"])
                # The command line refuses with the same words, exit 2.
                self.assertEqual((got["cli_exit"], got["cli_stderr"]),
                                 (2, "kestrum: " + got["words"] + "\n"))

    def test_builtin_oserror_classes(self):
        for directory, builtin in (("/nonexistent", FileNotFoundError),
                                   ("/etc/passwd", NotADirectoryError)):
            with self.subTest(directory), self.assertRaises(builtin):
                kestrum.precheck(directory, 64)


@unittest.skipIf(SHM is None, "no /dev/shm")
class HostRunTest(unittest.TestCase):
    def setUp(self):
        need_host(self)
        self.dir = tempfile.mkdtemp(prefix="kestrum-host-", dir=SHM)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_run_on_memory_gives_warnings_target_and_a_document(self):
        r = kestrum.run(self.dir, size_mib=64, tests="rnd4k-q1t1-read", seconds=1)
        self.assertEqual(os.listdir(self.dir), [])
        self.assertEqual(r.target.dir, os.path.realpath(self.dir))
        self.assertEqual((r.target.fs_type, r.target.memory), ("tmpfs", True))
        self.assertIn(r.target.dir + " is on tmpfs, which is memory: this measures RAM, "
                      "not storage", r.warnings)
        doc = r.document()
        self.assertEqual(doc["schema"], "kestrum-result/1")
        self.assertEqual((doc["target"]["dir"], doc["target"]["memory"]), (r.target.dir, True))
        self.assertEqual(doc["settings"]["tests"], ["rnd4k-q1t1-read"])
        self.assertEqual(len(doc["runs"]), 1)
        if CLI is None:
            return
        # The command line takes Python's document like its own.
        path = os.path.join(self.dir, "run.json")
        with open(path, "w") as f:
            f.write(r.document_json)
        for args in (["report", "--format", "text", path], ["compare", path, path]):
            with self.subTest(args[0]):
                out = subprocess.run([CLI, *args], capture_output=True, text=True)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn("RND4K Q1T1 Read", out.stdout)

    def test_runs_from_two_threads_at_once(self):
        # Each thread's steps release the GIL; the library's calls still
        # come one at a time (TSan sees any overlap).
        dirs = [tempfile.mkdtemp(dir=self.dir) for _ in range(2)]
        results, errors = [], []

        def one(d):
            try:
                results.append(kestrum.run(d, size_mib=64, tests="rnd4k-q1t1-read", seconds=1))
            except BaseException as e:  # reported below, in the test's thread
                errors.append(e)

        threads = [threading.Thread(target=one, args=(d,)) for d in dirs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(sorted(r.target.dir for r in results),
                         sorted(os.path.realpath(d) for d in dirs))
        self.assertEqual([os.listdir(d) for d in dirs], [[], []])

    def test_failure_after_the_prechecks_is_a_run_error(self):
        # Another holder of the test file's lock: the directory passes the
        # prechecks, and the library refuses the file.
        with open(os.path.join(self.dir, kestrum.TEST_FILE_NAME), "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            with self.assertRaises(kestrum.RunError) as cm:
                kestrum.run(self.dir, size_mib=64, tests="rnd4k-q1t1-read", seconds=1)
            # The holder's file is not the run's to remove.
            self.assertEqual(os.listdir(self.dir), [kestrum.TEST_FILE_NAME])
        self.assertEqual(cm.exception.error, "test file in use by another run")
        self.assertEqual(cm.exception.errno, "EBUSY")


class PlanRunTest(unittest.TestCase):
    """run(plan=...): profiles by name and typed rows, through the host
    core, each row reported with the directions it moved."""

    def setUp(self):
        need_host(self)
        self.dir = tempfile.mkdtemp(prefix="kestrum-plan-", dir=SHM)
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_profiles_and_rows_run_what_they_name(self):
        mix = kestrum.row("rnd4k-q1t1-mix70", seconds=1)
        cases = [
            # what, plan, the rows' labels, the directions each moved
            ("a profile by name", {"profile": "real-world", "data": "seed"},
             ["SEQ1M Q1T1 Read", "SEQ1M Q1T1 Write", "RND4K Q1T1 Read", "RND4K Q1T1 Write"],
             [(True, False), (False, True), (True, False), (False, True)]),
            ("typed rows: a mix and a block of its own",
             {"rows": mix + kestrum.row("seq128k-q2t1-write", seconds=1), "pause_s": 0.5},
             ["RND4K Q1T1 Mix70", "SEQ128K Q2T1 Write"], [(True, True), (False, True)]),
        ]
        for what, plan, labels, sides in cases:
            with self.subTest(what):
                r = kestrum.run(self.dir, size_mib=64, seconds=1, plan=plan)
                self.assertEqual(os.listdir(self.dir), [])
                self.assertEqual([x.label for x in r.rows], labels)
                self.assertTrue(all(x.done for x in r.rows))
                self.assertEqual([(x.read is not None, x.write is not None) for x in r.rows],
                                 sides)
                for x in r.rows:
                    for side in (x.read, x.write):
                        if side is not None:
                            self.assertGreater(side.mbps, 0)
                doc = r.document()
                self.assertEqual(doc["schema"], "kestrum-result/2")
                self.assertEqual(doc["settings"]["data"], plan.get("data", "unique"))
                self.assertEqual([row["test"] for row in doc["settings"]["rows"]], labels)

    def test_profiles_by_name(self):
        self.assertEqual(kestrum.profiles(),
                         ("default", "peak", "real-world", "flash", "mix", "sustained"))
        sustained = kestrum.profile("sustained")
        self.assertEqual([(r.random, r.read_pct, r.block_size, r.duration_ms) for r in sustained],
                         [(False, 0, 1 << 20, 0)])
        self.assertEqual(len(kestrum.profile("flash", seconds=2)), 8)
        with self.assertRaisesRegex(ValueError, "profile 'fast' is unknown"):
            kestrum.profile("fast")

    def test_refused_plans_say_why(self):
        cases = [
            ("seventeen rows", {"rows": [kestrum.Row(True, 100, 4096, 1, 1, 1000)] * 17},
             "17 tests are too many"),
            ("buffers beyond 1 GiB", {"rows": [kestrum.Row(False, 0, 64 << 20, 32, 1, 1000)]},
             "needs 2048 MiB of buffers"),
            ("unknown data", {"profile": "peak", "data": "random"}, "data 'random'"),
            ("a pause too long", {"profile": "peak", "pause_s": 601}, "pause_s 601"),
        ]
        for what, plan, words in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(kestrum.InvalidArgumentError, words):
                    kestrum.run(self.dir, size_mib=64, seconds=1, plan=plan)
                self.assertEqual(os.listdir(self.dir), [])
        with self.assertRaisesRegex(ValueError, "Q is 1 to 256"):
            kestrum.row("rnd4k-q0t1-read")


class FeaturesTest(unittest.TestCase):
    def test_features_say_what_is_missing(self):
        f = kestrum.features
        if os.environ.get("KESTRUM_HOST_BUILT"):
            # The build made the module: every test here must have it.
            self.assertTrue(f.host_core, f.missing)
        self.assertEqual({f.prechecks, f.warnings, f.document}, {f.host_core})
        self.assertEqual(f.missing == (), f.host_core)
        if not f.host_core:
            self.assertIn("kestrum._host", f.missing[0])
            with self.assertRaises(kestrum.HostCoreMissingError):
                kestrum.precheck("/", 64)


if __name__ == "__main__":
    unittest.main()
