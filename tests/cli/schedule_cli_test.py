"""kestrum --start-at and --slot as a user runs them: the command lines
refused, a run whose tests start at their slots in a directory of its own
under the shared one, Ctrl-C while it waits for its first slot, and merge
of documents of one schedule, of two, and with a malformed schedule."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

CLI = os.environ.get("KESTRUM_CLI", "kestrum")
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                      "result.schema.json")

try:
    import jsonschema
except ImportError:
    jsonschema = None
TEST_FILE = "vokestrum.tmp"
SEC = 1_000_000_000
# How far ahead a schedule starts: room for the process and its 64 MiB
# fill, several times more in a sanitizer build.
MARGIN = (10 if os.environ.get("KESTRUM_SANITIZE") else 2) * SEC


def run(args, **kw):
    return subprocess.run([CLI] + args, capture_output=True, text=True, timeout=120, **kw)


class Schedule(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="kestrum-sched-", dir="/dev/shm"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_refused_command_lines(self):
        cases = [
            # what, options, the reason on stderr
            ("more than one run", ["--start-at", "+5s", "-n", "2"],
             "--start-at takes one run"),
            ("a slot without a start", ["--slot", "5s"], "--slot needs --start-at"),
            ("no zone", ["--start-at", "2027-01-05T10:00:00"],
             "--start-at '2027-01-05T10:00:00' is not a time"),
            ("not a time", ["--start-at", "soon"], "--start-at 'soon' is not a time"),
            ("a slot shorter than a test", ["--start-at", "+5s", "-t", "3", "--slot", "2s"],
             "--slot 2s does not hold a test and the pause before it (3 s)"),
            ("an empty start", ["--start-at", ""], "--start-at needs a value"),
        ]
        for what, options, says in cases:
            with self.subTest(what):
                r = run(["-s", "64"] + options + [self.dir])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(says, r.stderr)
                self.assertEqual(os.listdir(self.dir), [])

    def scheduled(self, labels, start, slot="1500ms", tests="seq1m-q1t1-read,rnd4k-q1t1-write"):
        """Runs one host per label at once on the one schedule; gives each
        one's document, stderr and document file."""
        procs = []
        for label in labels:
            out = os.path.join(self.dir, label.replace("/", "_") + ".json")
            procs.append((out, subprocess.Popen(
                [CLI, "-s", "64", "-t", "1", "--tests", tests, "--start-at", start, "--slot", slot,
                 "--label", label, "--format", "json", "-o", out,
                 os.path.join(self.dir, "shared")],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
        done = []
        for out, proc in procs:
            _, err = proc.communicate(timeout=120)
            self.assertEqual(proc.returncode, 0, err)
            with open(out) as f:
                done.append((json.load(f), err, out))
        return done

    @staticmethod
    def rfc3339(ns):
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ns // SEC)) + \
            ".%03dZ" % (ns % SEC // 1_000_000)

    def test_tests_start_at_their_slots_in_a_directory_of_the_host(self):
        os.mkdir(os.path.join(self.dir, "shared"))
        start_ns = time.time_ns() + MARGIN
        ((doc, err, _),) = self.scheduled(["db/1"], self.rfc3339(start_ns))
        self.assertIn("  schedule     first test at ", err)
        self.assertIn(", test k at k x 1.50 s after it", err)
        # The host's own directory under the shared one, named from its
        # label as the fleet's files are, and gone again.
        self.assertRegex(err, r"directory +\S+/shared/db_1-[0-9a-f]{12}\n")
        self.assertEqual(os.listdir(os.path.join(self.dir, "shared")), [])
        sched = doc["schedule"]
        self.assertEqual(sched["slot_ns"], 1500 * 1_000_000)
        if jsonschema is not None:  # the document's schema knows the new fields
            with open(SCHEMA) as f:
                jsonschema.validate(doc, json.load(f))
        self.assertEqual(sched["start_at_ns"] // 1_000_000, start_ns // 1_000_000)
        self.assertIn("clock", doc)
        tests = doc["runs"][0]["detail"]["tests"]
        self.assertEqual([t["test"] for t in tests], ["SEQ1M Q1T1 Read", "RND4K Q1T1 Write"])
        for k, t in enumerate(tests):
            with self.subTest(t["test"]):
                self.assertEqual(t["done"], 1)
                self.assertGreaterEqual(t["start_ns"], sched["start_at_ns"] + k * sched["slot_ns"])
                self.assertEqual(len(t["interval_end_ns"]), len(t["mbps_over_time"]))

    def test_ctrl_c_while_waiting_for_the_first_slot(self):
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        proc = subprocess.Popen([CLI, "-s", "64", "-t", "1", "--mask", "0x01", "--start-at",
                                 "+600s", "--label", "db1", shared],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        seen = ""
        # The first test is named once the fill is done and its wait begins.
        for line in proc.stderr:
            seen += line
            if "test 1/1" in line:
                break
        asked = time.monotonic()
        proc.send_signal(signal.SIGINT)
        _, rest = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, seen + rest)
        self.assertLess(time.monotonic() - asked, 10)
        self.assertEqual(os.listdir(shared), [])

    def test_merge_of_one_schedule_of_two_and_of_a_malformed_one(self):
        os.mkdir(os.path.join(self.dir, "shared"))
        start = self.rfc3339(time.time_ns() + MARGIN)
        (a, _, a_file), (b, _, b_file) = self.scheduled(["db1", "db2"], start,
                                                        tests="rnd4k-q1t1-read")
        self.assertEqual(a["schedule"], b["schedule"])
        r = run(["merge", "--format", "json", a_file, b_file])
        self.assertEqual(r.returncode, 0, r.stderr)
        agg = json.loads(r.stdout)["aggregate"]
        (t,) = agg["tests"]
        self.assertTrue(t["window"])
        self.assertEqual(sorted(h["host"] for h in t["hosts"]), ["db1", "db2"])
        self.assertIn("Aggregate (one schedule", run(["merge", a_file, b_file]).stdout)

        # Another schedule: merged as before, no aggregate, and why.
        b["schedule"] = dict(a["schedule"], start_at_ns=a["schedule"]["start_at_ns"] + SEC)
        with open(b_file, "w") as f:
            json.dump(b, f)
        r = run(["merge", "--format", "json", a_file, b_file])
        self.assertEqual(r.returncode, 0, r.stderr)
        merged = json.loads(r.stdout)
        self.assertNotIn("aggregate", merged)
        self.assertTrue(any("not of one schedule" in w for w in merged["warnings"]),
                        merged["warnings"])

        # A malformed schedule: that document is refused and named.
        b["schedule"]["slot_ns"] = "7s"
        with open(b_file, "w") as f:
            json.dump(b, f)
        r = run(["merge", a_file, b_file])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b_file + ": malformed result document: the schedule's slot_ns", r.stderr)


if __name__ == "__main__":
    unittest.main()
