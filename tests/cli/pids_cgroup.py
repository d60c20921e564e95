"""A pids cgroup for the CLI's tests: a run whose threads are capped, so
that a test fails to start its workers with EAGAIN at a chosen point."""

import os
import subprocess
import tempfile
import time


def pids_parent():
    """Where a pids cgroup can be made: the v1 hierarchy, or the unified
    one with the controller handed down; None when neither."""
    if os.path.isfile("/sys/fs/cgroup/pids/cgroup.procs"):
        return "/sys/fs/cgroup/pids"
    parent = "/sys/fs/cgroup/unified"
    try:
        with open(os.path.join(parent, "cgroup.subtree_control")) as f:
            return parent if "pids" in f.read().split() else None
    except OSError:
        return None


def in_pids_cgroup(limit, argv, prefix="kestrum-cli-", **run_args):
    """Runs argv in a new pids cgroup of at most `limit` tasks and removes
    the group afterwards; None where no pids cgroup can be made. run_args
    go to subprocess.run (capture_output and a timeout by default)."""
    parent = pids_parent()
    if parent is None:
        return None
    run_args.setdefault("capture_output", True)
    run_args.setdefault("timeout", 60)
    group = tempfile.mkdtemp(prefix=prefix, dir=parent)
    try:
        with open(os.path.join(group, "pids.max"), "w") as f:
            f.write(str(limit))
        script = 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"'
        return subprocess.run(["sh", "-c", script, "sh", group] + argv, **run_args)
    finally:
        # The group can be removed only once its last task has gone.
        for _ in range(50):
            try:
                os.rmdir(group)
                break
            except OSError:
                time.sleep(0.1)
