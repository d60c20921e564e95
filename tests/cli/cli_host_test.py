"""The kestrum command says under the table when the host limited the
figures: a process pinned to one CPU runs RND4K Q32T1's 32 workers there,
and the warning names the test, its workers and the CPUs; unpinned, there
is no such warning (unless the machine itself has fewer CPUs than workers,
which is not the affinity's doing). In a control group with a CPU quota,
the warning says that the quota throttled the test.
"""

import fcntl
import os
import re
import shutil
import subprocess
import tempfile
import unittest

CLI = os.environ.get("KESTRUM_CLI", "kestrum")
AFFINITY = ("RND4K Q32T1 Read ran its 32 workers on 1 CPU: "
            "the host's CPU affinity limits the figures")


def one_cpu():
    return {min(os.sched_getaffinity(0))}


class Affinity(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrum-cli-host-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def run_cli(self, fmt, cpus):
        def pin():
            if cpus is not None:
                os.sched_setaffinity(0, cpus)
        return subprocess.run([CLI, "-s", "64", "-t", "1", "--mask", "0x10", "--format", fmt,
                               self.dir], capture_output=True, text=True, timeout=60,
                              preexec_fn=pin)

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two CPUs to pin to one")
    def test_pinned_to_one_cpu(self):
        for fmt, stream, form in [("text", "stdout", "Warning    " + AFFINITY),
                                  ("markdown", "stdout", "*Warning: " + AFFINITY + ".*"),
                                  ("csv", "stderr", "kestrum: warning: " + AFFINITY)]:
            with self.subTest(fmt):
                r = self.run_cli(fmt, one_cpu())
                self.assertEqual(r.returncode, 0, r.stderr)
                text = r.stdout if stream == "stdout" else r.stderr
                # The table's notes are wrapped to the width: read them
                # with their line breaks and indents folded to one blank.
                flat = " ".join(text.split())
                self.assertEqual(flat.count(AFFINITY), 1, text)
                self.assertIn(" ".join(form.split()), flat)

    @unittest.skipIf(len(os.sched_getaffinity(0)) < os.cpu_count(),
                     "this process is already limited to some of the CPUs")
    def test_unpinned_has_no_affinity_warning(self):
        r = self.run_cli("text", None)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("CPU affinity", r.stdout + r.stderr)


CPU_HIERARCHY = "/sys/fs/cgroup/cpu"
QUOTA = re.compile(r"RND4K Q32T1 Read was throttled by a CPU quota in (\d+) of (\d+) "
                   r"periods \(effective CPUs 0\.10, [0-9.]+ s held back across CPUs\): "
                   r"the quota limits the figures")


@unittest.skipUnless(os.geteuid() == 0 and os.access(CPU_HIERARCHY + "/cpu.cfs_quota_us",
                                                     os.W_OK),
                     "needs root and a writable cpu hierarchy to make a group")
class CpuQuota(unittest.TestCase):
    """A run in a control group of 0.1 CPU: the workers are throttled in
    every quota period, and every format says so once."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrum-cli-host-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        # Machine-wide: other checkouts' suites make groups here too.
        lock = open("/run/lock/kestrum-cgroup.lock", "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        self.group = "%s/kestrum-test-%d" % (CPU_HIERARCHY, os.getpid())
        os.mkdir(self.group)
        self.addCleanup(os.rmdir, self.group)
        for name, value in (("cpu.cfs_period_us", "100000"), ("cpu.cfs_quota_us", "10000")):
            with open(os.path.join(self.group, name), "w") as f:
                f.write(value)

    def run_cli(self, fmt):
        procs = os.path.join(self.group, "cgroup.procs")

        def enter():
            with open(procs, "w") as f:
                f.write(str(os.getpid()))
        return subprocess.run([CLI, "-s", "64", "-t", "1", "--mask", "0x10", "--format", fmt,
                               self.dir], capture_output=True, text=True, timeout=100,
                              preexec_fn=enter)

    def test_a_throttled_test_is_named_once_in_each_format(self):
        for fmt, stream in [("text", "stdout"), ("csv", "stderr")]:
            with self.subTest(fmt):
                r = self.run_cli(fmt)
                self.assertEqual(r.returncode, 0, r.stderr)
                flat = " ".join((r.stdout if stream == "stdout" else r.stderr).split())
                found = QUOTA.findall(flat)
                self.assertEqual(len(found), 1, flat)
                throttled, periods = (int(n) for n in found[0])
                self.assertGreater(throttled, 0)
                self.assertLessEqual(throttled, periods)


if __name__ == "__main__":
    unittest.main()
