"""A device of known behaviour for the sustained write: a loop device over an
ext4 image in memory (/dev/shm), whose writes a block-I/O control group throttles
(cgroup v1 blkio.throttle.write_bps_device, or v2 io.max "MAJ:MIN wbps="),
and a watcher that lowers the limit once the device's own written-bytes
counter (/sys/block/loopN/stat, sectors written) passes a known number.

The loop devices and the control groups are machine-wide: the caller holds
the machine locks "loop" and "cgroup" (kestrum_machine_lock in CMake).
"""

import os
import shutil
import subprocess
import tempfile
import threading
import time

V1 = "/sys/fs/cgroup/blkio"
V2_ROOTS = ("/sys/fs/cgroup/unified", "/sys/fs/cgroup")


def _v2_root():
    for root in V2_ROOTS:
        try:
            with open(os.path.join(root, "cgroup.controllers")) as f:
                if "io" in f.read().split():
                    return root
        except OSError:
            pass
    return None


def unavailable():
    """Why the fixture cannot be had here, or None."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("unshare", "mkfs.ext4", "losetup"):
        if not shutil.which(tool):
            return "needs " + tool
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices"
    if not os.path.exists(os.path.join(V1, "blkio.throttle.write_bps_device")) and not _v2_root():
        return "no block-I/O control group (blkio or io) to throttle with"
    return None


class ThrottledLoop:
    """An ext4 image of `image_mb` MiB on a loop device, and a control group
    whose writes to it are limited. close() undoes all of it."""

    def __init__(self, image_mb):
        # The image lies in memory, so that the throttle is always what
        # limits the device: on the root disk, other programs' writes held
        # it 4% below the limit (19.19 against 20 MB/s beside a test suite
        # and fio writing there).
        self.top = tempfile.mkdtemp(prefix="kestrum-sustained-",
                                    dir="/dev/shm" if os.path.isdir("/dev/shm") else "/var/tmp")
        self.dev = None
        self.group = None
        try:
            self.image = os.path.join(self.top, "ext4.img")
            self.mnt = os.path.join(self.top, "mnt")
            os.mkdir(self.mnt)
            # Written in full (and mkfs told not to punch it back out), so
            # that the device's writes never wait for the backing file's
            # blocks to be allocated: a pass into a new file would otherwise
            # meet that cost on a busy disk and fall below the limit.
            chunk = bytes(4 << 20)
            with open(self.image, "wb") as f:
                for _ in range((image_mb << 20) // len(chunk)):
                    f.write(chunk)
                f.flush()
                os.fsync(f.fileno())
            # Initialised in full now, so that ext4 writes nothing of its own
            # in the background while the counter is watched.
            subprocess.run(["mkfs.ext4", "-q", "-F", "-E",
                            "lazy_itable_init=0,lazy_journal_init=0,nodiscard", self.image],
                           check=True, capture_output=True)
            self.dev = subprocess.run(["losetup", "-f", "--show", self.image], check=True,
                                      capture_output=True, text=True).stdout.strip()
            self.name = os.path.basename(self.dev)
            with open("/sys/block/%s/dev" % self.name) as f:
                self.majmin = f.read().strip()
            self._make_group()
        except BaseException:
            self.close()
            raise

    def _make_group(self):
        leaf = "kestrum-sustained-%d" % os.getpid()
        if os.path.exists(os.path.join(V1, "blkio.throttle.write_bps_device")):
            self.group = os.path.join(V1, leaf)
            os.mkdir(self.group)
            self._limit_file = os.path.join(self.group, "blkio.throttle.write_bps_device")
            self._limit_form = self.majmin + " %d"
        else:
            root = _v2_root()
            with open(os.path.join(root, "cgroup.subtree_control"), "w") as f:
                f.write("+io")
            self.group = os.path.join(root, leaf)
            os.mkdir(self.group)
            self._limit_file = os.path.join(self.group, "io.max")
            self._limit_form = self.majmin + " wbps=%d"

    def limit(self, bytes_per_s):
        with open(self._limit_file, "w") as f:
            f.write(self._limit_form % bytes_per_s)

    def written(self):
        """Bytes the device has completed writing since it was set up."""
        with open("/sys/block/%s/stat" % self.name) as f:
            return int(f.read().split()[6]) * 512

    def lower_after(self, at_bytes, low_bps, first_bytes=0):
        """Starts the watcher: once the device has written `first_bytes`
        (whatever goes before the measured write) and
        then `at_bytes` more than now, the limit becomes `low_bps`. Returns
        a Watch; its `bytes` is what the device had written after the
        first `first_bytes` at the moment the limit fell, `at_s` that
        moment on the monotonic clock."""
        return Watch(self, first_bytes + at_bytes, low_bps, first_bytes)

    def run(self, argv, extra=(), timeout=120):
        """Runs `argv` + [the mount point] + `extra` in the control group,
        with the image mounted in a mount namespace of its own."""
        script = 'mount "$1" "$2" && shift 2 && exec "$@"'
        procs = os.path.join(self.group, "cgroup.procs")

        def enter():
            with open(procs, "w") as f:
                f.write(str(os.getpid()))
        return subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
             self.dev, self.mnt] + argv + [self.mnt] + list(extra),
            capture_output=True, text=True, timeout=timeout, preexec_fn=enter)

    def close(self):
        if self.group:
            for _ in range(100):  # the run's processes leave the group as they exit
                try:
                    os.rmdir(self.group)
                    break
                except OSError:
                    time.sleep(0.05)
        if self.dev:
            subprocess.run(["losetup", "-d", self.dev], capture_output=True)
        shutil.rmtree(self.top, ignore_errors=True)


class Watch:
    def __init__(self, loop, at_bytes, low_bps, first_bytes):
        self.loop = loop
        self.bytes = None
        self.at_s = None
        self._first = first_bytes
        self._base = loop.written()
        self._at = at_bytes
        self._low = low_bps
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        # A millisecond between looks: at 40 MB/s the device writes 40 kB in
        # one, well under the 1 MiB of a single transfer.
        while not self._stop.is_set():
            w = self.loop.written() - self._base
            if w >= self._at:
                self.loop.limit(self._low)
                # Both read once the limit is in force, so that a watcher
                # held up between its look and the write (a loaded machine)
                # still names the moment the device slowed down.
                self.at_s = time.monotonic()
                self.bytes = self.loop.written() - self._base - self._first
                return
            time.sleep(0.001)

    def stop(self):
        self._stop.set()
        self._thread.join()
