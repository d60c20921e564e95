"""--dry-run, and scripts/run.sh, which asks it whether the command line
names a directory before it supplies one of its own.

RunScript runs the real scripts/run.sh in a copy of the checkout's shape
(scripts/run.sh, a scripts/install-deps.sh and a cmake on PATH that do
nothing, build/run/cli/kestrum): that kestrum hands the script's --dry-run
to the built command and records the command line it is then run with.
"""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

CLI = os.environ.get("KESTRUM_CLI", "kestrum")
SOURCE = os.environ["KESTRUM_SOURCE_DIR"]
TEST_FILE = "vokestrum.tmp"
ALL_TESTS = ("seq1m-q8t1-read,seq1m-q8t1-write,seq1m-q1t1-read,seq1m-q1t1-write,"
             "rnd4k-q32t1-read,rnd4k-q32t1-write,rnd4k-q1t1-read,rnd4k-q1t1-write")


class Workspace(unittest.TestCase):
    def setUp(self):
        self.work = os.path.realpath(tempfile.mkdtemp(prefix="kestrum-run-", dir="/dev/shm"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)


def settings(stdout):
    """--dry-run's lines as a dict, in order."""
    return dict(line.split("=", 1) for line in stdout.splitlines())


class DryRun(Workspace):
    def test_settings_and_directory(self):
        d = os.path.join(self.work, "data")
        os.mkdir(d)
        out = os.path.join(self.work, "r.html")
        # 64 MiB: a tmpfs DIR must have the memory for the test file.
        common = {"size_mb": "64", "time_ms": "5000", "tests": ALL_TESTS, "runs": "1",
                  "profile": "default", "data": "unique", "pause_ms": "0",
                  "format": "text", "output": "-", "label": ""}
        cases = [
            # what, arguments, working directory, the lines it prints
            ("defaults, no DIR", ["-s", "64"], d,
             {"dir_given": "no", **common, "dir": d, "fs": "tmpfs"}),
            ("every setting", ["--label", "X", "-s", "64M", "-t", "1500ms",
                               "--tests", "rnd4k-q1t1", "-n", "3", "--format", "html",
                               "--data", "zeros", "--pause", "2s", "-o", out, d], "/",
             {"dir_given": "yes", "size_mb": "64", "time_ms": "1500",
              "tests": "rnd4k-q1t1-read,rnd4k-q1t1-write", "runs": "3",
              "profile": "default", "data": "zeros", "pause_ms": "2000", "format": "html",
              "output": out, "label": "X", "dir": d, "fs": "tmpfs"}),
            ("a relative DIR", ["-s", "64", "data"], self.work,
             {"dir_given": "yes", **common, "dir": d, "fs": "tmpfs"}),
            ("DIR after --", ["-s", "64", "--mask", "0x40", "--", "data"], self.work,
             {"dir_given": "yes", **common, "tests": "rnd4k-q1t1-read", "dir": d, "fs": "tmpfs"}),
            ("a profile and its tests", ["-s", "64", "--profile", "flash", "--tests",
                                         "seq128k-q32t1,rnd4k-q32t16-read", d], "/",
             {"dir_given": "yes", **common, "profile": "flash",
              "tests": "seq128k-q32t1-read,seq128k-q32t1-write,rnd4k-q32t16-read",
              "dir": d, "fs": "tmpfs"}),
            ("rows of one's own", ["-s", "64", "--test", "rnd4k-q1t1-mix70", "--test",
                                   "seq128k-q32t1-write", "--data", "seed", d], "/",
             {"dir_given": "yes", **common, "profile": "custom", "data": "seed",
              "tests": "rnd4k-q1t1-mix70,seq128k-q32t1-write", "dir": d, "fs": "tmpfs"}),
        ]
        for what, args, cwd, want in cases:
            with self.subTest(what):
                r = subprocess.run([CLI, "--dry-run"] + args, capture_output=True, text=True,
                                   cwd=cwd, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                self.assertEqual(list(settings(r.stdout).items()), list(want.items()))
                # Nothing is created: no test file, no report.
                self.assertEqual(os.listdir(d), [])
                self.assertFalse(os.path.exists(out))

    def test_refusals(self):
        missing = os.path.join(self.work, "missing")
        cases = [
            # what, arguments, what stdout holds, the reason on stderr
            ("no such DIR: the settings, no dir line", [missing],
             {"dir_given": "yes", "label": ""}, f"kestrum: {missing}: no such directory"),
            ("a bad setting: nothing", ["-s", "1", self.work], {},
             "size 1 MiB is out of range"),
            ("an unknown option: nothing", ["--no-such", self.work], {},
             "unknown option '--no-such'"),
        ]
        for what, args, want, reason in cases:
            with self.subTest(what):
                r = subprocess.run([CLI, "--dry-run"] + args, capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(reason, r.stderr)
                got = settings(r.stdout)
                self.assertNotIn("dir", got)
                for key, value in want.items():
                    self.assertEqual(got[key], value)
                self.assertEqual(bool(got), bool(want))
                if got:
                    self.assertEqual(r.stdout.splitlines()[0], "dir_given=yes")

    def test_help_names_it(self):
        r = subprocess.run([CLI, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertIn("--dry-run", r.stdout)


class RunScript(Workspace):
    # The kestrum of the copied checkout: the script's own --dry-run goes to
    # the built command; the command line it is then run with is recorded.
    RECORDER = """#!/usr/bin/env python3
import json, os, sys
if sys.argv[1:2] == ["--dry-run"] and not os.path.exists(os.environ["RUN_SH_ASKED"]):
    open(os.environ["RUN_SH_ASKED"], "w").close()
    os.execv(os.environ["KESTRUM_CLI"], [os.environ["KESTRUM_CLI"]] + sys.argv[1:])
with open(os.environ["RUN_SH_RECORD"], "w") as f:
    json.dump({"args": sys.argv[1:], "cwd": os.getcwd()}, f)
"""

    def checkout(self):
        root = os.path.join(self.work, "checkout")
        for d in ("scripts", "build/run/cli", "bin"):
            os.makedirs(os.path.join(root, d))
        shutil.copy(os.path.join(SOURCE, "scripts", "run.sh"), os.path.join(root, "scripts"))
        stubs = {"scripts/install-deps.sh": "#!/bin/sh\nexit 0\n",
                 "bin/cmake": "#!/bin/sh\nexit 0\n",
                 "build/run/cli/kestrum": self.RECORDER}
        for path, text in stubs.items():
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
            os.chmod(os.path.join(root, path), 0o755)
        return root

    def test_a_directory_only_when_none_is_given(self):
        root = self.checkout()
        fs = subprocess.run(["stat", "-f", "-c", "%T", "/var/tmp"], capture_output=True,
                            text=True).stdout.strip()
        default = root if fs in ("tmpfs", "ramfs") else "/var/tmp"
        cases = [
            # what, the script's arguments, whether the default is added
            ("nothing (the README's command)", [], True),
            ("--label and its value", ["--label", "X"], True),
            ("--label=X", ["--label=X", "-s", "64"], True),
            ("options with values", ["-q", "--format", "json", "-o", "r.json", "-t", "2",
                                     "--tests", "read", "-n", "2"], True),
            ("--print-fio", ["--print-fio"], True),
            ("an ending --", ["-s", "64", "--"], True),
            ("a DIR after --label's value", ["--label", "X", "/srv/data"], False),
            ("a DIR first", ["/srv/data", "-s", "4096"], False),
            ("a DIR after --", ["--", "-odd"], False),
            ("an unknown option", ["--no-such"], False),
            ("a bad value", ["-s", "1"], False),
            ("--help", ["--help"], False),
            ("a subcommand", ["merge", "a.json", "b.json"], False),
        ]
        for what, args, adds in cases:
            with self.subTest(what):
                record = os.path.join(self.work, "record.json")
                asked = os.path.join(self.work, "asked")
                for f in (record, asked):
                    if os.path.exists(f):
                        os.remove(f)
                env = dict(os.environ, KESTRUM_CLI=CLI, RUN_SH_RECORD=record, RUN_SH_ASKED=asked,
                           PATH=os.path.join(root, "bin") + ":" + os.environ["PATH"])
                r = subprocess.run(["bash", os.path.join(root, "scripts", "run.sh")] + args,
                                   capture_output=True, text=True, cwd="/", env=env, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(os.path.exists(asked), "run.sh did not ask --dry-run")
                with open(record) as f:
                    ran = json.load(f)
                self.assertEqual(ran["args"], args + [default] if adds else args)
                self.assertEqual(ran["cwd"], root)
                self.assertNotIn(TEST_FILE, os.listdir(root))


if __name__ == "__main__":
    unittest.main()
