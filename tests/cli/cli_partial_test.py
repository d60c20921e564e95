"""A run that cannot do every test the same way still shows every figure.

Sector16k: ext4 with 16 KiB blocks on a loop device with 16 KiB logical
sectors, mounted in a private mount namespace with unshare(1). Direct I/O
there takes only 16 KiB units: the 1 MiB tests run direct, the 4 KiB ones
buffered, marked "~" with the reason, and the run is complete.

OneTestFails: a pids cgroup of 20 tasks lets the 8 workers of SEQ1M Q8T1
start but not the 32 of RND4K Q32T1, which fails with EAGAIN: the figures
of the tests measured before it are shown, and the failed test is named.
"""

import csv
import io
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from pids_cgroup import in_pids_cgroup, pids_parent

CLI = os.environ.get("KESTRUM_CLI", "kestrum")
SHORT = ["-s", "64", "-t", "1"]
ROW = re.compile(r"^(SEQ1M|RND4K) Q\d+T1 (Read|Write) ")
ALIGNMENT = ("ran buffered: the device's direct-I/O alignment exceeds the block size: "
             "figures include the page cache")


def joined(text):
    """`text` with the lines that the report broke under a lead put back
    together."""
    return re.sub(r"\n {2,}(?=\S)", " ", text)


def table_rows(stdout):
    """The figure table's lines, one per test (the stacked layout of a
    report that goes to a pipe)."""
    table = stdout.split("\nThroughput over time")[0]
    return {m.group(0).strip(): line for line in table.splitlines()
            if (m := ROW.match(line)) is not None}


def label_of(row):
    """The test's label from a csv row: "SEQ1M Q8T1" and "read"."""
    return row["test"] + " " + row["op"].capitalize()


def can_make_loop_devices():
    if os.geteuid() != 0 or not all(shutil.which(t) for t in ("unshare", "mkfs.ext4",
                                                             "losetup")):
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True)
    return probe.returncode == 0 and os.path.exists("/dev/loop-control")


# Makes the loop device and the file system, mounts it, checks that a
# 4 KiB direct read is refused there (else the device is no fixture for
# this), and runs the command on it. The loop device detaches itself once
# the namespace's mount is gone.
MOUNT_16K = r'''
dev=$(losetup --sector-size 16384 -f --show "$1") || exit 97
if ! mkfs.ext4 -q -F -b 16384 "$dev" >/dev/null 2>&1 || ! mount -t ext4 "$dev" "$2"; then
  losetup -d "$dev"; exit 98
fi
losetup -d "$dev"
dd if=/dev/zero of="$2/probe" bs=16384 count=1 status=none
if dd if="$2/probe" of=/dev/null bs=4096 count=1 iflag=direct status=none 2>/dev/null; then
  exit 96
fi
rm -f "$2/probe"
shift 2
exec "$@" "$KESTRUM_MNT"
'''


@unittest.skipUnless(can_make_loop_devices(),
                     "needs root, unshare, losetup, mkfs.ext4 and loop devices")
class Sector16k(unittest.TestCase):

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="kestrum-cli-16k-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.image = os.path.join(self.top, "16k.img")
        self.mnt = os.path.join(self.top, "mnt")
        os.mkdir(self.mnt)
        with open(self.image, "wb") as f:
            f.truncate(192 << 20)

    def run_mounted(self, args):
        env = dict(os.environ, KESTRUM_MNT=self.mnt)
        r = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNT_16K, "sh",
             self.image, self.mnt, CLI] + args,
            capture_output=True, text=True, timeout=120, env=env)
        if r.returncode == 96:
            self.skipTest("a 4 KiB direct read works on this 16 KiB-sector device")
        if r.returncode in (97, 98):
            self.skipTest("cannot make a 16 KiB-sector loop device with ext4 here")
        return r

    def test_every_test_is_measured_and_the_4k_ones_marked_buffered(self):
        r = self.run_mounted(SHORT + ["--format", "csv"])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = {label_of(row): row for row in csv.DictReader(io.StringIO(r.stdout))}
        self.assertEqual(len(rows), 8, r.stdout)
        for label, row in rows.items():
            with self.subTest(label):
                self.assertGreater(float(row["mbps"]), 0.0, row)
                self.assertEqual(row["io"], "direct" if label.startswith("SEQ1M") else
                                 "buffered", row)

        r = self.run_mounted(SHORT)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = table_rows(r.stdout)
        self.assertEqual(len(rows), 8, r.stdout)
        for label, line in rows.items():
            with self.subTest(label):
                mbps = line[len(label):].split()[0]
                self.assertRegex(mbps, r"^[\d.]+\*?~$" if label.startswith("RND4K") else
                                 r"^[\d.]+$", line)
        self.assertIn("RND4K Q32T1, RND4K Q1T1 " + ALIGNMENT, joined(r.stdout))


@unittest.skipUnless(os.geteuid() == 0 and pids_parent() is not None,
                     "needs root and a pids cgroup")
class OneTestFails(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrum-cli-partial-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def in_pids_cgroup(self, limit, args):
        return in_pids_cgroup(limit, [CLI] + args, text=True)

    def test_the_measured_figures_are_shown_with_the_failed_test_named(self):
        # SEQ1M Q8T1 Read, SEQ1M Q1T1 Read, then RND4K Q32T1 Read, whose 32
        # worker threads (the threads engine) the cgroup's limit refuses.
        args = SHORT + ["--engine", "threads", "--mask", "0x15", self.dir]
        failed = ("run failed: I/O error during RND4K Q32T1 Read; cause: cannot create "
                  "threads (resource limit), errno EAGAIN")

        r = self.in_pids_cgroup(20, args)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("kestrum: " + failed + "\n", r.stderr)
        self.assertIn("Outcome    " + failed + "\n", r.stdout)
        rows = table_rows(r.stdout)
        self.assertEqual(list(rows), ["SEQ1M Q8T1 Read", "SEQ1M Q1T1 Read",
                                      "RND4K Q32T1 Read"], r.stdout)
        for label in ("SEQ1M Q8T1 Read", "SEQ1M Q1T1 Read"):
            figures = rows[label][len(label):].split()
            self.assertRegex(figures[0], r"^[\d.]+$", rows[label])
            self.assertGreater(float(figures[0]), 0.0, rows[label])
        self.assertEqual(rows["RND4K Q32T1 Read"].split()[3:],
                         ["failed", "-", "-", "-"], rows["RND4K Q32T1 Read"])

        r = self.in_pids_cgroup(20, ["--format", "csv"] + args)
        self.assertEqual(r.returncode, 1, r.stderr)
        measured = list(csv.DictReader(io.StringIO(r.stdout)))
        self.assertEqual([label_of(row) for row in measured],
                         ["SEQ1M Q8T1 Read", "SEQ1M Q1T1 Read"], r.stdout)
        for row in measured:
            self.assertGreater(float(row["mbps"]), 0.0, row)

        r = self.in_pids_cgroup(20, ["--format", "markdown"] + args)
        self.assertEqual(r.returncode, 1, r.stderr)
        for pair in ("SEQ1M Q8T1", "SEQ1M Q1T1"):
            self.assertRegex(r.stdout, r"\n\| " + pair + r" \| [\d.]+ \|")
        self.assertIn("*" + failed + "*", r.stdout)


if __name__ == "__main__":
    unittest.main()
