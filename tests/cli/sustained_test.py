"""The sustained write on a device of known behaviour.

ThrottledDevice: a loop device whose writes a control group holds to
40 MB/s until the device has written 128 MiB of the pass, when the watcher
lowers the limit to 10 MB/s. The cliff found in the pass's series lies
within one sampling interval of those bytes and its levels within 3% of
the two limits; with one limit all the way there is no cliff, and the
command's document, text, markdown and page all say so.

Consent: on a tmpfs of 1100 MiB mounted in a mount namespace of its own, a
file of more than 90% of the free space is asked about on a terminal and
refused without one unless --yes; without -s the file is the free space
less its margin.
"""

import json
import os
import pty
import shutil
import subprocess
import tempfile
import unittest

import throttled_loop

try:
    import jsonschema
except ImportError:  # Debian's python3-jsonschema; the other checks still run
    jsonschema = None

CLI = os.environ.get("KESTRUM_CLI", "kestrum")
# The library's sequential pass and the host core's cliff of its series.
PROBE = os.environ.get("KESTRUM_SUSTAINED_PROBE", "sustained_probe")
MB = 1000 * 1000
MIB = 1 << 20
INTERVAL_S = 0.25  # the library's sampling interval
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                      "result.schema.json")


@unittest.skipIf(throttled_loop.unavailable(), throttled_loop.unavailable())
class ThrottledDevice(unittest.TestCase):

    def setUp(self):
        # Room for the 192 MiB test file beside ext4's own blocks.
        self.loop = throttled_loop.ThrottledLoop(image_mb=288)
        self.addCleanup(self.loop.close)

    def run_pass(self, size_mb):
        r = self.loop.run([PROBE], extra=[str(size_mb)])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return json.loads(r.stdout)

    def test_the_cliff_lies_where_the_limit_fell(self):
        high, low, at = 40 * MB, 10 * MB, 128 * MIB
        self.loop.limit(high)
        # No fill goes before the pass: the pass writes the file from empty,
        # so the device's first bytes are the pass's.
        watch = self.loop.lower_after(at, low)
        try:
            row = self.run_pass(192)
        finally:
            watch.stop()
        self.assertIsNotNone(watch.bytes, "the device never wrote %d bytes" % at)
        cliff = row["cliff"]
        self.assertTrue(cliff["found"], cliff)
        # Within one sampling interval: in bytes at the fast level, and in
        # time from the start of the pass.
        self.assertLessEqual(abs(cliff["at_bytes"] - watch.bytes), high * INTERVAL_S, cliff)
        fell_s = watch.at_s - row["running_at_s"]
        self.assertLessEqual(abs(cliff["at_ms"] / 1000 - fell_s), INTERVAL_S, (cliff, fell_s))
        self.assertAlmostEqual(cliff["before_mbps"], high / MB, delta=0.03 * high / MB)
        self.assertAlmostEqual(cliff["after_mbps"], low / MB, delta=0.03 * low / MB)
        self.assertEqual(row["bytes_written"], 192 * MIB)

    def test_a_steady_device_has_no_cliff_in_any_format(self):
        limit = 20 * MB
        self.loop.limit(limit)
        files = {kind: os.path.join(self.loop.top, "result." + kind)
                 for kind in ("json", "html", "markdown")}
        r = self.loop.run([CLI, "--profile", "sustained", "-s", "128", "-q",
                           "--export-json", files["json"], "--export-html", files["html"],
                           "--export-markdown", files["markdown"]])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(files["json"]) as f:
            document = json.load(f)
        if jsonschema is not None:
            with open(SCHEMA) as f:
                jsonschema.validate(document, json.load(f))
        summary = document["summary"]
        self.assertEqual(len(summary), 1, summary)
        cliff = next(iter(summary.values()))["cliff"]
        self.assertFalse(cliff["found"], cliff)
        self.assertAlmostEqual(cliff["mbps"], limit / MB, delta=0.03 * limit / MB)
        self.assertTrue(cliff["text"].startswith("no cliff: "), cliff)
        with open(files["markdown"]) as f:
            markdown = f.read()
        with open(files["html"]) as f:
            page = f.read()
        for what, text in [("text", r.stdout), ("markdown", markdown), ("html", page)]:
            with self.subTest(what):
                self.assertIn(cliff["text"], " ".join(text.split()))
        self.assertIn('data-chart="sustained"', page)


def can_mount():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True)
    return probe.returncode == 0


@unittest.skipUnless(can_mount(), "needs root and unshare to mount a tmpfs")
class Consent(unittest.TestCase):
    SIZE = "size=1100m"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrum-sustained-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def run_on_tmpfs(self, args, terminal_answer=None):
        """Runs kestrum --profile sustained ARGS on a fresh tmpfs; with
        `terminal_answer`, standard input and standard error are a terminal
        that has it typed. Returns (exit status, standard error, the
        document's settings or None)."""
        doc = os.path.join(self.dir, "result.json")
        script = ('mkdir -p "$1/mnt" && mount -t tmpfs -o %s none "$1/mnt" && d="$1" && '
                  'shift && exec "$@" "$d/mnt"' % self.SIZE)
        argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                self.dir, CLI, "--profile", "sustained", "-q", "--export-json", doc] + args
        if terminal_answer is None:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=120,
                               stdin=subprocess.DEVNULL)
            status, err = r.returncode, r.stderr
        else:
            master, slave = pty.openpty()
            os.write(master, terminal_answer.encode())
            p = subprocess.Popen(argv, stdin=slave, stderr=slave, stdout=subprocess.DEVNULL)
            os.close(slave)
            chunks = []
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal is gone once the command has exited
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            os.close(master)
            status = p.wait(timeout=120)
            err = b"".join(chunks).decode(errors="replace")
        settings = None
        if os.path.exists(doc):
            with open(doc) as f:
                settings = json.load(f)["settings"]
            os.unlink(doc)
        return status, " ".join(err.split()), settings

    def test_a_file_past_90_percent_needs_consent(self):
        ask = "; write it? [y/N]"
        for what, args, answer, status, said in [
                ("no terminal: refused with the way on", ["-s", "1000"], None, 2,
                 "(91%): give --yes to write it, or a smaller -s"),
                ("--yes", ["-s", "1000", "--yes"], None, 0, None),
                ("y typed", ["-s", "1000"], "y\n", 0, ask),
                ("n typed", ["-s", "1000"], "n\n", 2, "not written: the test file would take"),
                ("80%: nothing asked", ["-s", "880"], None, 0, None)]:
            with self.subTest(what):
                got, err, settings = self.run_on_tmpfs(args, answer)
                self.assertEqual(got, status, err)
                if said:
                    self.assertIn(said, err)
                else:
                    self.assertNotIn("[y/N]", err)
                self.assertEqual(settings is not None, status == 0, err)

    def test_without_a_size_the_free_space_less_its_margin(self):
        # 1100 MiB free less the 1 GiB margin (2% of it is less).
        status, err, settings = self.run_on_tmpfs([])
        self.assertEqual(status, 0, err)
        self.assertEqual(settings["size_mb"], 1100 - 1024)


if __name__ == "__main__":
    unittest.main()
