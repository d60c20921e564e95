"""The fleet deployments, run as an operator would.

Kubernetes: the manifests and the container build file are checked offline
(parsed with python3-yaml: the command, the volume, the requests, the restart
policy, one pod per node), and collect.sh runs against a kubectl stand-in
that replays pods' logs made by the real command; no cluster is needed.

Ansible: deploy/ansible/playbook.yml runs for real with Debian's ansible
against an inventory of three hosts on this machine (connection local, each
with its own directory on a small tmpfs in a private mount namespace) and
a fourth whose directory does not exist. AnsiblePackage lets the role
install the Debian packages that install.DebianPackages built, into this
machine (serialised with the other package tests by their lock, purged
after); AnsibleBuiltCommand, for the sanitizer presets and non-root runs
where packages cannot be installed, gives the role the built command.
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["KESTRUM_SOURCE_DIR"]
CLI = os.environ["KESTRUM_CLI"]
DEB_DIR = os.environ.get("KESTRUM_DEB_DIR", "")
SANITIZED = os.environ.get("KESTRUM_SANITIZE", "") != ""
DEPLOY = os.path.join(SOURCE, "deploy")
PLAYBOOK = os.path.join(DEPLOY, "ansible", "playbook.yml")
HOSTS = ("node-a", "node-b", "node-c")

sys.path.insert(0, os.path.join(SOURCE, "tests", "install"))
import install_test  # noqa: E402  (the package tests' lock and dpkg helpers)

try:
    import yaml
except ImportError:
    yaml = None


def can_mount():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          capture_output=True).returncode == 0


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{shlex.join(cmd)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
    return r


class Workspace(unittest.TestCase):
    def scratch(self, parent=None):
        d = os.path.realpath(tempfile.mkdtemp(prefix="kestrum-deploy-", dir=parent))
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        return d


@unittest.skipIf(yaml is None, "python3-yaml is not installed")
class Kubernetes(Workspace):
    K8S = os.path.join(DEPLOY, "kubernetes")

    def job(self, name):
        with open(os.path.join(self.K8S, name)) as f:
            docs = list(yaml.safe_load_all(f))
        self.assertEqual(len(docs), 1, name)
        return docs[0]

    def test_jobs(self):
        volumes = {"job-emptydir.yaml": "emptyDir", "job-pvc.yaml": "ephemeral"}
        for name, kind in volumes.items():
            with self.subTest(name):
                job = self.job(name)
                self.assertEqual((job["apiVersion"], job["kind"]), ("batch/v1", "Job"))
                spec = job["spec"]
                self.assertEqual(spec["completionMode"], "Indexed")
                self.assertEqual(spec["completions"], spec["parallelism"])
                self.assertEqual(spec["backoffLimitPerIndex"], 0)  # no rerun on the same node
                pod = spec["template"]["spec"]
                self.assertEqual(pod["restartPolicy"], "Never")
                # One pod per node: required anti-affinity on the pods' own label.
                anti = pod["affinity"]["podAntiAffinity"][
                    "requiredDuringSchedulingIgnoredDuringExecution"]
                self.assertEqual(len(anti), 1)
                self.assertEqual(anti[0]["topologyKey"], "kubernetes.io/hostname")
                labels = spec["template"]["metadata"]["labels"]
                self.assertEqual(anti[0]["labelSelector"]["matchLabels"], labels)

                (c,) = pod["containers"]
                # No root, no privilege, nothing writable but the volume.
                user = pod["securityContext"]
                self.assertIs(user["runAsNonRoot"], True)
                self.assertGreater(user["runAsUser"], 0)
                self.assertGreater(user["runAsGroup"], 0)
                self.assertEqual(user["fsGroup"], user["runAsGroup"])  # the volume is writable
                self.assertEqual(user["runAsUser"], self.image_user()[0])
                confined = c["securityContext"]
                self.assertIs(confined["allowPrivilegeEscalation"], False)
                self.assertIs(confined["readOnlyRootFilesystem"], True)
                self.assertEqual(confined["capabilities"], {"drop": ["ALL"]})
                self.assertNotIn("privileged", confined)
                argv = c["command"] + c["args"]
                self.assertEqual(argv[0], "kestrum")
                self.assertEqual(argv[argv.index("--format") + 1], "json")
                self.assertEqual(argv[argv.index("--label") + 1], "$(NODE_NAME)")
                self.assertIn("-q", argv)
                (env,) = [e for e in c["env"] if e["name"] == "NODE_NAME"]
                self.assertEqual(env["valueFrom"]["fieldRef"]["fieldPath"], "spec.nodeName")
                # The directory measured is the volume's mount.
                (mount,) = c["volumeMounts"]
                self.assertEqual(argv[-1], mount["mountPath"])
                (volume,) = pod["volumes"]
                self.assertEqual(volume["name"], mount["name"])
                self.assertIn(kind, volume)
                self.assertEqual(set(c["resources"]["requests"]) >= {"cpu", "memory"}, True)
                self.assertIn("memory", c["resources"]["limits"])
                # The kestrum command line parses: the same options against
                # the real command, with a size the volume holds.
                size_mb = int(argv[argv.index("-s") + 1])
                if kind == "emptyDir":
                    self.assertGreaterEqual(self.quantity(volume["emptyDir"]["sizeLimit"]),
                                            size_mb << 20)
                    self.assertIn("ephemeral-storage", c["resources"]["requests"])
                else:
                    claim = volume["ephemeral"]["volumeClaimTemplate"]["spec"]
                    self.assertTrue(claim["storageClassName"])
                    self.assertGreaterEqual(
                        self.quantity(claim["resources"]["requests"]["storage"]), size_mb << 20)
                r = subprocess.run([CLI] + argv[1:-1] + ["--help"], capture_output=True,
                                   text=True)
                self.assertEqual(r.returncode, 0, r.stderr)

    @staticmethod
    def quantity(text):
        units = {"Ki": 1 << 10, "Mi": 1 << 20, "Gi": 1 << 30, "Ti": 1 << 40}
        m = re.fullmatch(r"(\d+)(Ki|Mi|Gi|Ti)?", text)
        return int(m.group(1)) * units.get(m.group(2), 1)

    def container_file(self):
        with open(os.path.join(self.K8S, "Containerfile")) as f:
            return [x for x in f.read().replace("\\\n", " ").splitlines()
                    if x.strip() and not x.startswith("#")]

    def image_user(self):
        """The image's USER as (uid, gid): numbers, so that a runtime can
        check runAsNonRoot without the image's /etc/passwd."""
        (user,) = [x.split()[1] for x in self.container_file() if x.startswith("USER ")]
        m = re.fullmatch(r"(\d+):(\d+)", user)
        self.assertIsNotNone(m, user)
        return int(m.group(1)), int(m.group(2))

    def test_shared_job(self):
        """job-shared.yaml: every pod mounts one ReadWriteMany claim and runs
        on the schedule of the Job's environment; the command line, with the
        environment put in as the kubelet does, passes the command's
        checks."""
        with open(os.path.join(self.K8S, "job-shared.yaml")) as f:
            claim, job = list(yaml.safe_load_all(f))
        self.assertEqual(claim["kind"], "PersistentVolumeClaim")
        self.assertEqual(claim["spec"]["accessModes"], ["ReadWriteMany"])
        self.assertEqual(job["spec"]["completionMode"], "Indexed")
        pod = job["spec"]["template"]["spec"]
        (volume,) = pod["volumes"]
        self.assertEqual(volume["persistentVolumeClaim"]["claimName"], claim["metadata"]["name"])
        (c,) = pod["containers"]
        argv = c["command"] + c["args"]
        self.assertEqual(argv[argv.index("--start-at") + 1], "$(KESTRUM_START_AT)")
        self.assertEqual(argv[argv.index("--slot") + 1], "$(KESTRUM_SLOT)")
        env = {e["name"]: e.get("value") for e in c["env"]}
        self.assertLessEqual({"NODE_NAME", "KESTRUM_START_AT", "KESTRUM_SLOT"}, set(env))
        env["NODE_NAME"] = "worker-1"
        expanded = [re.sub(r"\$\((\w+)\)", lambda m: env[m.group(1)], a) for a in argv]
        self.assertEqual(expanded[-1], c["volumeMounts"][0]["mountPath"])
        r = subprocess.run([CLI] + expanded[1:-1] + ["--dry-run", self.scratch("/dev/shm")],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_container_file(self):
        lines = self.container_file()
        self.assertRegex(lines[0], r"^FROM debian:\S+$")
        run_line = " ".join(x for x in lines if x.startswith("RUN "))
        self.assertIn("apt-get install", run_line)
        for deb in ("libkestrum1_*.deb", "kestrum_*.deb"):
            self.assertIn(deb, run_line)
        self.assertIn('ENTRYPOINT ["kestrum"]', lines)
        uid, gid = self.image_user()
        self.assertGreater(uid, 0)
        self.assertGreater(gid, 0)
        # The account is made in the image, after the packages.
        self.assertRegex(run_line, rf"apt-get install .*&& useradd .*--uid {uid} ")
        self.assertLess(lines.index(f"USER {uid}:{gid}"), lines.index('ENTRYPOINT ["kestrum"]'))

    def test_the_pods_user_runs_kestrum(self):
        """The Job's command as its pod runs it: as the manifest's user and
        group with fsGroup's supplementary group, no capability, no new
        privileges, every file system read-only but the volume; on the
        volumes a pod may get (emptyDir's world-writable directory, a volume
        owned by root and given to fsGroup, one the user owns)."""
        if not can_mount() or shutil.which("setpriv") is None:
            self.skipTest("needs root, unshare and setpriv")
        pod = self.job("job-emptydir.yaml")["spec"]["template"]["spec"]
        user = pod["securityContext"]
        uid, gid, group = user["runAsUser"], user["runAsGroup"], user["fsGroup"]
        (c,) = pod["containers"]
        argv = c["command"] + c["args"]
        # The same options with a short run; the volume is this test's.
        argv[argv.index("-s") + 1] = "64"
        argv[argv.index("-t") + 1] = "1"
        argv = [CLI] + argv[1:-1] + ["--tests", "rnd4k-q1t1-read"]
        argv = [a.replace("$(NODE_NAME)", "node-1") for a in argv]
        volumes = [
            ("emptyDir", f"uid=0,gid=0,mode=0777"),
            ("a volume given to fsGroup", f"uid=0,gid={group},mode=2775"),
            ("a volume the user owns", f"uid={uid},gid={gid},mode=0755"),
        ]
        work = self.scratch()
        os.chmod(work, 0o755)  # the path to the volume, as / is to /data
        data = os.path.join(work, "data")
        os.mkdir(data)
        script = ('mount -t tmpfs -o "size=128m,$2" kestrum-volume "$1" && '
                  'mount -o remount,bind,ro / && shift 2 && exec "$@"')
        confine = ["setpriv", f"--reuid={uid}", f"--regid={gid}", f"--groups={group}",
                   "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all", "--"]
        for what, options in volumes:
            with self.subTest(what):
                r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                    script, "sh", data, options] + confine + argv + [data],
                                   capture_output=True, text=True, timeout=120, cwd="/")
                self.assertEqual(r.returncode, 0, r.stderr)
                doc = json.loads(r.stdout)
                self.assertEqual(doc["host"]["name"], "node-1")
                self.assertEqual(doc["target"]["dir"], data)
                self.assertIn("rnd4k-q1t1-read", doc["summary"])

    # kubectl as collect.sh calls it (get job, get pods, logs POD), answering
    # from a file of pods; its -o jsonpath=... templates are evaluated the
    # way kubectl does for the forms used ({.a.b}, {"text"}, {range}/{end}).
    KUBECTL = r"""#!/usr/bin/env python3
import json, re, sys
with open(sys.argv[0] + ".json") as f:
    cluster = json.load(f)

def field(obj, path):
    for key in path.strip(".").split("."):
        obj = obj.get(key) if isinstance(obj, dict) else None
    return "" if obj is None else str(obj)

def render(tokens, obj):
    out, i = "", 0
    while i < len(tokens):
        t = tokens[i]
        if t.startswith("range "):
            depth, j = 1, i + 1
            while depth:
                depth += tokens[j].startswith("range ") - (tokens[j] == "end")
                j += 1
            for item in obj[t.split()[1].strip(".").removesuffix("[*]")]:
                out += render(tokens[i + 1:j - 1], item)
            i = j
            continue
        out += json.loads(t) if t.startswith('"') else field(obj, t)
        i += 1
    return out

def jsonpath(obj, args):
    (o,) = [a for a in args if a.startswith("jsonpath=")]
    tokens = re.findall(r'\{((?:"[^"]*"|[^}"])*)\}', o[len("jsonpath="):])
    sys.stdout.write(render(tokens, obj))

a = sys.argv[1:]
if a[:2] == ["get", "job"] and a[2] == cluster["job"]:
    jsonpath({"status": {"active": 0}}, a)
elif a[:2] == ["get", "pods"] and a[2:4] == ["-l", "job-name=" + cluster["job"]]:
    jsonpath({"items": [{"metadata": {"name": n}, "status": {"phase": p}}
                        for n, p, _ in cluster["pods"]]}, a)
elif a[0] == "logs":
    (log,) = [x for n, _, x in cluster["pods"] if n == a[1]]
    sys.stdout.write(log)
else:
    sys.exit("kubectl stand-in: " + " ".join(a))
"""

    def test_collect_merges_the_pods_documents(self):
        work = self.scratch("/dev/shm")
        # The pods' logs, made by the real command; stderr shares the log, as
        # in a pod, and the pod's phase follows the command's exit status.
        made = {}
        for node in ("worker-1", "worker-2"):
            run_dir = os.path.join(work, node)
            os.mkdir(run_dir)
            made[node] = subprocess.run(
                [CLI, "-s", "64", "-t", "1", "--mask", "0x40", "--format", "json",
                 "--label", node, run_dir], capture_output=True, text=True, timeout=60)
            self.assertEqual(made[node].returncode, 0, made[node].stderr)
        made["missing"] = subprocess.run([CLI, "--format", "json", "/data/not-here"],
                                         capture_output=True, text=True, timeout=60)
        if can_mount():
            # A run that fails on a file system without a free inode, after
            # the checks: exit 1, with the document of the failed run.
            full = os.path.join(work, "full")
            os.mkdir(full)
            script = 'mount -t tmpfs -o size=128m,nr_inodes=1 none "$1" && shift && exec "$@"'
            made["failed"] = subprocess.run(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", full,
                 CLI, "-s", "64", "-t", "1", "--mask", "0x40", "--format", "json",
                 "--label", "worker-3", full], capture_output=True, text=True, timeout=60)
            self.assertEqual(made["failed"].returncode, 1, made["failed"].stderr)
            self.assertIn('"state":5', made["failed"].stdout)

        stub = os.path.join(work, "kubectl")
        with open(stub, "w") as f:
            f.write(self.KUBECTL)
        os.chmod(stub, 0o755)
        ok = ["worker-1", "worker-2"]
        cases = [
            # what, the pods' runs, exit status, the pods named on stderr
            ("every pod succeeded", ok, 0, []),
            ("a pod's run failed and wrote its document", ok + ["failed"], 1, ["failed"]),
            ("a pod wrote no document", ok + ["missing"], 1, ["missing"]),
            ("no pod wrote a document", ["missing"], 1, ["missing"]),
        ]
        for what, runs, status, named in cases:
            with self.subTest(what):
                if any(r not in made for r in runs):
                    self.skipTest("needs root and unshare for a tmpfs without inodes")
                pods = [(f"kestrum-{i}-{r}", "Succeeded" if made[r].returncode == 0 else "Failed",
                         made[r].stderr + made[r].stdout) for i, r in enumerate(runs)]
                with open(stub + ".json", "w") as f:
                    json.dump({"job": "kestrum", "pods": pods}, f)
                out = os.path.join(work, "results-" + str(len(os.listdir(work))))
                r = subprocess.run([os.path.join(self.K8S, "collect.sh"), "kestrum", out],
                                   capture_output=True, text=True, timeout=60,
                                   env=dict(os.environ, KUBECTL=stub, KESTRUM=CLI))
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                for name, _, _ in pods:
                    self.assertEqual(f"collect.sh: {name} " in r.stderr,
                                     name.split("-", 2)[2] in named, r.stderr)
                if "missing" in runs:
                    self.assertIn(f"collect.sh: kestrum-{runs.index('missing')}-missing wrote "
                                  "no result document", r.stderr)
                if runs == ["missing"]:
                    self.assertIn("collect.sh: no result document from job kestrum", r.stderr)
                    continue
                # Every document is saved and merged, the failed run's too.
                for node in ("worker-1", "worker-2"):
                    self.assertEqual(len([x for x in r.stdout.splitlines()
                                          if x.split()[:2] == [node, "RND4K"]]), 1, r.stdout)
                if "failed" in runs:
                    self.assertIn("No figures  worker-3", r.stdout)
                documents = [n + ".json" for n, _, _ in pods if not n.endswith("-missing")]
                self.assertEqual(sorted(os.listdir(out)),
                                 sorted([n + ".log" for n, _, _ in pods] + documents +
                                        ["merged.txt"]))


class Ansible(Workspace):
    """Runs the playbook on three local hosts and one whose directory is
    missing; subclasses say how kestrum gets there."""

    def playbook(self, extra_vars):
        if shutil.which("ansible-playbook") is None:
            self.skipTest("ansible is not installed")
        if not can_mount():
            self.skipTest("needs root and unshare to mount the hosts' tmpfs")
        work = self.scratch()
        mnt = os.path.join(work, "mnt")
        os.mkdir(mnt)
        inventory = {"kestrum": {
            "hosts": {h: {"kestrum_dir": os.path.join(mnt, h)} for h in HOSTS},
            "vars": {"ansible_connection": "local",
                     "ansible_python_interpreter": "/usr/bin/python3"}}}
        inventory["kestrum"]["hosts"]["node-x"] = {"kestrum_dir": os.path.join(mnt, "missing")}
        inv = os.path.join(work, "inventory.json")  # YAML's subset: ansible reads it
        with open(inv, "w") as f:
            json.dump(inventory, f)
        results = os.path.join(work, "results")
        extra = {"kestrum_results_dir": results, "kestrum_size_mb": 64, "kestrum_time_s": 1,
                 "kestrum_tests": "rnd4k-q1t1-read", **extra_vars}
        dirs = " ".join(shlex.quote(os.path.join(mnt, h)) for h in HOSTS)
        script = f'mount -t tmpfs -o size=320m kestrum-hosts "$1" && mkdir {dirs} && shift && exec "$@"'
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                            "sh", mnt, "ansible-playbook", "-i", inv, PLAYBOOK,
                            "-e", json.dumps(extra)],
                           capture_output=True, text=True, timeout=200,
                           env=self.ansible_env(work))
        return r, results

    @staticmethod
    def ansible_env(work):
        # A configuration of its own: none of the machine's or the user's.
        config = os.path.join(work, "ansible.cfg")
        with open(config, "w") as f:
            f.write("[defaults]\n")
        return install_test.clean_env(
            ANSIBLE_NOCOLOR="1", ANSIBLE_LOCAL_TEMP=os.path.join(work, "local"),
            ANSIBLE_REMOTE_TMP=os.path.join(work, "remote"), ANSIBLE_CONFIG=config,
            HOME=work, PATH=os.path.dirname(CLI) + ":" + install_test.SYSTEM_PATH)

    def check(self, r, results):
        out = r.stdout + r.stderr
        # node-x fails alone; the play says so and merges the other three.
        self.assertEqual(r.returncode, 2, out)
        recap = dict(re.findall(r"^(\S+)\s+: ok=\d+\s+changed=\d+\s+unreachable=0\s+failed=(\d)",
                                r.stdout, re.M))
        self.assertEqual(recap, {"localhost": "0", "node-a": "0", "node-b": "0", "node-c": "0",
                                 "node-x": "1"}, out)
        self.assertRegex(r.stdout, r"fatal: \[node-x\].*no such directory")
        self.assertIn("no result document from node-x", r.stdout)
        self.assertEqual(sorted(os.listdir(results)),
                         sorted([h + ".json" for h in HOSTS] + ["merged.json", "merged.txt"]))
        with open(os.path.join(results, "merged.txt")) as f:
            merged = f.read()
        rows = [x.split()[0] for x in merged.splitlines() if x.split()[1:3] == ["RND4K", "Q1T1"]]
        self.assertEqual(rows, list(HOSTS), merged)
        self.assertIn("Fleet summary", merged)
        with open(os.path.join(results, "merged.json")) as f:
            j = json.load(f)
        self.assertEqual([d["host"] for d in j["documents"]], list(HOSTS))
        self.assertEqual(j["fleet"]["rnd4k-q1t1-read"]["hosts"], 3)
        for h in HOSTS:
            with open(os.path.join(results, h + ".json")) as f:
                doc = json.load(f)
            self.assertEqual(doc["host"]["name"], h)
            self.assertEqual(doc["target"]["dir"], os.path.join(os.path.dirname(results), "mnt", h))
        return merged


class AnsibleHostNames(Workspace):
    """Inventory names that are no file names: the controller's files stay
    in kestrum_results_dir, one per host, and nothing outside is touched."""

    @staticmethod
    def play(work, hosts, extra, **env):
        """ansible-playbook on `hosts` of this machine (connection local),
        running the built command; `env` is added to the environment."""
        inv = os.path.join(work, "inventory.json")  # YAML's subset: ansible reads it
        with open(inv, "w") as f:
            json.dump({"kestrum": {"hosts": hosts, "vars": {
                "ansible_connection": "local",
                "ansible_python_interpreter": "/usr/bin/python3"}}}, f)
        extra = {"kestrum_size_mb": 64, "kestrum_time_s": 1, "kestrum_tests": "rnd4k-q1t1-read",
                 "kestrum_install": "none", "kestrum_command": CLI, "kestrum_merge_command": CLI,
                 **extra}
        return subprocess.run(["ansible-playbook", "-i", inv, PLAYBOOK, "-e", json.dumps(extra)],
                              capture_output=True, text=True, timeout=200, cwd=work,
                              env=dict(Ansible.ansible_env(work), **env))

    def setUp(self):
        if shutil.which("ansible-playbook") is None:
            self.skipTest("ansible is not installed")

    def test_hostile_names_name_no_path(self):
        work = self.scratch("/dev/shm")
        results = os.path.join(work, "results")
        os.mkdir(results)
        # What the names would reach if used as they are, with content of
        # its own that must survive the play.
        victim = os.path.join(work, "victim")
        os.mkdir(victim)
        kept = {os.path.join(victim, "evil.json"): "not the play's\n",
                os.path.join(work, "results.json"): "nor this\n"}
        for path, text in kept.items():
            with open(path, "w") as f:
                f.write(text)
        names = [
            "node-a",            # a plain name keeps its form
            "../victim/evil",    # climbs out of kestrum_results_dir
            "..",                # the parent's own name
            "a/b", "a_b",        # one sanitised form, two hosts
            "merged",            # the merged report's name
            ".hidden",
            "x" * 80,            # longer than the form allows
            "tab\tand\nnewline",
        ]
        hosts = {}
        for i, name in enumerate(names):
            d = os.path.join(work, f"host-{i}")
            os.mkdir(d)
            hosts[name] = {"kestrum_dir": d}
        r = self.play(work, hosts, {"kestrum_results_dir": results})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for path, text in kept.items():
            with open(path) as f:
                self.assertEqual(f.read(), text, path)
        self.assertEqual(sorted(os.listdir(victim)), ["evil.json"])
        # One document per host, each a plain file name in the directory.
        files = sorted(os.listdir(results))
        self.assertIn("node-a.json", files)
        docs = {}
        for name in files:
            path = os.path.join(results, name)
            self.assertTrue(os.path.isfile(path) and not os.path.islink(path), name)
            if name in ("merged.txt", "merged.json"):
                continue
            self.assertRegex(name, r"^[A-Za-z0-9_][A-Za-z0-9_.-]{0,76}\.json$")
            with open(path) as f:
                docs[json.load(f)["host"]["name"]] = name
        self.assertEqual(sorted(docs), sorted(names))
        with open(os.path.join(results, "merged.json")) as f:
            self.assertEqual(sorted(d["host"] for d in json.load(f)["documents"]), sorted(names))

    def test_results_go_to_a_new_temporary_directory(self):
        # Without kestrum_results_dir nothing is written beside the
        # playbook (the checkout): the results get a directory of their own
        # in the controller's temporary directory, and the play names it.
        work = self.scratch("/dev/shm")
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp)
        host_dir = os.path.join(work, "host")
        os.mkdir(host_dir)
        beside = sorted(os.listdir(os.path.dirname(PLAYBOOK)))
        named = set()
        for _ in range(2):  # two plays, two directories
            r = self.play(work, {"node-a": {"kestrum_dir": host_dir}}, {}, TMPDIR=tmp)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            named.update(re.findall(r'"results in (.*)"', r.stdout))
        self.assertEqual(sorted(os.listdir(os.path.dirname(PLAYBOOK))), beside)
        made = sorted(d for d in os.listdir(tmp) if d.startswith("kestrum-results."))
        self.assertEqual(len(made), 2, os.listdir(tmp))
        for d in made:
            path = os.path.join(tmp, d)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o700)
            self.assertEqual(sorted(os.listdir(path)), ["merged.json", "merged.txt", "node-a.json"])
        self.assertEqual(named, {os.path.join(tmp, d) for d in made})


@unittest.skipUnless(SANITIZED or os.geteuid() != 0,
                     "the plain preset runs the playbook with the Debian packages "
                     "(AnsiblePackage)")
class AnsibleBuiltCommand(Ansible):
    def test_playbook(self):
        r, results = self.playbook({"kestrum_install": "none", "kestrum_command": CLI,
                                    "kestrum_merge_command": CLI})
        self.check(r, results)


@unittest.skipIf(SANITIZED, "the packages are Debian's build of the sources, not this "
                 "preset's: the plain preset installs them")
@unittest.skipIf(os.geteuid() != 0, "installing the packages needs root")
class AnsiblePackage(Ansible):
    PACKAGES = ("libkestrum1", "kestrum")

    def test_playbook_installs_the_packages(self):
        debs = os.listdir(DEB_DIR) if DEB_DIR and os.path.isdir(DEB_DIR) else []
        self.assertTrue(any(d.startswith("kestrum_") for d in debs),
                        f"{DEB_DIR} holds {debs}: install.DebianPackages makes them")
        self.enterContext(install_test.machine_lock())
        marker = install_test.DebianInstall.MARKER
        if install_test.installed():
            self.assertTrue(os.path.exists(marker),
                            f"{', '.join(install_test.installed())} installed on this machine, "
                            "not by a test: remove them first")
            self.purge()
        self.addCleanup(self.purge)
        open(marker, "w").close()
        # One package database for the three hosts: one install at a time.
        r, results = self.playbook({"kestrum_deb_dir": DEB_DIR, "kestrum_install_throttle": 1,
                                    "kestrum_merge_command": "/usr/bin/kestrum"})
        self.assertEqual(sorted(install_test.installed()), sorted(self.PACKAGES), r.stdout)
        self.check(r, results)

    def purge(self):
        install_test.dpkg("--purge", *install_test.PACKAGES)
        self.assertEqual(install_test.installed(), [])
        self.assertFalse(os.path.lexists("/usr/bin/kestrum"))
        if os.path.exists(install_test.DebianInstall.MARKER):
            os.remove(install_test.DebianInstall.MARKER)


if __name__ == "__main__":
    unittest.main()
