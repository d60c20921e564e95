"""The example metrics timer and service: units that systemd accepts, and a
Debian package that installs them without enabling or starting them."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("KESTRUM_BUILD_DIR", "")
SOURCE = os.environ.get("KESTRUM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DEB_DIR = os.environ.get("KESTRUM_DEB_DIR", "")
UNITS = ("kestrum-metrics.service", "kestrum-metrics.timer")


class SystemdUnits(unittest.TestCase):
    def units(self):
        """The units as the build configured them, in a scratch directory,
        the service's command pointed at the built kestrum (verify checks
        that the command exists)."""
        built = os.path.join(BUILD, "install", "kestrum-metrics.service")
        cli = os.path.join(BUILD, "cli", "kestrum")
        if not (os.path.isfile(built) and os.access(cli, os.X_OK)):
            self.skipTest("the command is not built")
        d = tempfile.mkdtemp(prefix="kestrum-units-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        with open(built) as f:
            service = f.read()
        service, n = re.subn(r"^ExecStart=\S+/kestrum ", f"ExecStart={cli} ", service,
                             flags=re.M)
        self.assertEqual(n, 1, service)
        with open(os.path.join(d, UNITS[0]), "w") as f:
            f.write(service)
        shutil.copy(os.path.join(SOURCE, "install", "systemd", UNITS[1]), d)
        return d

    def test_units_verify(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        d = self.units()
        # Without --man=no, verify would look up man:kestrum(1) in the
        # system's manual, which need not hold this build's page.
        r = subprocess.run([analyze, "verify", "--man=no", *UNITS], cwd=d,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_service_writes_the_textfile_through_a_rename(self):
        # -o writes a temporary beside the file and renames it into place,
        # so the collector never reads half a file: the service must use it
        # with the configurable path, never a shell redirection.
        with open(os.path.join(self.units(), UNITS[0])) as f:
            service = f.read()
        exec_start = [l for l in service.splitlines() if l.startswith("ExecStart=")]
        self.assertEqual(len(exec_start), 1, service)
        self.assertIn(" --format openmetrics ", exec_start[0])
        self.assertIn(" -o ${KESTRUM_TEXTFILE} ", exec_start[0])
        self.assertNotIn(">", exec_start[0])
        self.assertIn("EnvironmentFile=-/etc/default/kestrum-metrics", service)

    def test_debian_package_installs_them_disabled(self):
        debs = glob.glob(os.path.join(DEB_DIR, "kestrum_*.deb")) if DEB_DIR else []
        if not debs:
            self.skipTest("no kestrum .deb built (install.DebianPackages builds it)")
        listing = subprocess.run(["dpkg-deb", "-c", debs[0]], capture_output=True, text=True,
                                 check=True).stdout
        for unit in UNITS:
            self.assertIn(f"./lib/systemd/system/{unit}\n", listing)
        d = tempfile.mkdtemp(prefix="kestrum-control-")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-e", debs[0], d], check=True)
        with open(os.path.join(d, "postinst")) as f:
            postinst = f.read()
        # debhelper's "don't enable" script enables only what the admin had
        # enabled before; its "enable" one enables on first install.
        self.assertIn("deb-systemd-helper debian-installed 'kestrum-metrics.timer'", postinst)
        self.assertNotIn("was-enabled defaults to true", postinst)
        self.assertNotIn("deb-systemd-invoke start", postinst)


if __name__ == "__main__":
    unittest.main()
