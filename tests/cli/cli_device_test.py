"""The kestrum command checks its figures against the block device's counters.

An ext4 image on a loop device, mounted in a private mount namespace with
unshare(1): with data=journal the kernel serves the "direct" reads from the
page cache and every read test must be called a cache's; mounted normally,
none. On tmpfs there is no device to ask, which the report says once.
"""

import os
import re
import shutil
import subprocess
import time
import tempfile
import unittest

CLI = os.environ.get("KESTRUM_CLI", "kestrum")
READS = ["SEQ1M Q8T1 Read", "SEQ1M Q1T1 Read", "RND4K Q32T1 Read", "RND4K Q1T1 Read"]
CACHE = "; the figures come from a cache, not from the device"
UNKNOWN = "no block device behind tmpfs: whether the figures come from a cache is unknown"


def can_mount_loop():
    if os.geteuid() != 0 or not all(shutil.which(t) for t in ("unshare", "mkfs.ext4")):
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True)
    return probe.returncode == 0 and os.path.exists("/dev/loop-control")


def joined(text):
    """`text` with the lines that the report broke under a lead ("Warning
    ", "Note       ") put back together."""
    return re.sub(r"\n {2,}(?=\S)", " ", text)


def kestrum(args):
    return subprocess.run([CLI] + args, capture_output=True, text=True, timeout=60)


@unittest.skipUnless(can_mount_loop(), "needs root, unshare, mkfs.ext4 and loop devices")
class LoopExt4(unittest.TestCase):
    """One image, mounted with data=journal and without."""

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="kestrum-cli-dev-", dir="/tmp")
        cls.image = os.path.join(cls.top, "ext4.img")
        cls.mnt = os.path.join(cls.top, "mnt")
        os.mkdir(cls.mnt)
        with open(cls.image, "wb") as f:
            f.truncate(160 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", cls.image], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def run_mounted(self, options, args):
        # The mount of the subtest before ends with its namespace, and the
        # kernel lets go of it (and its loop device) only later: until then a
        # new mount of the image would share the old one's superblock and
        # options. Wait until no loop device holds the image.
        deadline = time.monotonic() + 60
        while subprocess.run(["losetup", "-j", self.image], capture_output=True,
                             text=True).stdout.strip():
            self.assertLess(time.monotonic(), deadline, "the image stays attached")
            time.sleep(0.05)
        script = 'mount -o "$1" "$2" "$3" && shift 3 && exec "$@"'
        return subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
             options, self.image, self.mnt, CLI] + args + [self.mnt],
            capture_output=True, text=True, timeout=90)

    def test_cache_and_device(self):
        for what, options, cached in [("data=journal", "loop,data=journal", True),
                                      ("normal mount", "loop", False)]:
            with self.subTest(what):
                r = self.run_mounted(options, ["-s", "64", "-t", "1", "--tests", "read"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(" on /dev/loop", r.stdout)
                warned = [w for w in joined(r.stdout).splitlines() if w.endswith(CACHE)]
                table = r.stdout.split("\nThroughput over time")[0]  # a line per test
                rows = [line for line in table.splitlines() if line[:5] in ("SEQ1M", "RND4K")]
                self.assertEqual(len(rows), 4, r.stdout)
                self.assertNotIn("whether the figures come from a cache", r.stdout)
                if cached:
                    self.assertEqual([w.split(":")[0] for w in warned],
                                     ["Warning    " + label for label in READS], r.stdout)
                    for w in warned:
                        self.assertRegex(w, r": the device read (none|less than 0\.1%|"
                                            r"\d+\.\d%) of the data;")
                    for row in rows:  # the MB/s carries the mark (and "~" if buffered)
                        self.assertRegex(row.split()[3], r"^[\d.]+\*~?$", row)
                    self.assertIn("\n* = served from a cache", r.stdout)
                else:
                    self.assertEqual(warned, [], r.stdout)
                    self.assertNotIn("*", r.stdout)


class NoDevice(unittest.TestCase):
    """tmpfs: the check cannot be made, and the report says so once."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrum-cli-dev-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_unknown_is_stated_once(self):
        short = ["-s", "64", "-t", "1", "--mask", "0x40"]
        for fmt, stream, form, quiet in [
                ("text", "stdout", "Note       " + UNKNOWN, False),
                ("markdown", "stdout", "*Note: " + UNKNOWN + ".*", False),
                ("csv", "stderr", "kestrum: note: " + UNKNOWN, False),
                ("csv", "stderr", None, True)]:
            with self.subTest(fmt=fmt, quiet=quiet):
                r = kestrum(short + ["-n", "2", "--format", fmt] + (["-q"] if quiet else [])
                            + [self.dir])
                self.assertEqual(r.returncode, 0, r.stderr)
                text = joined(r.stdout if stream == "stdout" else r.stderr)
                self.assertNotIn(CACHE, r.stdout + r.stderr)
                if form is None:
                    self.assertNotIn(UNKNOWN, r.stdout + r.stderr)
                else:
                    self.assertEqual(text.count(UNKNOWN), 1, text)
                    self.assertIn(form, text)


if __name__ == "__main__":
    unittest.main()
