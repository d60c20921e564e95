"""--print-fio against the machine it prints for: fio's own parser takes every
job, the 1 MiB jobs get the buffers kestrum's get, and a device that takes
direct I/O only in 16 KiB units gets the 4 KiB jobs kestrum runs there.

HostPages: the huge-page pool and the mode of transparent huge pages are
made what each case needs by bind mounts over their sysfs files, in a
private mount namespace (unshare(1)), so the system's pool is never
touched.

Sector16k: the 16 KiB-sector loop device of cli_partial_test; the printed
4 KiB job runs there with fio for one second, where a direct one would be
refused.

  KESTRUM_CLI=build/default/cli/kestrum python3 -m unittest print_fio_test
"""

import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

import cli_partial_test
from cli_partial_test import MOUNT_16K, can_make_loop_devices
from replay_test import can_mount

CLI = os.environ.get("KESTRUM_CLI", "kestrum")
MM = "/sys/kernel/mm"
POOL = MM + "/hugepages/hugepages-2048kB"
POOL_FILE = POOL + "/nr_hugepages"
THP = MM + "/transparent_hugepage/enabled"
THP_ON = "always [madvise] never"
THP_OFF = "always madvise [never]"

# Runs "$@" with each FILE=TEXT of $FAKES (one a line) bind-mounted over
# FILE, and an empty directory over each directory of $EMPTY.
FAKE_SYSFS = r'''
fakes=$(mktemp -d) || exit 97
i=0
printf '%s\n' "$FAKES" | while IFS= read -r entry; do
  [ -n "$entry" ] || continue
  i=$((i + 1))
  printf '%s\n' "${entry#*=}" > "$fakes/$i"
  mount --bind "$fakes/$i" "${entry%%=*}" || exit 97
done || exit 97
for d in $EMPTY; do
  mkdir -p "$fakes/empty" && mount --bind "$fakes/empty" "$d" || exit 97
done
"$@"
rc=$?
rm -rf "$fakes"
exit $rc
'''


def fio_lines(text):
    """Each printed fio command line as its words."""
    return [shlex.split(line) for line in text.splitlines() if line.startswith("fio ")]


def parse_only(test, text, form, cwd):
    """fio --parse-only on what was printed: each command line run by the
    shell as printed, or the job file."""
    with tempfile.TemporaryDirectory(prefix="kestrum-fio-") as tmp:
        if form == "commands":
            script = "set -e\n" + "".join(
                line + (" --parse-only" if line.startswith("fio ") else "") + "\n"
                for line in text.splitlines())
            r = subprocess.run(["bash", "-c", script], capture_output=True, text=True,
                               cwd=cwd, timeout=60)
        else:
            job = os.path.join(tmp, "job.fio")
            with open(job, "w") as f:
                f.write(text)
            r = subprocess.run(["fio", "--parse-only", job], capture_output=True, text=True,
                               cwd=cwd, timeout=60)
    test.assertEqual(r.returncode, 0, r.stderr)


@unittest.skipUnless(shutil.which("fio"), "fio is not installed")
@unittest.skipUnless(can_mount(), "needs root and unshare(1)")
@unittest.skipUnless(os.path.isdir(POOL) and os.path.exists(THP),
                     "the kernel has no 2 MiB huge-page pool or no transparent huge pages")
class HostPages(unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kestrum-print-fio-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def printed(self, form, args, fakes, empty=()):
        env = dict(os.environ, FAKES="\n".join(f"{k}={v}" for k, v in fakes.items()),
                   EMPTY=" ".join(empty))
        r = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", FAKE_SYSFS, "sh",
             CLI, "--print-fio" + ("" if form == "commands" else "=" + form), "-s", "64",
             "--engine", "threads"]
            + args + [self.work],
            capture_output=True, text=True, timeout=60, env=env)
        if r.returncode == 97:
            self.skipTest("cannot bind-mount over sysfs here")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_the_1m_jobs_get_the_buffers_kestrum_gets(self):
        pool = lambda total, free: {POOL_FILE: total, POOL + "/free_hugepages": free}
        # (case, sysfs as it stands, huge-page buffers for the 1 MiB jobs,
        #  words the notes must hold for the whole plan / for one test)
        cases = [
            ("the pool has room", {**pool(64, 64), THP: THP_ON}, True,
             ["The pool has 64 free now: nothing to set up."],
             ["The pool has 64 free now: nothing to set up."]),
            ("an empty pool", {**pool(0, 0), THP: THP_ON}, True,
             [f"echo 16 > {POOL_FILE}", f"echo 0 > {POOL_FILE}"],
             [f"echo 2 > {POOL_FILE}", f"echo 0 > {POOL_FILE}"]),
            ("a pool partly taken", {**pool(20, 10), THP: THP_ON}, True,
             ["The pool has 10 free of 20", f"echo 26 > {POOL_FILE}", f"echo 20 > {POOL_FILE}"],
             ["The pool has 10 free now: nothing to set up."]),
            ("transparent huge pages off", {**pool(64, 64), THP: THP_OFF}, False,
             ["Transparent huge pages are off here (never)"],
             ["Transparent huge pages are off here (never)"]),
        ]
        plans = [("the default plan", [], 8), ("one test", ["--tests", "seq1m-q1t1-read"], 1)]
        for case, fakes, huge, whole_plan, one_test in cases:
            for plan, args, jobs in plans:
                with self.subTest(case, plan=plan):
                    text = self.printed("commands", args, fakes)
                    self.check(text, jobs, huge, whole_plan if jobs == 8 else one_test)
                    parse_only(self, text, "commands", "/")
                    parse_only(self, self.printed("jobfile", args, fakes), "jobfile", "/")
        with self.subTest("a kernel without a pool of 2 MiB pages"):
            text = self.printed("commands", [], {THP: THP_ON}, empty=[MM + "/hugepages"])
            self.check(text, 8, False, ["fio cannot match here", "0.45 to 0.70 times"])
            parse_only(self, text, "commands", "/")

    def check(self, text, jobs, huge, notes):
        lines = fio_lines(text)
        self.assertEqual(len(lines), jobs, text)
        joined = " ".join(line.lstrip("# ") for line in text.splitlines())
        for note in notes:
            self.assertIn(note, joined)
        for line in lines:
            one_mib = "--bs=1m" in line
            self.assertIn("--iodepth=1", line)
            self.assertIn("--ioengine=psync", line)
            self.assertEqual("--iomem=mmaphuge" in line, huge and one_mib, line)
            self.assertEqual("--hugepage-size=2m" in line, huge and one_mib, line)


@unittest.skipUnless(shutil.which("fio"), "fio is not installed")
@unittest.skipUnless(can_make_loop_devices(),
                     "needs root, unshare, losetup, mkfs.ext4 and loop devices")
class Sector16k(unittest.TestCase):

    # The image and the mount point of cli_partial_test's fixture.
    setUp = cli_partial_test.Sector16k.setUp

    def test_the_4k_jobs_run_buffered_as_kestrum_does(self):
        # On the device: the printed command lines, then the RND4K Q1T1 Read
        # one run for real, after a line that separates the two.
        script = (CLI + ' --print-fio -s 64 -t 1 "$1" > "$1/jobs" && cat "$1/jobs" && '
                  'echo ---- && grep "^fio --name=rnd4k-q1t1-read " "$1/jobs" | '
                  'sed "s/$/ --output-format=terse --terse-version=3/" > "$1/run.sh" && '
                  'cd "$1" && bash run.sh && rm -f "$1/vokestrum.tmp" "$1/jobs" "$1/run.sh"')
        env = dict(os.environ, KESTRUM_MNT=self.mnt)
        r = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNT_16K, "sh",
             self.image, self.mnt, "sh", "-c", script, "sh"],
            capture_output=True, text=True, timeout=120, env=env)
        if r.returncode == 96:
            self.skipTest("a 4 KiB direct read works on this 16 KiB-sector device")
        if r.returncode in (97, 98):
            self.skipTest("cannot make a 16 KiB-sector loop device with ext4 here")
        self.assertEqual(r.returncode, 0, r.stderr)
        printed, ran = r.stdout.split("----\n")
        lines = fio_lines(printed)
        self.assertEqual(len(lines), 8)
        for line in lines:
            direct = [w for w in line if w.startswith("--direct=")]
            self.assertEqual(direct, ["--direct=0" if "--bs=4k" in line else "--direct=1"], line)
        joined = " ".join(line.lstrip("# ") for line in printed.splitlines())
        self.assertIn('kestrum runs this test buffered (its reason: "alignment"): the device '
                      'takes direct I/O only in units of 16384 bytes', joined)
        self.assertEqual(joined.count('(its reason: "alignment")'), 4)
        # fio's terse line: field 6 is the read kilobytes moved.
        fields = ran.strip().splitlines()[-1].split(";")
        self.assertGreater(int(fields[5]), 0, ran)


if __name__ == "__main__":
    unittest.main()
