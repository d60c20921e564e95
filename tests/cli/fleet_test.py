"""The result document, merge, compare and the OpenMetrics export, tested
through the kestrum command on real short runs in /dev/shm.

The documents are validated against docs/result.schema.json with Debian's
python3-jsonschema and the exposition with promtool (Debian's prometheus);
either check is skipped, saying so, where the package is missing.
"""

import copy
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

CLI = os.environ.get("KESTRUM_CLI", "kestrum")
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCHEMA = os.path.join(SOURCE, "docs", "result.schema.json")
SHM = "/dev/shm"
SHORT = ["-s", "64", "-t", "1", "-q"]

try:
    import jsonschema
except ImportError:  # the test script installs it; say so when it did not
    jsonschema = None


def kestrum(args, timeout=60):
    # A run of the seed's data writes a kestrum-result/1 document with the
    # library's reports of kestrum_start, which these tests read; merge and
    # compare take no run options.
    if args and args[0] not in ("merge", "compare", "report"):
        args = ["--data", "seed"] + args
    return subprocess.run([CLI] + args, capture_output=True, text=True, timeout=timeout)


def can_mount():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          capture_output=True).returncode == 0


class Workspace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = os.path.realpath(tempfile.mkdtemp(prefix="kestrum-fleet-", dir=SHM))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def document(cls, name, args):
        """Runs kestrum --format json into WORK/NAME.json; returns the path."""
        run_dir = os.path.join(cls.work, name + ".dir")
        os.makedirs(run_dir, exist_ok=True)
        path = os.path.join(cls.work, name + ".json")
        r = kestrum(SHORT + ["--format", "json", "-o", path] + args + [run_dir])
        assert r.returncode == 0, r.stderr
        return path

    def write(self, name, text):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def validate(self, document):
        if jsonschema is None:
            self.skipTest("python3-jsonschema is not installed")
        with open(SCHEMA) as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        errors = [f"{list(e.absolute_path)}: {e.message}"
                  for e in jsonschema.Draft202012Validator(schema).iter_errors(document)]
        self.assertEqual(errors, [])


class Document(Workspace):
    """--format json: one versioned object for one run and for many."""

    def test_runs_share_one_form_and_match_the_schema(self):
        for runs in (1, 2):
            with self.subTest(runs=runs):
                path = self.document(f"runs{runs}", ["--mask", "0x41", "-n", str(runs),
                                                     "--label", "node-7"])
                with open(path) as f:
                    text = f.read()
                self.assertEqual(text.count("\n"), 1)  # one line
                doc = json.loads(text)
                self.validate(doc)
                self.assertEqual(list(doc)[0], "schema")
                self.assertEqual(doc["schema"], "kestrum-result/1")
                self.assertEqual(doc["host"]["name"], "node-7")
                self.assertEqual(doc["host"]["hostname"], os.uname().nodename)
                self.assertEqual(doc["host"]["kernel"], os.uname().release)
                self.assertEqual(doc["host"]["cores"], os.cpu_count())
                self.assertEqual(doc["target"]["dir"], os.path.join(self.work, f"runs{runs}.dir"))
                self.assertEqual((doc["target"]["fs_type"], doc["target"]["memory"]),
                                 ("tmpfs", True))
                self.assertEqual(doc["settings"], {
                    "size_mb": 64, "duration_ms": 1000, "mask": 0x41,
                    "tests": ["seq1m-q8t1-read", "rnd4k-q1t1-read"], "runs": runs,
                    "latency": False})
                self.assertLessEqual(doc["started_at"], doc["finished_at"])
                self.assertEqual(len(doc["runs"]), runs)
                # Each run holds the library's report; the summary sums them up.
                mbps = [run["result"]["results"][3]["read_mbps"] for run in doc["runs"]]
                summary = doc["summary"]["rnd4k-q1t1-read"]
                self.assertEqual(sorted(doc["summary"]), ["rnd4k-q1t1-read", "seq1m-q8t1-read"])
                self.assertEqual(summary["runs"], runs)
                self.assertAlmostEqual(summary["mbps"]["median"], sum(mbps) / runs, places=6)
                self.assertEqual((summary["mbps"]["min"], summary["mbps"]["max"]),
                                 (min(mbps), max(mbps)))
                details = [run.get("detail") for run in doc["runs"]]
                if any(details):  # a library with the detail report
                    ops = sum(t["ops"] for d in details for t in d["tests"]
                              if t["test"] == "RND4K Q1T1 Read")
                    pct = summary["lat_percentiles_us"]
                    self.assertEqual(pct["transfers"], ops)
                    self.assertLessEqual(pct["min"], pct["p50"])
                    self.assertLessEqual(pct["p50"], pct["p99"])
                    self.assertLessEqual(pct["p99_99"], pct["max"])
                    if runs == 1:
                        # The CLI's bucket arithmetic gives the library's own
                        # percentiles (to its 0.01 us rounding).
                        (lib,) = [t["lat_us"] for t in details[0]["tests"]
                                  if t["test"] == "RND4K Q1T1 Read"]
                        for key in ("min", "p50", "p90", "p99", "p99_9", "p99_99", "max"):
                            self.assertAlmostEqual(pct[key], lib[key], delta=0.006, msg=key)
                else:
                    self.assertNotIn("lat_percentiles_us", summary)

    @unittest.skipUnless(can_mount(), "needs root and unshare to mount a tmpfs without inodes")
    def test_a_failed_run_is_a_document_too(self):
        mnt = os.path.join(self.work, "full")
        os.makedirs(mnt, exist_ok=True)
        script = 'mount -t tmpfs -o size=128m,nr_inodes=1 none "$1" && shift && exec "$@"'
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                            "sh", mnt, CLI] + SHORT + ["--mask", "0x40", "--format", "json", mnt],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        doc = json.loads(r.stdout)
        self.validate(doc)
        self.assertEqual(doc["runs"][0]["result"]["state"], 5)
        self.assertEqual(doc["summary"], {})
        # merge names the host and its failure instead of figures.
        path = self.write("failed.json", r.stdout)
        m = kestrum(["merge", path])
        self.assertEqual(m.returncode, 0, m.stderr)
        self.assertIn(f"No figures  {os.uname().nodename} ({path}): run failed: failed to create "
                      "test file", m.stdout)


class Fleet(Workspace):
    """merge and compare on the documents of three labelled runs."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.docs = [cls.document(name, ["--mask", "0x40", "--label", name])
                    for name in ("alpha", "beta", "gamma")]

    def test_merge_formats(self):
        r = kestrum(["merge"] + self.docs)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        lines = [x for x in r.stdout.splitlines() if x]
        self.assertEqual(lines[0], "kestrum merge: 3 documents; 64 MiB, 1 s per test, "
                                   "RND4K Q1T1 Read, 1 run")
        for host in ("alpha", "beta", "gamma"):
            self.assertEqual(len([x for x in lines
                                  if x.split()[:4] == [host, "RND4K", "Q1T1", "Read"]]),
                             1, r.stdout)
        fleet = [x for x in lines if x.startswith("RND4K Q1T1 Read")]
        self.assertEqual(len(fleet), 1, r.stdout)
        self.assertEqual(fleet[0].split()[3], "3")  # hosts

        j = json.loads(kestrum(["merge", "--format", "json"] + self.docs).stdout)
        self.assertEqual([d["host"] for d in j["documents"]], ["alpha", "beta", "gamma"])
        figures = [row["mbps"]["median"] for row in j["rows"]]
        summary = j["fleet"]["rnd4k-q1t1-read"]
        self.assertEqual(summary["hosts"], 3)
        self.assertEqual(summary["mbps"]["median"], sorted(figures)[1])
        self.assertEqual(summary["below_median"],
                         [row["host"] for row in j["rows"]
                          if row["mbps"]["median"] < 0.8 * sorted(figures)[1]])
        csv = kestrum(["merge", "--format", "csv"] + self.docs).stdout.splitlines()
        self.assertEqual(csv[0].split(",")[:4], ["host", "test", "op", "runs"])
        self.assertEqual([x.split(",")[0] for x in csv[1:]], ["alpha", "beta", "gamma", "(fleet)"])
        md = kestrum(["merge", "--format", "markdown"] + self.docs).stdout
        self.assertIn("| alpha | RND4K Q1T1 Read | 1 |", md)

    def test_merge_warns_of_other_settings(self):
        other = self.document("delta", ["--mask", "0x80", "--label", "delta"])
        r = kestrum(["merge", "--format", "json", self.docs[0], other])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("kestrum merge: warning: the settings differ: 64 MiB, 1 s per test, "
                      f"RND4K Q1T1 Read in {self.docs[0]}; 64 MiB, 1 s per test, "
                      f"RND4K Q1T1 Write in {other}", r.stderr)
        self.assertEqual(len(json.loads(r.stdout)["warnings"]), 1)

    def scaled(self, name, factor):
        """A copy of alpha's document with every run's MB/s times `factor`."""
        with open(self.docs[0]) as f:
            doc = json.load(f)
        for run in doc["runs"]:
            for row in run["result"]["results"]:
                row["read_mbps"] = round(row["read_mbps"] * factor, 2)
        return self.write(name, json.dumps(doc))

    def test_compare_verdicts_and_exit_codes(self):
        slower = self.scaled("slower.json", 0.7)
        cases = [
            # what, arguments, exit code, verdict
            ("same document", [self.docs[0], self.docs[0]], 0, "within noise"),
            ("slower, no threshold", [self.docs[0], slower], 0, "slower"),
            ("slower past the threshold", ["--fail-slower", "10", self.docs[0], slower], 3,
             "slower"),
            ("slower within the threshold", ["--fail-slower", "40", self.docs[0], slower], 0,
             "slower"),
            ("faster", ["--fail-slower", "10", slower, self.docs[0]], 0, "faster"),
        ]
        for what, args, code, verdict in cases:
            with self.subTest(what):
                r = kestrum(["compare"] + args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                row = [x for x in r.stdout.splitlines() if x.startswith("RND4K Q1T1 Read")]
                self.assertEqual(len(row), 1, r.stdout)
                self.assertTrue(row[0].endswith("  " + verdict), row[0])
        j = json.loads(kestrum(["compare", "--format", "json", self.docs[0], slower]).stdout)
        self.assertAlmostEqual(j["tests"]["rnd4k-q1t1-read"]["ratio"], 0.7, delta=0.001)
        self.assertIn("--fail-slower", kestrum(["compare", "--help"]).stdout)
        self.assertIn("Exit codes", kestrum(["compare", "--help"]).stdout)


SAVED = os.path.join(SOURCE, "tests", "data", "documents")


class MergeRules(Workspace):
    """Which hosts the fleet's median counts and which it flags, on saved
    real documents: runs-3.json on a loop-mounted ext4 (three runs of RND4K
    Q1T1 Read), copies of it scaled to other hosts, and memory.json, the
    same test on tmpfs."""

    def host(self, name, factor=1.0, source="runs-3.json"):
        """A copy of `source` named `name` with every run's MB/s times `factor`."""
        with open(os.path.join(SAVED, source)) as f:
            doc = json.load(f)
        doc["host"]["name"] = name
        for run in doc["runs"]:
            for row in run["result"]["results"]:
                row["read_mbps"] = round(row["read_mbps"] * factor, 2)
        return self.write(name + ".json", json.dumps(doc))

    def test_median_and_flags(self):
        cases = [
            # what, hosts (name, factor, source), hosts counted, flagged,
            # left out, what the summary's last cell says
            ("two hosts, one 40% slower: a median of two is their mean",
             [("disk", 1.0, "runs-3.json"), ("loop", 0.6, "runs-3.json")],
             2, [], [], "none judged: 2 hosts, 3 needed"),
            ("three hosts, one slow",
             [("a", 1.0, "runs-3.json"), ("b", 1.05, "runs-3.json"), ("c", 0.5, "runs-3.json")],
             3, ["c"], [], "c (-50%)"),
            ("one memory host among three",
             [("a", 1.0, "runs-3.json"), ("b", 0.9, "runs-3.json"), ("mem", 1.0, "memory.json")],
             2, [], ["mem"], "none judged: 2 hosts, 3 needed; left out (memory): mem"),
            ("a memory host beside three on storage is not flagged either",
             [("a", 1.0, "runs-3.json"), ("b", 1.0, "runs-3.json"), ("c", 0.5, "runs-3.json"),
              ("mem", 0.01, "memory.json")],
             3, ["c"], ["mem"], "c (-50%); left out (memory): mem"),
        ]
        for what, hosts, counted, flagged, left_out, cell in cases:
            with self.subTest(what):
                paths = [self.host(n, k, src) for n, k, src in hosts]
                r = kestrum(["merge", "--format", "json"] + paths)
                self.assertEqual(r.returncode, 0, r.stderr)
                j = json.loads(r.stdout)
                summary = j["fleet"]["rnd4k-q1t1-read"]
                self.assertEqual(summary["hosts"], counted)
                self.assertEqual(summary["below_median"], flagged)
                self.assertEqual(summary["left_out"], left_out)
                self.assertEqual(summary["judged"], counted >= 3)
                medians = sorted(row["mbps"]["median"] for row in j["rows"]
                                 if row["host"] not in left_out)
                self.assertAlmostEqual(summary["mbps"]["median"],
                                       (medians[(len(medians) - 1) // 2] +
                                        medians[len(medians) // 2]) / 2, places=6)
                self.assertEqual([row["host"] for row in j["rows"] if not row["in_median"]],
                                 left_out)
                for name in left_out:
                    self.assertIn(f"kestrum merge: warning: {name} ({self.work}/{name}.json) is "
                                  "on a memory file system (tmpfs): left out of the fleet's "
                                  "median beside hosts on storage", r.stderr)
                text = kestrum(["merge"] + paths).stdout
                (row,) = [x for x in text.splitlines() if x.startswith("RND4K Q1T1 Read")]
                self.assertTrue(row.endswith("  " + cell), row)
                # The page says the same from the merged document.
                page = kestrum(["report", "--format", "html", self.write("m.json", r.stdout)])
                self.assertEqual(page.returncode, 0, page.stderr)
                (row,) = [x for x in page.stdout.splitlines()
                          if x.startswith('<tr data-test="rnd4k-q1t1-read">')]
                for name in flagged:
                    self.assertIn(f'<span class="flag">{name}</span>', row)
                if counted < 3:
                    self.assertIn(f"none judged: {counted} hosts, 3 needed", row)
                for name in left_out:
                    self.assertIn(f"left out (memory): {name}", row)
                    self.assertIn(f"<title>{name}: ", page.stdout)
                    self.assertIn("(memory, not counted)</title>", page.stdout)

    def test_count_memory_counts_the_memory_host(self):
        paths = [self.host("a"), self.host("b", 0.9), self.host("mem", source="memory.json")]
        r = kestrum(["merge", "--count-memory", "--format", "json"] + paths)
        self.assertEqual(r.returncode, 0, r.stderr)
        summary = json.loads(r.stdout)["fleet"]["rnd4k-q1t1-read"]
        self.assertEqual((summary["hosts"], summary["left_out"], summary["judged"]), (3, [], True))
        self.assertNotIn("memory file system", r.stderr)

    def test_each_host_keeps_what_it_measured(self):
        paths = [self.host("disk"), self.host("mem", source="memory.json")]
        j = json.loads(kestrum(["merge", "--format", "json"] + paths).stdout)
        self.assertEqual(j["schema"], "kestrum-merge/2")
        self.assertEqual([d["target"] for d in j["documents"]], [
            {"dir": "/tmp/a23docs/mnt", "fs_type": "ext4", "memory": False, "device": "loop0"},
            {"dir": "/tmp/a23docs/mnt", "fs_type": "tmpfs", "memory": True, "device": None}])
        self.assertEqual([d["settings"] for d in j["documents"]], [
            {"size_mb": 64, "duration_ms": 1000, "mask": 64, "tests": ["rnd4k-q1t1-read"],
             "runs": 3},
            {"size_mb": 64, "duration_ms": 1000, "mask": 64, "tests": ["rnd4k-q1t1-read"],
             "runs": 1}])
        text = [re.split(r"  +", x) for x in kestrum(["merge"] + paths).stdout.splitlines()]
        self.assertIn(["disk", "/tmp/a23docs/mnt", "ext4", "loop0",
                       "64 MiB, 1 s per test, RND4K Q1T1 Read, 3 runs"], text)
        self.assertIn(["mem", "/tmp/a23docs/mnt", "tmpfs (memory)", "-",
                       "64 MiB, 1 s per test, RND4K Q1T1 Read, 1 run"], text)
        page = kestrum(["report", "--format", "html",
                        self.write("m.json", kestrum(["merge", "--format", "json"] + paths).stdout)])
        self.assertIn("<code>/tmp/a23docs/mnt</code><br>ext4, on loop0</td>"
                      '<td class="text wrap">64 MiB, 1 s per test, RND4K Q1T1 Read, 3 runs</td>',
                      page.stdout)
        self.assertIn('tmpfs <span class="flag">(memory)</span>, no block device', page.stdout)


COMPARE = os.path.join(SOURCE, "tests", "data", "documents", "compare")
DOCUMENTS = os.path.join(SOURCE, "tests", "data", "documents")


class Gate(Workspace):
    """compare as a CI gate, on saved real documents (tests/data/documents/
    compare/README.md): one loop device measured twice with -n 5, then
    throttled to half. Nothing is timed here: the verdicts are the saved
    runs'."""

    same1 = os.path.join(COMPARE, "same-1.json")
    same2 = os.path.join(COMPARE, "same-2.json")
    half = os.path.join(COMPARE, "half.json")

    def derived(self, name, source, change):
        """A copy of `source` with change(doc) applied, in the workspace."""
        with open(source) as f:
            doc = json.load(f)
        change(doc)
        return self.write(name, json.dumps(doc))

    def first_runs(self, name, source, count):
        def keep(doc):
            doc["runs"] = doc["runs"][:count]
            doc["settings"]["runs"] = count
        return self.derived(name, source, keep)

    def without_detail(self, name, source):
        def strip(doc):
            for run in doc["runs"]:
                run.pop("detail", None)
            for test in doc["summary"].values():
                test.pop("lat_percentiles_us", None)
        return self.derived(name, source, strip)

    def verdicts(self, stdout):
        return {line[:15]: line.rsplit("  ", 1)[1] for line in stdout.splitlines()
                if line.startswith(("SEQ1M Q1T1 Read", "RND4K Q1T1 Read"))}

    def test_gates_on_real_documents(self):
        three1 = self.first_runs("three-1.json", self.same1, 3)
        three2 = self.first_runs("three-2.json", self.same2, 3)
        bare = self.without_detail("bare.json", self.half)
        seq, rnd = "SEQ1M Q1T1 Read", "RND4K Q1T1 Read"
        cases = [
            # what, arguments, exit code, verdicts (SEQ, RND), lines on stderr
            ("the same device, 5 runs each: 0.68 is noise on this machine",
             ["--fail-slower", "10", self.same1, self.same2], 0,
             ("within noise", "within noise"), []),
            # The ranges lie apart (2957-4863 against 2243-2794), which
            # used to read "slower"; three runs a side cannot show it.
            ("the same device, 3 runs each", ["--fail-slower", "10", three1, three2], 0,
             ("within noise", "within noise"), []),
            ("throttled to half", ["--fail-slower", "10", self.same1, self.half], 3,
             ("slower", "within noise"),
             [f"kestrum compare: gate failed: {seq}: NEW/BASE 0.493, slower (p = 0.008)"]),
            ("throttled to half, PCT with a percent sign",
             ["--fail-slower", "10%", self.same1, self.half], 3, ("slower", "within noise"),
             [f"kestrum compare: gate failed: {seq}: NEW/BASE 0.493, slower (p = 0.008)"]),
            ("throttled to half, within a 60% threshold",
             ["--fail-slower", "60", self.same1, self.half], 0, ("slower", "within noise"), []),
            ("faster is no failure", ["--fail-slower", "10", self.half, self.same1], 0,
             ("faster", "within noise"), []),
            # p99: 485 -> 725 us on the same device, 485 -> 5997 throttled.
            ("p99, the same device", ["--fail-p99-slower", "100", self.same1, self.same2], 0,
             ("within noise", "within noise"), []),
            ("p99, throttled", ["--fail-p99-slower", "100%", self.same1, self.half], 3,
             ("slower", "within noise"),
             [f"kestrum compare: gate failed: {seq}: p99 5997 us against 485 us",
              f"kestrum compare: gate failed: {rnd}: p99 305 us against 93.7 us"]),
            ("p99 without histograms", ["--fail-p99-slower", "10", self.same1, bare], 0,
             ("slower", "within noise"),
             [f"kestrum compare: p99 not judged: {seq} (none in NEW)",
              f"kestrum compare: p99 not judged: {rnd} (none in NEW)"]),
            ("both gates", ["--fail-p99-slower", "1000", "--fail-slower", "10", self.same1,
                            self.half], 3, ("slower", "within noise"),
             [f"kestrum compare: gate failed: {seq}: NEW/BASE 0.493, slower (p = 0.008)",
              f"kestrum compare: gate failed: {seq}: p99 5997 us against 485 us"]),
        ]
        for what, args, code, verdicts, stderr in cases:
            with self.subTest(what):
                r = kestrum(["compare"] + args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertEqual(r.stderr.splitlines(), stderr)
                self.assertEqual(self.verdicts(r.stdout), {seq: verdicts[0], rnd: verdicts[1]},
                                 r.stdout)
        j = json.loads(kestrum(["compare", "--format", "json", self.same1, self.half]).stdout)
        seq_j = j["tests"]["seq1m-q1t1-read"]
        self.assertAlmostEqual(seq_j["p"], 2 / 252)
        self.assertEqual((seq_j["base_p99_us"], seq_j["new_p99_us"]), (485.376, 5996.544))

    def test_untested_verdicts_are_said(self):
        # One run a side: the verdict stands, and the report says what it
        # is worth.
        one1 = self.first_runs("one-1.json", self.same1, 1)
        one2 = self.first_runs("one-2.json", self.half, 1)
        r = kestrum(["compare", "--fail-slower", "10", one1, one2])
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        self.assertIn("Warning  \"faster\" and \"slower\" with fewer than 3 runs on a side are "
                      "untested: one noisy run can make them; a trustworthy gate needs -n 5 on "
                      "each side\n", r.stdout)
        r = kestrum(["compare", self.same1, self.half])
        self.assertNotIn("untested", r.stdout)

    def test_nothing_in_common_or_other_targets(self):
        one_run = os.path.join(DOCUMENTS, "one-run.json")  # SEQ1M Q8T1, ext4 on loop0
        runs3 = os.path.join(DOCUMENTS, "runs-3.json")  # RND4K Q1T1 Read, ext4 on loop0
        memory = os.path.join(DOCUMENTS, "memory.json")  # RND4K Q1T1 Read on tmpfs
        failed = os.path.join(DOCUMENTS, "failed-create.json")  # tmpfs, nothing measured
        share_none = (f"kestrum compare: BASE and NEW share no test (SEQ1M Q8T1 in {one_run}; "
                      f"RND4K Q1T1 Read in {runs3}): nothing to compare")
        differ = [
            f"the file systems differ: ext4 in {runs3}; tmpfs in {memory}",
            f"the kinds of storage differ: not memory in {runs3}; memory in {memory}",
            f"the devices differ: loop0 in {runs3}; no block device in {memory}",
            f"the settings differ: 64 MiB, 1 s per test, RND4K Q1T1 Read, 3 runs in {runs3}; "
            f"64 MiB, 1 s per test, RND4K Q1T1 Read, 1 run in {memory}",
        ]
        cases = [
            # what, arguments, exit code, stdout is empty, lines on stderr
            ("no test in common", [one_run, runs3], 2, True, [share_none]),
            ("no test in common, gated", ["--fail-slower", "10", one_run, runs3], 2, True,
             [share_none]),
            # A failed NEW is said first, and exits as it always did.
            ("a failed NEW, gated", ["--fail-slower", "10", one_run, failed], 1, False,
             [f"kestrum compare: NEW is a failed run: failed to create test file (disk full or "
              f"access denied) ({failed})"]),
            ("other targets: warned", [runs3, memory], 0, False, []),
            ("other targets, --strict", ["--strict", runs3, memory], 2, True,
             [f"kestrum compare: {w}" for w in differ]
             + ["kestrum compare: the targets differ: refused by --strict"]),
            ("other targets, --strict, json", ["--strict", "--format", "json", runs3, memory], 2,
             True, [f"kestrum compare: {w}" for w in differ]
             + ["kestrum compare: the targets differ: refused by --strict"]),
            ("the same target, --strict", ["--strict", self.same1, self.half], 0, False, []),
        ]
        for what, args, code, empty, stderr in cases:
            with self.subTest(what):
                r = kestrum(["compare"] + args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertEqual(r.stdout == "", empty, r.stdout)
                self.assertEqual(r.stderr.splitlines(), stderr)
        r = kestrum(["compare", runs3, memory])
        for w in differ:
            self.assertIn(f"Warning  {w}\n", r.stdout)
        r = kestrum(["compare", "--format", "json", runs3, memory])
        self.assertEqual(json.loads(r.stdout)["warnings"][:len(differ)], differ)
        self.assertEqual(r.stderr.splitlines()[:len(differ)],
                         [f"kestrum compare: warning: {w}" for w in differ])


PLANS = os.path.join(SAVED, "plans")


class Plans(Workspace):
    """merge and compare of documents of other tests than the seed's eight,
    saved from short runs on tmpfs (plans/make.sh): flash-a and flash-b of
    the flash profile (SEQ128K Q32T1 Read and RND4K Q1T1 Read chosen),
    mix-a and mix-b of the mix profile (SEQ1M Q1T1 Read and RND4K Q1T1
    Mix70), beside memory.json (kestrum-result/1, RND4K Q1T1 Read on
    tmpfs) and one-run.json (/1, SEQ1M Q8T1 on ext4)."""

    def test_any_tests_merge_and_compare(self):
        flash_a, flash_b = (os.path.join(PLANS, n) for n in ("flash-a.json", "flash-b.json"))
        mix_a, mix_b = (os.path.join(PLANS, n) for n in ("mix-a.json", "mix-b.json"))
        memory = os.path.join(SAVED, "memory.json")
        one_run = os.path.join(SAVED, "one-run.json")
        other_tests = ("the documents ran different tests: SEQ1M Q8T1, SEQ1M Q1T1, RND4K Q32T1, "
                       f"RND4K Q1T1 in {memory}; SEQ1M Q8T1, SEQ128K Q32T1, RND4K Q32T16, "
                       f"RND4K Q1T1 in {flash_a}, {flash_b}")
        cases = [
            # what, arguments, exit code, JSON keys of the tests ("fleet" or "tests") with
            # their hosts (merge) or verdicts (compare), a warning of other tests expected
            ("two flash documents", ["merge", flash_a, flash_b], 0,
             {"seq128k-q32t1-read": 2, "rnd4k-q1t1-read": 2}, None),
            ("a /1 document and two flash ones", ["merge", memory, flash_a, flash_b], 0,
             {"rnd4k-q1t1-read": 3, "seq128k-q32t1-read": 2}, other_tests),
            ("two mix documents", ["merge", mix_a, mix_b], 0,
             {"seq1m-q1t1-read": 2, "rnd4k-q1t1-mix70": 2}, None),
            ("compare of two mix documents", ["compare", mix_a, mix_b], 0,
             {"seq1m-q1t1-read": None, "rnd4k-q1t1-mix70": None}, None),
            ("compare of /1 and flash", ["compare", memory, flash_a], 0,
             {"rnd4k-q1t1-read": None, "seq128k-q32t1-read": "only in NEW"},
             other_tests.replace(f", {flash_b}", "")),
        ]
        for what, args, code, tests, warning in cases:
            with self.subTest(what):
                r = kestrum(args[:1] + ["--format", "json"] + args[1:])
                self.assertEqual(r.returncode, code, r.stderr)
                j = json.loads(r.stdout)
                got = j["fleet"] if args[0] == "merge" else j["tests"]
                self.assertEqual(list(got), list(tests))
                for key, want in tests.items():
                    if args[0] == "merge":
                        self.assertEqual(got[key]["hosts"], want, key)
                    elif want is not None:
                        self.assertEqual(got[key]["verdict"], want, key)
                    else:
                        self.assertGreater(got[key]["ratio"], 0, key)
                if warning is None:
                    self.assertFalse([w for w in j["warnings"] if "different tests" in w],
                                     j["warnings"])
                else:
                    self.assertIn(warning, j["warnings"])
                    self.assertIn(f"kestrum {args[0]}: warning: {warning}\n", r.stderr)
                text = kestrum(args).stdout
                if warning is not None:
                    self.assertIn(f"Warning  {warning}\n", text)
                # The summary's (or the table's) line of each test, by its label.
                for key in tests:
                    self.assertRegex(text, rf"(?m)^{re.escape(got[key]['test'])}  ", key)

        # A mix: its line of both sides, then each side under its label.
        text = kestrum(["merge", mix_a, mix_b]).stdout
        for host in ("mix-a", "mix-b"):
            for label in ("RND4K Q1T1 Mix70", "RND4K Q1T1 Mix70 Read", "RND4K Q1T1 Mix70 Write"):
                self.assertRegex(text, rf"(?m)^{host} +{label} +1 ", label)
        csv = kestrum(["merge", "--format", "csv", mix_a, mix_b]).stdout.splitlines()
        self.assertEqual([line.split(",")[:3] for line in csv if "Mix70" in line], [
            ["mix-a", "RND4K Q1T1 Mix70", "mix"], ["mix-a", "RND4K Q1T1 Mix70", "read"],
            ["mix-a", "RND4K Q1T1 Mix70", "write"], ["mix-b", "RND4K Q1T1 Mix70", "mix"],
            ["mix-b", "RND4K Q1T1 Mix70", "read"], ["mix-b", "RND4K Q1T1 Mix70", "write"],
            ["(fleet)", "RND4K Q1T1 Mix70", "mix"]])
        j = json.loads(kestrum(["merge", "--format", "json", mix_a, mix_b]).stdout)
        row = [x for x in j["rows"] if x["test"] == "rnd4k-q1t1-mix70"][0]
        self.assertAlmostEqual(row["read_side"]["mbps"]["median"]
                               + row["write_side"]["mbps"]["median"], row["mbps"]["median"],
                               delta=0.02)
        self.assertEqual(j["documents"][0]["settings"]["tests"],
                         ["seq1m-q1t1-read", "rnd4k-q1t1-mix70"])
        self.assertEqual(j["documents"][0]["settings"]["rows"][-1], "rnd4k-q1t1-mix70")

        # Nothing in common is still refused, naming what each side ran.
        r = kestrum(["compare", one_run, flash_a])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, f"kestrum compare: BASE and NEW share no test (SEQ1M Q8T1 in "
                                   f"{one_run}; SEQ128K Q32T1 Read, RND4K Q1T1 Read in "
                                   f"{flash_a}): nothing to compare\n")

    def test_pages_of_any_tests(self):
        mix_a, flash_a = os.path.join(PLANS, "mix-a.json"), os.path.join(PLANS, "flash-a.json")
        merged = self.write("plans-merged.json", kestrum(
            ["merge", "--format", "json", mix_a, flash_a, os.path.join(SAVED, "memory.json")]
        ).stdout)
        r = kestrum(["report", merged])
        self.assertEqual(r.returncode, 0, r.stderr)
        page = r.stdout
        # The fleet summary and its charts name each test; each host's own
        # table shows a mix in one line of both sides.
        for key, label in (("seq1m-q1t1-read", "SEQ1M Q1T1 Read"),
                           ("rnd4k-q1t1-mix70", "RND4K Q1T1 Mix70"),
                           ("seq128k-q32t1-read", "SEQ128K Q32T1 Read"),
                           ("rnd4k-q1t1-read", "RND4K Q1T1 Read")):
            self.assertIn(f'<tr data-test="{key}"><th scope="row">{label}</th>', page)
            self.assertIn(f'<article class="test" data-test="{key}"><h3>{label}</h3>', page)
        self.assertIn('<tr data-row="rnd4k-q1t1-mix70"><th scope="row">RND4K Q1T1 Mix70</th>',
                      page)
        self.assertIn('<tr data-row="seq128k-q32t1"><th scope="row">SEQ128K Q32T1</th>', page)
        self.assertIn("(kestrum-merge/2)", page)
        r = kestrum(["compare", "--format", "html", mix_a, os.path.join(PLANS, "mix-b.json")])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('<tr data-test="rnd4k-q1t1-mix70"><th scope="row">RND4K Q1T1 Mix70</th>',
                      r.stdout)


class BadInput(Workspace):
    """Documents merge and compare cannot read: one line naming the file,
    exit 2; nothing on stdout from compare, the other documents merged by
    merge."""

    def test_refused_with_exit_2(self):
        good = self.document("good", ["--mask", "0x40"])
        with open(good) as f:
            text = f.read()
        newer = json.loads(text)
        newer["schema"] = "kestrum-result/3"
        report = kestrum(SHORT + ["--mask", "0x40", "--format", "report",
                                  os.path.dirname(good)]).stdout
        directory = os.path.join(self.work, "adir.json")
        os.makedirs(directory, exist_ok=True)
        cases = [
            # what, file, text on stderr after "FILE: "
            ("malformed", self.write("bad.json", "{\"schema\": kestrum}"), "not valid JSON"),
            ("cut short", self.write("cut.json", text[: len(text) // 2]),
             "not valid JSON (malformed or cut short at byte"),
            ("newer schema", self.write("newer.json", json.dumps(newer)),
             "schema kestrum-result/3 is newer than this kestrum reads (kestrum-result/2)"),
            ("the library's report", self.write("report.json", report),
             "not a kestrum result document"),
            ("empty", self.write("empty.json", ""), "empty file"),
            ("a directory", directory, "Is a directory"),
            ("missing", os.path.join(self.work, "missing.json"), "No such file or directory"),
        ]
        for what, path, message in cases:
            for sub in (["merge", good, path], ["compare", good, path], ["compare", path, good]):
                with self.subTest(what, command=sub[0]):
                    r = kestrum(sub)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    if sub[0] == "merge":
                        self.assertTrue(r.stdout.startswith("kestrum merge: 1 document;"),
                                        r.stdout)
                    else:
                        self.assertEqual(r.stdout, "")
                    self.assertEqual(r.stderr, f"kestrum {sub[0]}: {path}: {message}"
                                     + r.stderr[len(f"kestrum {sub[0]}: {path}: {message}"):])
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertNotIn("Traceback", r.stderr)

    def test_usage_errors(self):
        cases = [
            (["merge"], "kestrum merge: no FILE given"),
            (["merge", "--format", "xml", "a"], "kestrum merge: format 'xml' is unknown"),
            (["compare", "a"], "kestrum compare: needs two files, BASE and NEW"),
            (["compare", "a", "b", "c"], "kestrum compare: unexpected argument 'c'"),
            (["compare", "--fail-slower", "-5", "a", "b"], "kestrum compare: "),
            # The parser's own failures, in the words the run's options get.
            (["compare", "--fail-slower", "ten", "a", "b"],
             "kestrum compare: --fail-slower 'ten' is not a number"),
            (["compare", "--fail-slower", "150%", "a", "b"],
             "kestrum compare: --fail-slower takes a percentage from 0 to 100 (see"),
            (["compare", "a", "b", "--fail-slower"], "kestrum compare: --fail-slower needs a value"),
            (["compare", "--fail-slower", "10%%", "a", "b"],
             "kestrum compare: --fail-slower '10%' is not a number"),
            (["compare", "--fail-p99-slower", "x%", "a", "b"],
             "kestrum compare: --fail-p99-slower 'x' is not a number"),
            (["compare", "--fail-p99-slower", "-1", "a", "b"],
             "kestrum compare: --fail-p99-slower takes a percentage of 0 or more"),
            (["compare", "--fail-p99-slower", "inf", "a", "b"],
             "kestrum compare: --fail-p99-slower takes a percentage of 0 or more"),
            (["compare", "--strict=yes", "a", "b"], "kestrum compare: --strict takes no value"),
            (["compare", "--bogus", "a", "b"], "kestrum compare: unknown option '--bogus'"),
            (["merge", "--bogus", "a"], "kestrum merge: unknown option '--bogus'"),
            (["report", "a", "--format"], "kestrum report: --format needs a value"),
        ]
        for args, message in cases:
            with self.subTest(args):
                r = kestrum(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(message), r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)


class HostileDocuments(Workspace):
    """Documents built to crash, hang or exhaust the readers, or to take
    over the terminal that shows their report. Every command runs under a
    timeout, so that a reader that loops fails the test instead of hanging
    it."""

    LIMIT = 30  # seconds; a sound reader takes well under one

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.good = cls.document("good", ["--mask", "0x40", "--label", "good"])
        with open(cls.good) as f:
            cls.text = f.read()

    def changed(self, name, change):
        """A copy of the good document with change(doc) applied."""
        doc = json.loads(self.text)
        change(doc)
        return self.write(name, json.dumps(doc))

    def run_limited(self, args):
        return subprocess.run([CLI] + args, capture_output=True, timeout=self.LIMIT)

    def failed_document(self, name, error="I/O error during RND4K Q1T1 Read"):
        def fail(doc):
            doc["runs"] = [{"result": {"state": 5, "error": error}, "served_from": {}}]
            doc["summary"] = {}
        return self.changed(name, fail)

    def test_refused_by_every_reader(self):
        def setter(*keys, value):
            def change(doc):
                node = doc
                for k in keys[:-1]:
                    node = node[k]
                node[keys[-1]] = value
            return change

        result_row = ("runs", 0, "result", "results", 3)  # the RND4K Q1T1 row
        detail_test = ("runs", 0, "detail", "tests", 0)
        huge = self.text.replace('"size_mb":64', '"size_mb":1e400', 1)
        assert huge != self.text
        at = self.text.index('"result":{') + len('"result":{')
        # Valid JSON: a member of 100 000 nested arrays added to the result.
        deep = self.text[:at] + '"deep":' + "[" * 100000 + "]" * 100000 + "," + self.text[at:]
        fifo = os.path.join(self.work, "fifo.json")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        big = os.path.join(self.work, "big.json")
        with open(big, "wb") as f:  # sparse: no real 65 MiB written
            f.truncate(65 << 20)
        merged = json.loads(self.run_limited(["merge", "--format", "json", self.good]).stdout)
        merged["rows"][0]["mbps"]["median"] = 1.7e308
        cases = [
            # what, path, reason after "PATH: "
            ("a number past a double", self.write("huge.json", huge),
             "not valid JSON (number overflow parsing '1e400')"),
            ("100 000 levels deep", self.write("deep.json", deep), "nested deeper than 64 levels"),
            ("/dev/zero", "/dev/zero", "a character device, not a regular file"),
            ("a FIFO with no writer", fifo, "a FIFO, not a regular file"),
            ("65 MiB", big, "larger than 64 MiB"),
            ("1.7e308 MB/s over time",
             self.changed("overtime.json", setter(*detail_test, "mbps_over_time", value=[1.7e308])),
             "run 1: mbps_over_time of RND4K Q1T1 Read is 1.7e+308"),
            ("1.7e308 read MB/s",
             self.changed("readmbps.json", setter(*result_row, "read_mbps", value=1.7e308)),
             "run 1: read_mbps of RND4K Q1T1 is 1.7e+308"),
            ("negative MB/s",
             self.changed("negmbps.json", setter(*result_row, "read_mbps", value=-100.0)),
             "run 1: read_mbps of RND4K Q1T1 is -100"),
            ("negative size", self.changed("negsize.json", setter("settings", "size_mb", value=-64)),
             "settings: size_mb -64 is outside"),
            ("negative runs", self.changed("negruns.json", setter("settings", "runs", value=-1)),
             "settings: runs -1 is outside"),
            ("negative latency minimum",
             self.changed("neglat.json", setter(*detail_test, "lat_us", "min", value=-1.0)),
             "run 1: latency min of RND4K Q1T1 Read is -1"),
            ("bucket counts of 2^64-1",
             self.changed("wrap.json", setter(*detail_test, "histogram_ns",
                                              value=[[1000, 2**64 - 1], [2000, 2**64 - 1]])),
             "run 1: histogram of RND4K Q1T1 Read counts more than"),
        ]
        for what, path, reason in cases:
            line = f"{path}: {reason}"
            commands = [
                # arguments, exit code, what stdout holds
                (["merge", self.good, path], 2, b"kestrum merge: 1 document;"),
                (["compare", self.good, path], 2, b""),
                (["report", path], 2, b""),
            ]
            for args, code, out in commands:
                with self.subTest(what, command=args[0]):
                    r = self.run_limited(args)
                    err = r.stderr.decode(errors="replace")
                    self.assertEqual(r.returncode, code, err)
                    if out:
                        self.assertTrue(r.stdout.startswith(out), r.stdout[:200])
                    else:
                        self.assertEqual(r.stdout, b"")
                    self.assertTrue(err.startswith(f"kestrum {args[0]}: {line}"), err)
                    self.assertEqual(err.count("\n"), 1, err)
        with self.subTest("a merged document with 1.7e308 MB/s"):
            path = self.write("merged.json", json.dumps(merged))
            r = self.run_limited(["report", path])
            self.assertEqual((r.returncode, r.stdout), (2, b""), r.stderr)
            self.assertIn(b"RND4K Q1T1 Read of good is 1.7e+308", r.stderr)

    def test_merge_names_every_refused_document_and_merges_the_rest(self):
        bad = self.write("bad.json", "{")
        r = self.run_limited(["merge", bad, self.good, "/dev/zero"])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertTrue(r.stdout.startswith(b"kestrum merge: 1 document;"), r.stdout)
        # One row in the table of targets, one of figures.
        self.assertEqual(len([x for x in r.stdout.splitlines() if x.startswith(b"good ")]), 2)
        self.assertEqual(len([x for x in r.stdout.splitlines()
                              if x.startswith(b"good ") and b"RND4K Q1T1 Read  " in x]), 1)
        err = r.stderr.decode().splitlines()
        self.assertEqual(len(err), 2, err)
        self.assertTrue(err[0].startswith(f"kestrum merge: {bad}: not valid JSON"), err)
        self.assertTrue(err[1].startswith("kestrum merge: /dev/zero: a character device"), err)
        # Only refused documents: nothing merged, the same exit code.
        r = self.run_limited(["merge", bad])
        self.assertEqual((r.returncode, r.stdout), (2, b""))
        # Standard input is read, within the same bound.
        with open(self.good, "rb") as f:
            r = subprocess.run([CLI, "merge", "-"], stdin=f, capture_output=True,
                               timeout=self.LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open("/dev/zero", "rb") as f:
            r = subprocess.run([CLI, "merge", "-"], stdin=f, capture_output=True,
                               timeout=self.LIMIT)
        self.assertEqual((r.returncode, r.stderr), (2, b"kestrum merge: -: larger than 64 MiB, "
                                                       b"not a result document\n"))

    def test_names_cannot_drive_the_terminal(self):
        names = {
            "clear screen": "a\x1b[2Jb",
            "OSC title": "a\x1b]0;owned\x07b",
            "NUL": "a\x00b",
            "C1 CSI": "a\x9b2Jb",
            "right-to-left override": "a\u202eb",
        }
        raw = [b"\x1b", b"\x00", b"\x07", "\x9b".encode(), "\u202e".encode()]
        for what, name in names.items():
            path = self.changed("named.json", lambda doc: doc["host"].update(name=name))
            for args in (["merge", "--format", "markdown", path],
                         ["merge", "--format", "csv", path],
                         ["merge", "--format", "text", path],
                         ["compare", "--format", "markdown", path, self.good],
                         ["compare", "--format", "text", self.good, path]):
                with self.subTest(what, command=args[:3]):
                    r = self.run_limited(args)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    for b in raw:
                        self.assertNotIn(b, r.stdout)
                    self.assertIn(b"a\\x", r.stdout)

    def test_compare_fails_on_a_failed_run(self):
        failed = self.failed_document("failed.json")
        cases = [
            # what, arguments, exit code, line on stderr
            ("NEW failed", ["--fail-slower", "10", self.good, failed], 1,
             "kestrum compare: NEW is a failed run: I/O error during RND4K Q1T1 Read"),
            ("BASE failed", ["--fail-slower", "10", failed, self.good], 1,
             "kestrum compare: BASE is a failed run: I/O error during RND4K Q1T1 Read"),
            ("no threshold: said, not failed", [self.good, failed], 0,
             "kestrum compare: NEW is a failed run: I/O error during RND4K Q1T1 Read"),
        ]
        for what, args, code, line in cases:
            with self.subTest(what):
                r = self.run_limited(["compare"] + args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(r.stderr.decode().splitlines(), [f"{line} ({failed})"])
        self.assertIn(b"1 with --fail-slower when NEW or BASE is a failed run",
                      self.run_limited(["compare", "--help"]).stdout)


class OpenMetrics(Workspace):
    def test_exposition_passes_promtool(self):
        run_dir = os.path.join(self.work, "om")
        os.makedirs(run_dir)
        r = kestrum(SHORT + ["--mask", "0x41", "-n", "2", "--format", "openmetrics", run_dir])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith("\n# EOF\n"), r.stdout[-200:])
        labels = f'{{test="rnd4k-q1t1",direction="read",target="{run_dir}"}}'
        self.assertIn("\nkestrum_iops" + labels + " ", r.stdout)
        self.assertIn("\nkestrum_throughput_bytes_per_second" + labels + " ", r.stdout)
        if "kestrum_transfer_latency_seconds_count" in r.stdout:  # with the detail report
            buckets = [line for line in r.stdout.splitlines()
                       if line.startswith("kestrum_transfer_latency_seconds_bucket{test=\"rnd4k")]
            counts = [int(line.rsplit(" ", 1)[1]) for line in buckets]
            self.assertEqual(counts, sorted(counts))  # cumulative
            self.assertIn('le="+Inf"', buckets[-1])
        promtool = shutil.which("promtool")
        if promtool is None:
            self.skipTest("promtool (Debian's prometheus) is not installed")
        check = subprocess.run([promtool, "check", "metrics"], input=r.stdout,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, "")

    def test_every_document_exports_the_same_buckets(self):
        # Saved runs of different tests on different file systems: every
        # histogram has the same le values, so a scrape of the next run adds
        # no new series; the counts are cumulative and end at _count.
        documents = os.path.join(SOURCE, "tests", "data", "documents")
        seen = {}
        for name in ("one-run", "runs-3", "cached", "memory", "buffered"):
            r = kestrum(["report", "--format", "openmetrics",
                         os.path.join(documents, name + ".json")])
            self.assertEqual(r.returncode, 0, r.stderr)
            tests = {}
            for line in r.stdout.splitlines():
                if line.startswith("kestrum_transfer_latency_seconds_"):
                    series, value = line.rsplit(" ", 1)
                    kind, labels = series[len("kestrum_transfer_latency_seconds_"):].split("{")
                    test = labels.split(",le=")[0].rstrip("}")  # test, direction, target
                    le = labels.split('le="')[1].rstrip('"}') if kind == "bucket" else kind
                    tests.setdefault(test, []).append((le, float(value)))
            self.assertTrue(tests, name)
            for test, points in tests.items():
                with self.subTest(document=name, test=test):
                    buckets = [p for p in points if p[0] not in ("sum", "count")]
                    counts = [c for _, c in buckets]
                    self.assertEqual(counts, sorted(counts))
                    self.assertEqual(dict(points)["count"], counts[-1])
                    seen[(name, test)] = [le for le, _ in buckets]
        sets = {tuple(les) for les in seen.values()}
        self.assertEqual(len(sets), 1, {k: len(v) for k, v in seen.items()})
        les = sets.pop()
        self.assertEqual(len(les), 23)
        self.assertEqual(les[0], "1e-06")
        self.assertEqual(les[-2:], ("10", "+Inf"))


if __name__ == "__main__":
    unittest.main()
