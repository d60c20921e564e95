"""The engine a run names before it starts, and the one it ran on.

kernel.io_uring_disabled = 1 refuses rings to a process without
CAP_SYS_ADMIN: the command, started without it (setpriv), is refused,
while the machine's other processes (root) keep theirs. The switch is the
machine's: the test runs under its lock (CMakeLists.txt) and puts the
value back.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

CLI = os.environ.get("KESTRUM_CLI", "kestrum")
SWITCH = "/proc/sys/kernel/io_uring_disabled"
SHORT = ["-s", "64", "-t", "1", "--mask", "0x10"]  # RND4K Q32T1 Read
FALLBACK = "ran on the threads engine (io_uring refused: EPERM)"


def joined(text):
    return " ".join(text.split())


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(SWITCH) and shutil.which("setpriv"),
                     "needs root, setpriv and kernel.io_uring_disabled")
class KernelSwitch(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrum-engine-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        with open(SWITCH) as f:
            before = f.read().strip()
        self.addCleanup(self.set_switch, before)

    @staticmethod
    def set_switch(value):
        with open(SWITCH, "w") as f:
            f.write(value)

    def test_the_banner_and_the_warning_name_the_engine(self):
        cases = [
            # what, switch, options, the banner's engine, the fallback warned
            ("rings allowed", "0", [], "io_uring", False),
            ("rings refused", "1", [], "threads (io_uring refused: EPERM)", True),
            ("io_uring asked for, refused", "1", ["--engine", "io_uring"],
             "threads (io_uring refused: EPERM)", True),
            ("threads asked for", "1", ["--engine", "threads"], "threads", False),
        ]
        for what, switch, options, engine, warned in cases:
            with self.subTest(what):
                self.set_switch(switch)
                r = subprocess.run(["setpriv", "--bounding-set", "-sys_admin", CLI] + SHORT +
                                   options + [self.dir],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("\n  engine       " + engine + "\n", r.stderr)
                self.assertEqual(FALLBACK in joined(r.stdout), warned, r.stdout)


if __name__ == "__main__":
    unittest.main()
