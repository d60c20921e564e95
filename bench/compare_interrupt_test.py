"""bench/compare undoes its huge-page set-up when it is stopped mid-run.

For SIGTERM and for SIGINT (Ctrl-C), each sent while fio runs with
huge-page buffers: compare exits promptly with 128 + the signal, the fio it
started is gone, the huge pages it added to the pool are taken away again and its
working directory is removed. Exit status 77 (skipped) where huge pages
cannot be had (not root, no hugetlbfs).

    compare_interrupt_test.py COMPARE HOST BARE RUSAGE_RUN DIR
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

NR_HUGEPAGES = "/proc/sys/vm/nr_hugepages"
SKIPPED = 77


def nr_hugepages():
    with open(NR_HUGEPAGES) as f:
        return int(f.read())


def cmdlines():
    """(pid, argv) of every process that can still be read."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        yield int(pid), [a.decode(errors="replace") for a in argv if a]


def fio_huge_pids(marker):
    """fio processes with huge-page buffers working on a file under marker."""
    return [pid for pid, argv in cmdlines()
            if argv and os.path.basename(argv[0]) == "fio"
            and any(a.startswith("--iomem=mmaphuge:") for a in argv)
            and any(marker in a for a in argv)]


def other_compares(own_pid):
    return [pid for pid, argv in cmdlines()
            if pid != own_pid and any(a.endswith("bench/compare") for a in argv[:2])]


def check(signum, compare, host, bare, rusage_run, base):
    work = tempfile.mkdtemp(prefix="interrupt-", dir=base)
    try:
        before = nr_hugepages()
        proc = subprocess.Popen(
            [sys.executable, compare, "--host", host, "--bare", bare,
             "--rusage-run", rusage_run, "--dir", work, "--tests", "SEQ1M Q1T1 Read",
             "--reps", "1", "--size-mb", "64", "--duration-ms", "3000",
             "--no-full-run", "--cli-cmd", ""],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 90
        while not fio_huge_pids(work):
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                err = proc.communicate()[1]
                if "no fio huge column" in err:
                    print(f"skipped: {err.strip()}")
                    return SKIPPED
                return f"fio with huge-page buffers never started:\n{err}"
            time.sleep(0.05)
        during = nr_hugepages()
        proc.send_signal(signum)
        sent = time.monotonic()
        try:
            _, err = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            return f"compare still running 20 s after {signum.name}"
        name = signum.name
        # fio had about 3 s left to run: an exit well before that shows it
        # was stopped rather than waited for.
        took = time.monotonic() - sent
        if took > 1.5:
            return f"{name}: compare took {took:.1f} s to exit (fio left to run out?)"
        if proc.returncode != 128 + signum:
            return f"{name}: exit status {proc.returncode}, not {128 + signum}:\n{err}"
        # compare killed fio's process group and reaped its own child; a
        # killed process in the middle of a transfer ends once the
        # transfer completes, which a loaded machine can make take a
        # moment. fio left to run out would stay for its ~3 s.
        gone_by = time.monotonic() + 1.0
        while fio_huge_pids(work) and time.monotonic() < gone_by:
            time.sleep(0.01)
        if fio_huge_pids(work):
            return f"{name}: fio still running 1 s after compare exited"
        if "huge pages handed back" not in err:
            return f"{name}: no word of the huge pages handed back:\n{err}"
        if os.listdir(work):
            return f"{name}: left behind in {work}: {os.listdir(work)}"
        after = nr_hugepages()
        if after != before:
            others = other_compares(os.getpid())
            if not others:
                return (f"{name}: nr_hugepages {before} before, {during} during, "
                        f"{after} after")
            print(f"{name}: nr_hugepages {before} -> {after}, but other compare "
                  f"runs ({others}) share the pool; not judged")
        print(f"{name}: cleaned up (nr_hugepages {before} -> {during} -> {after})")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    if os.geteuid() != 0 or not os.path.exists(NR_HUGEPAGES):
        print("skipped: needs root and hugetlbfs")
        return SKIPPED
    for signum in (signal.SIGTERM, signal.SIGINT):
        outcome = check(signum, *argv)
        if outcome == SKIPPED:
            return SKIPPED
        if outcome:
            print(f"FAILED: {outcome}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
