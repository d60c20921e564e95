"""The binding as `pip install --no-build-isolation ./python` installs it:
its type hints as a user's type checker reads them (tests/install checks
the installed package's metadata).

The package is installed from a copy of python/ (pip builds in the source
tree) into a scratch directory that stands in for site-packages on
PYTHONPATH, which mypy treats as installed packages: without py.typed it
skips the binding's hints and a script that misuses them passes.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "python")


def has_module(name):
    return subprocess.run([sys.executable, "-c", "import " + name],
                          capture_output=True).returncode == 0


# What a user's script does, and what `mypy --strict` must say about it:
# None for nothing, else the one error it must report.
SCRIPTS = [
    ("a correct script", """
        import kestrum

        def show(p: kestrum.Progress) -> None:
            print("%.1f %% %s" % (p["percent"], p["current_test"]))

        r = kestrum.run("/var/tmp", size_mib=64, seconds=1,
                        tests=kestrum.Tests.parse("rnd4k-q1t1"),
                        on_progress=show)
        for t in r.results:
            if t.write is not None:
                print(t.name, t.write.mbps + t.write.iops)
        """, None),
    ("figures of an unselected side", """
        import kestrum

        r = kestrum.run("/var/tmp")
        print(r.results[0].write.mbps)
        """, 'Item "None" of "Optional[Figures]" has no attribute "mbps"'),
    ("a key the progress report lacks", """
        import kestrum

        def show(p: kestrum.Progress) -> None:
            print(p["live_mbs"])

        kestrum.run("/var/tmp", on_progress=show)
        """, 'TypedDict "Progress" has no key "live_mbs"'),
    ("a progress figure taken for text", """
        import kestrum

        kestrum.run("/var/tmp", on_progress=lambda p: p["percent"].upper())
        """, '"float" has no attribute "upper"'),
]


class InstalledPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not has_module("pip"):
            raise unittest.SkipTest("pip is not installed (python3-pip)")
        cls.work = tempfile.mkdtemp(prefix="kestrum-installed-")
        src = os.path.join(cls.work, "src")
        shutil.copytree(SOURCE, src, ignore=shutil.ignore_patterns(
            "build", "*.egg-info", "__pycache__", "*.so"))
        cls.site = os.path.join(cls.work, "site")
        r = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index",
                            "--no-build-isolation", "--no-deps", "--no-compile",
                            "--disable-pip-version-check", "--target", cls.site, src],
                           capture_output=True, text=True,
                           env=dict(os.environ, PIP_ROOT_USER_ACTION="ignore"))
        if r.returncode != 0:
            shutil.rmtree(cls.work)
            raise AssertionError("pip install failed:\n" + r.stdout + r.stderr)
        cls.env = dict(os.environ, PYTHONPATH=cls.site, PYTHONDONTWRITEBYTECODE="1")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_user_scripts_under_mypy_strict(self):
        if not has_module("mypy"):
            self.skipTest("mypy is not installed (python3-mypy)")
        scripts = os.path.join(self.work, "scripts")
        os.makedirs(scripts, exist_ok=True)
        names = []
        for i, (_, code, _) in enumerate(SCRIPTS):
            names.append("user_%d.py" % i)
            with open(os.path.join(scripts, names[-1]), "w") as f:
                f.write(textwrap.dedent(code).lstrip())
        # One run over every script; its cache is this test's own.
        r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                            "--cache-dir", os.path.join(self.work, "mypy_cache"), *names],
                           cwd=scripts, env=self.env, capture_output=True, text=True)
        self.assertIn(r.returncode, (0, 1), r.stdout + r.stderr)
        errors = {}
        for line in r.stdout.splitlines():
            m = re.match(r"(user_\d+\.py):\d+: error: (.*)", line)
            if m:
                errors.setdefault(m.group(1), []).append(m.group(2))
        for name, (what, _, want) in zip(names, SCRIPTS):
            with self.subTest(what):
                got = errors.get(name, [])
                if want is None:
                    self.assertEqual(got, [])
                else:
                    self.assertEqual(len(got), 1, got)
                    self.assertIn(want, got[0])


if __name__ == "__main__":
    unittest.main()
