"""deploy/slurm/kestrum.sbatch run for real on a Slurm cluster on this
machine (deploy/slurm/local-cluster.sh: munged, slurmctld and three slurmd
node names in the foreground, a private configuration): three tasks, one
per node, run one schedule on one shared directory, and the merge gives
the aggregate over the time all three ran. Exits 77 (skipped) when Slurm
cannot start here: not root, no slurm-wlm or munge, ports taken."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["KESTRUM_SOURCE_DIR"]
CLI = os.environ["KESTRUM_CLI"]
CLUSTER = os.path.join(SOURCE, "deploy", "slurm", "local-cluster.sh")
SBATCH = os.path.join(SOURCE, "deploy", "slurm", "kestrum.sbatch")
SKIP = 77


class Slurm(unittest.TestCase):
    work = cluster = env = None  # set by main() once the cluster is up

    def test_three_nodes_run_one_schedule_and_merge(self):
        shared = os.path.join(self.work, "shared")
        os.mkdir(shared)
        results = os.path.join(self.work, "results")
        env = dict(self.env, KESTRUM=CLI, KESTRUM_DIR=shared, KESTRUM_SIZE="64",
                   KESTRUM_TIME="1", KESTRUM_TESTS="seq1m-q1t1-read,rnd4k-q1t1-write",
                   KESTRUM_SLOT="2s", KESTRUM_RESULTS=results,
                   # Room for srun and the 64 MiB fills, more in a sanitizer build.
                   KESTRUM_MARGIN="15" if os.environ.get("KESTRUM_SANITIZE") else "5")
        r = subprocess.run(["sbatch", "--wait", "-N", "3", "-o", os.path.join(self.work, "job.out"),
                            SBATCH], cwd=self.work, env=env, capture_output=True, text=True,
                           timeout=180)
        with open(os.path.join(self.work, "job.out")) as f:
            out = f.read()
        self.assertEqual(r.returncode, 0, r.stderr + out)
        self.assertEqual(sorted(os.listdir(os.path.join(results, "hosts"))),
                         ["n1.json", "n2.json", "n3.json"])
        # Each node's document names the one schedule and its node.
        starts = set()
        for node in ("n1", "n2", "n3"):
            with open(os.path.join(results, "hosts", node + ".json")) as f:
                doc = json.load(f)
            self.assertEqual(doc["host"]["name"], node)
            starts.add((doc["schedule"]["start_at_ns"], doc["schedule"]["slot_ns"]))
        self.assertEqual(len(starts), 1, starts)
        (start, slot), = starts
        self.assertEqual(slot, 2_000_000_000)
        with open(os.path.join(results, "merged.json")) as f:
            merged = json.load(f)
        agg = merged["aggregate"]
        self.assertEqual(agg["start_at_ns"], start)
        self.assertEqual([t["test"] for t in agg["tests"]], ["SEQ1M Q1T1 Read", "RND4K Q1T1 Write"])
        for i, t in enumerate(agg["tests"]):
            with self.subTest(t["test"]):
                self.assertTrue(t["window"], t)
                self.assertEqual(sorted(h["host"] for h in t["hosts"]), ["n1", "n2", "n3"])
                # Every host ran inside the test's slot, so the window does.
                self.assertGreaterEqual(t["window_start_ns"], start + i * slot)
                self.assertLessEqual(t["window_end_ns"], start + (i + 1) * slot)
                self.assertGreater(t["window_ms"], 500)
                self.assertAlmostEqual(sum(h["share"] for h in t["hosts"]), 1.0, places=6)
                self.assertEqual(t["late"], [])
        with open(os.path.join(results, "merged.txt")) as f:
            self.assertIn("Aggregate (one schedule", f.read())
        # Each node's directory under the shared one is gone again.
        self.assertEqual(os.listdir(shared), [])


def main():
    Slurm.work = os.path.realpath(tempfile.mkdtemp(prefix="kestrum-slurm-", dir="/dev/shm"))
    Slurm.cluster = os.path.join(Slurm.work, "cluster")
    try:
        r = subprocess.run(["bash", CLUSTER, "start", Slurm.cluster, "3"], capture_output=True,
                           text=True, timeout=120)
        if r.returncode != 0:
            print(f"Slurm cannot start here:\n{r.stdout}{r.stderr}", file=sys.stderr)
            return SKIP
        Slurm.env = dict(os.environ, SLURM_CONF=os.path.join(Slurm.cluster, "slurm.conf"))
        result = unittest.main(exit=False, verbosity=2).result
        return 0 if result.wasSuccessful() else 1
    finally:
        subprocess.run(["bash", CLUSTER, "stop", Slurm.cluster], capture_output=True, timeout=60)
        shutil.rmtree(Slurm.work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
