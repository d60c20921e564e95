"""Tests of the Python binding, driving the real libkestrum through its ABI.

Runs are short and small (64 MiB, 1000 ms) and use /dev/shm, which supports
direct I/O. Sessions whose arguments are only being checked point at a
directory that does not exist, so their run ends at once without writing.
"""

import contextlib
import ctypes
import dataclasses
import gc
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

import kestrum

# Temporary directories go to /dev/shm where it exists (a tmpfs with direct
# I/O), else to the default temporary directory.
SHM = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
BAD_ID = b'{"error":"bad id"}'
FILL_ERROR = "failed to create test file (disk full or access denied)"
LABELS = ["SEQ1M Q8T1 Read", "SEQ1M Q8T1 Write", "SEQ1M Q1T1 Read",
          "SEQ1M Q1T1 Write", "RND4K Q32T1 Read", "RND4K Q32T1 Write",
          "RND4K Q1T1 Read", "RND4K Q1T1 Write"]
ROW_NAMES = ["SEQ1M Q8T1", "SEQ1M Q1T1", "RND4K Q32T1", "RND4K Q1T1"]
FIGURES = ["mbps", "iops", "lat_us"]
# What run() raises for a missing directory once its arguments pass: the
# library's fill error, or, over the host core, the precheck's refusal.
if kestrum.features.prechecks:
    REACHED = (kestrum.DirectoryNotFoundError, "no such directory")
else:
    REACHED = (kestrum.RunError, FILL_ERROR)


def parse_strict(raw):
    """Parses a report as strict JSON: strict UTF-8, one line, no
    duplicate keys, no NaN or Infinity."""
    if b"\n" in raw or b"\r" in raw:
        raise ValueError("report spans lines: %r" % raw)
    text = raw.decode("utf-8")

    def unique(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError("duplicate key in %r" % raw)
        return dict(pairs)

    def no_constant(name):
        raise ValueError("%s in %r" % (name, raw))

    return json.loads(text, object_pairs_hook=unique,
                      parse_constant=no_constant)


def expected_dir(raw):
    """The text a report must show for the directory bytes `raw`: control
    characters dropped, each complete valid UTF-8 character kept, and every
    other byte shown as U+FFFD (Python's strict decoder judges validity)."""
    out = []
    i = 0
    while i < len(raw):
        c = raw[i]
        if c < 0x20:
            i += 1
            continue
        if c < 0x80:
            out.append(chr(c))
            i += 1
            continue
        n = 2 if 0xC2 <= c <= 0xDF else 3 if 0xE0 <= c <= 0xEF else \
            4 if 0xF0 <= c <= 0xF4 else 0
        try:
            if n == 0:
                raise UnicodeDecodeError("utf-8", raw, i, i + 1, "lead byte")
            out.append(raw[i:i + n].decode("utf-8"))
            i += n
        except UnicodeDecodeError:
            out.append("\ufffd")
            i += 1
    return "".join(out)


@contextlib.contextmanager
def driver_held():
    """Keeps a thread started from this one (a session's driver) off the CPU
    until this thread blocks: both share one CPU, and this one runs under
    SCHED_FIFO, which the new thread inherits and is queued behind. Without
    the right to SCHED_FIFO, or where thread creation itself waits for the
    new thread (ThreadSanitizer), the driver usually, not always, waits: the
    callers check that what they read was read in state 0."""
    affinity = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(affinity)})
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
        held = True
    except OSError:
        held = False
    try:
        yield
    finally:
        if held:
            os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
        os.sched_setaffinity(0, affinity)


def has_detail():
    """Whether the library under test has the detail report (1.1)."""
    return hasattr(kestrum.lib(), "kestrum_detail")


def zero_rows():
    row = ('{"test":"%s","read_done":0,"read_mbps":0.00,"read_iops":0.0,'
           '"read_lat_us":0.0,"write_done":0,"write_mbps":0.00,'
           '"write_iops":0.0,"write_lat_us":0.0}')
    return ",".join(row % name for name in ROW_NAMES)


class KestrumTest(unittest.TestCase):
    def setUp(self):
        self.lib = kestrum.lib()
        self.tmp = tempfile.mkdtemp(prefix="kestrum-py-", dir=SHM)
        self.addCleanup(self.remove_tmp)
        # Runs after the test's own cleanups have freed its sessions.
        self.addCleanup(self.check_no_slot_left)

    def remove_tmp(self):
        shutil.rmtree(self.tmp)

    def check_no_slot_left(self):
        left = [i for i in range(kestrum.MAX_SESSIONS)
                if self.lib.kestrum_status(i) != -1]
        for i in left:
            self.lib.kestrum_free(i)
        self.assertEqual(left, [], "sessions left in use")

    def missing(self, name="missing"):
        return os.path.join(self.tmp, "absent", name)

    def real_dir(self, name=b"run"):
        path = os.path.join(os.fsencode(self.tmp), name)
        os.mkdir(path)
        return path

    def start(self, *args):
        s = kestrum.start(*args)
        self.addCleanup(s.free)
        return s

    def poll_until(self, session, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            p = session.progress()
            if predicate(p):
                return p
            if time.monotonic() > deadline:
                self.fail("no progress report matched; last %r" % p)
            time.sleep(0.005)


class StartArgumentsTest(KestrumTest):
    # (what, dir length or None for a plain missing dir, size_mb, tests,
    #  duration_ms, None when accepted, else the binding's message)
    CASES = [
        ("size below minimum", None, 63, 1, 1000,
         "size_mb 63 is below the minimum 64"),
        ("size at minimum", None, 64, 1, 1000, None),
        ("size at maximum", None, 32768, 1, 1000, None),
        ("size above maximum", None, 32769, 1, 1000,
         "size_mb 32769 is above the maximum 32768"),
        ("negative size", None, -1, 1, 1000,
         "size_mb -1 is below the minimum 64"),
        ("empty mask", None, 64, 0, 1000,
         "tests 0 selects no test; the minimum is 1"),
        ("all tests", None, 64, 255, 1000, None),
        ("mask above all tests", None, 64, 256, 1000,
         "tests 256 is above the maximum 255 (Tests.ALL)"),
        ("duration below minimum", None, 64, 1, 999,
         "duration_ms 999 is below the minimum 1000"),
        ("duration at maximum", None, 64, 1, 60000, None),
        ("duration above maximum", None, 64, 1, 60001,
         "duration_ms 60001 is above the maximum 60000"),
        ("empty dir", 0, 64, 1, 1000, "directory is empty"),
        ("dir of 959 bytes", 959, 64, 1, 1000, None),
        ("dir of 960 bytes", 960, 64, 1, 1000,
         "directory of 960 bytes is above the maximum 959 bytes"),
    ]
    # Beyond the C types: ctypes would wrap these modulo 2**32 into
    # accepted values, so the binding must refuse them itself.
    UNREPRESENTABLE = [
        ("size beyond int32", 2**32 + 64, 1, 1000),
        ("mask beyond uint32", 64, 2**32 + 1, 1000),
        ("negative mask", 64, -(2**32) + 1, 1000),
        ("duration beyond uint32", 64, 1, 2**32 + 1000),
    ]

    def dir_for(self, length):
        d = os.fsencode(self.missing())
        if length is None:
            return d
        return (d + b"/" + b"x" * length)[:length]

    def test_limits(self):
        for what, length, size, mask, duration, refusal in self.CASES:
            with self.subTest(what):
                d = self.dir_for(length)
                if refusal is None:
                    s = kestrum.start(d, size, mask, duration)
                    self.assertIn(s.id, range(kestrum.MAX_SESSIONS))
                    self.assertIn(s.status(), range(6))
                    s.free()
                else:
                    with self.assertRaises(kestrum.InvalidArgumentError) as cm:
                        kestrum.start(d, size, mask, duration)
                    self.assertIsInstance(cm.exception, ValueError)
                    self.assertEqual(str(cm.exception), refusal)
                # The library itself, not only the binding, draws the line.
                sid = self.lib.kestrum_start(d, size, mask, duration)
                self.lib.kestrum_free(sid)
                if refusal is None:
                    self.assertIn(sid, range(kestrum.MAX_SESSIONS))
                else:
                    self.assertEqual(sid, -1)

    def test_values_the_c_types_cannot_hold(self):
        for what, size, mask, duration in self.UNREPRESENTABLE:
            with self.subTest(what):
                with self.assertRaises(kestrum.InvalidArgumentError):
                    kestrum.start(self.missing(), size, mask, duration)

    def test_null_dir_is_refused_by_the_library(self):
        self.assertEqual(self.lib.kestrum_start(None, 64, 1, 1000), -1)

    def test_binding_refuses_what_the_c_text_cannot_carry(self):
        with self.assertRaises(kestrum.InvalidArgumentError):
            kestrum.start(self.missing() + "\0tail", 64, 1, 1000)
        with self.assertRaises(TypeError):
            kestrum.start(42, 64, 1, 1000)
        with self.assertRaises(TypeError):
            kestrum.start(self.missing(), 64.0, 1, 1000)

    def test_dir_types_reach_the_library_as_the_same_bytes(self):
        raw = os.fsencode(self.missing()) + b"-\xff"
        for d in (raw, os.fsdecode(raw), pathlib.Path(os.fsdecode(raw))):
            with self.subTest(type(d).__name__):
                with kestrum.start(d, 64, 1, 1000) as s:
                    self.assertEqual(s.directory, raw)
                    self.assertEqual(s.wait(0.001), kestrum.ERROR)

    def test_busy_directory_is_refused_until_its_run_ends(self):
        d = self.real_dir()
        first = self.start(d, 64, 1, 1000)
        for alias in (d, d + b"/"):
            with self.subTest(alias):
                with self.assertRaises(kestrum.InvalidArgumentError) as cm:
                    kestrum.start(alias, 64, 1, 1000)
                self.assertIn("still-running session", str(cm.exception))
        first.cancel()
        self.assertEqual(first.wait(0.005), kestrum.CANCELLED)
        # The ended session still holds its slot but no longer the directory.
        second = self.start(d, 64, 1, 1000)
        second.cancel()
        self.assertEqual(second.wait(0.005), kestrum.CANCELLED)


def raw_start_plan(lib, directory, rows, size_mb=64, pause_ms=0,
                   data=kestrum.DATA_UNIQUE, engine=kestrum.ENGINE_AUTO):
    """kestrum_start_plan with the plan as given, past the binding's own
    checks: the library's answer to it."""
    c_rows = (kestrum._CRow * max(len(rows), 1))(*[
        kestrum._CRow(ctypes.sizeof(kestrum._CRow), int(r.random), r.read_pct,
                      r.block_size, r.in_flight, r.threads, r.duration_ms)
        for r in rows])
    plan = kestrum._CPlan(ctypes.sizeof(kestrum._CPlan), len(rows), c_rows, size_mb,
                          pause_ms, data, engine, 0, 0, 0)
    return kestrum._start_plan_call(lib)(directory, ctypes.byref(plan))


class StartPlanTest(KestrumTest):
    ROW = kestrum.Row(random=True, read_pct=0, block_size=4096, duration_ms=1000)
    # (what, rows, keyword arguments, None when accepted, else the
    #  binding's message); the library draws each line as well.
    CASES = [
        ("no rows", [], {}, "rows must hold 1 to 16 rows, not 0"),
        ("16 rows", [ROW] * 16, {}, None),
        ("17 rows", [ROW] * 17, {}, "rows must hold 1 to 16 rows, not 17"),
        ("block of 512", [dataclasses.replace(ROW, block_size=512)], {}, None),
        ("block of 256", [dataclasses.replace(ROW, block_size=256)], {},
         "rows[0].block_size 256 is below the minimum 512"),
        ("block of 12 KiB", [dataclasses.replace(ROW, block_size=12288)], {},
         "rows[0].block_size must be a power of two, not 12288"),
        ("block of 128 MiB", [dataclasses.replace(ROW, block_size=128 << 20)], {},
         "rows[0].block_size 134217728 is above the maximum 67108864"),
        ("read share of 101", [dataclasses.replace(ROW, read_pct=101)], {},
         "rows[0].read_pct 101 is above the maximum 100"),
        ("a 70/30 mix", [dataclasses.replace(ROW, read_pct=70)], {}, None),
        ("no transfer in flight", [dataclasses.replace(ROW, in_flight=0)], {},
         "rows[0].in_flight 0 is below the minimum 1"),
        ("257 in flight", [dataclasses.replace(ROW, in_flight=257)], {},
         "rows[0].in_flight 257 is above the maximum 256"),
        ("65 threads", [dataclasses.replace(ROW, threads=65)], {},
         "rows[0].threads 65 is above the maximum 64"),
        ("duration of 999 ms", [dataclasses.replace(ROW, duration_ms=999)], {},
         "rows[0].duration_ms 999 is below the minimum 1000"),
        ("one pass of a random row", [dataclasses.replace(ROW, duration_ms=0)], {},
         "rows[0].duration_ms 0 (one pass over the file) needs a sequential "
         "write row"),
        ("one pass", [kestrum.Row(False, 0, 1 << 20, duration_ms=0)], {}, None),
        ("size of 63 MiB", [ROW], {"size_mb": 63},
         "size_mb 63 is below the minimum 64"),
        ("size above 32 GiB", [ROW], {"size_mb": 65536}, None),
        ("pause of 600 s", [ROW, ROW], {"pause_ms": 600000}, None),
        ("pause above 600 s", [ROW], {"pause_ms": 600001},
         "pause_ms 600001 is above the maximum 600000"),
        ("data 3", [ROW], {"data": 3}, "data 3 is above the maximum 2"),
        ("engine 3", [ROW], {"engine": 3}, "engine 3 is above the maximum 2"),
    ]

    def test_limits(self):
        d = os.fsencode(self.missing())
        for what, rows, kwargs, refusal in self.CASES:
            with self.subTest(what):
                size_mb = kwargs.get("size_mb", 64)
                others = {k: v for k, v in kwargs.items() if k != "size_mb"}
                if refusal is None:
                    s = kestrum.start_plan(d, rows, size_mb, **others)
                    self.assertIn(s.id, range(kestrum.MAX_SESSIONS))
                    s.free()
                else:
                    with self.assertRaises(kestrum.InvalidArgumentError) as cm:
                        kestrum.start_plan(d, rows, size_mb, **others)
                    self.assertEqual(str(cm.exception), refusal)
                sid = raw_start_plan(self.lib, d, rows, size_mb, **others)
                self.lib.kestrum_free(sid)
                if refusal is None:
                    self.assertIn(sid, range(kestrum.MAX_SESSIONS))
                else:
                    self.assertEqual(sid, kestrum.E_ARG)

    def test_rows_of_another_type_are_refused(self):
        with self.assertRaises(kestrum.InvalidArgumentError):
            kestrum.start_plan(self.missing(), [(True, 0, 4096)], 64)
        with self.assertRaises(kestrum.InvalidArgumentError):
            kestrum.start_plan(self.missing(),
                               [dataclasses.replace(self.ROW, random=1)], 64)

    def test_a_plan_reports_each_of_its_rows(self):
        rows = [kestrum.Row(True, 70, 4096, threads=2, duration_ms=1000),
                kestrum.Row(False, 100, 131072, in_flight=2, duration_ms=1000)]
        with kestrum.start_plan(self.real_dir(), rows, 64,
                                engine=kestrum.ENGINE_THREADS) as s:
            self.assertEqual(s.wait(0.01, timeout=60), kestrum.DONE)
            result, detail = s.result(), s.detail()
        # Unique data unless asked otherwise, as the command line's.
        self.assertEqual(result["settings"]["data"], "unique")
        self.assertEqual(detail["data"], "unique")
        self.assertEqual(detail["schema"], kestrum.DETAIL_SCHEMA_PLAN)
        self.assertEqual([r["test"] for r in result["rows"]],
                         ["RND4K Q1T2 Mix70", "SEQ128K Q2T1 Read"])
        for got, row in zip(result["rows"], rows):
            with self.subTest(got["test"]):
                self.assertEqual(got["done"], 1)
                self.assertEqual(
                    [got[k] for k in ("random", "read_pct", "block_size", "in_flight",
                                      "threads", "duration_ms")],
                    [int(row.random), row.read_pct, row.block_size, row.in_flight,
                     row.threads, row.duration_ms])
                sides = [k for k in ("read", "write") if k in got]
                self.assertEqual(sides, ["read", "write"] if row.read_pct < 100
                                 else ["read"])
                for side in sides:
                    self.assertGreater(got[side]["iops"], 0)


class SlotTest(KestrumTest):
    def test_four_slots(self):
        sessions = [self.start(self.missing(str(i)), 64, 1, 1000)
                    for i in range(kestrum.MAX_SESSIONS)]
        self.assertEqual([s.id for s in sessions], [0, 1, 2, 3])
        # Ended sessions keep their slots until freed.
        self.assertEqual([s.wait(0.001) for s in sessions], [kestrum.ERROR] * 4)
        fifth = os.fsencode(self.missing("fifth"))
        with self.assertRaises(kestrum.NoFreeSlotError):
            kestrum.start(fifth, 64, 1, 1000)
        self.assertEqual(self.lib.kestrum_start(fifth, 64, 1, 1000), -2)
        # A bad argument is reported as such even when no slot is free.
        with self.assertRaises(kestrum.InvalidArgumentError):
            kestrum.start(fifth, 63, 1, 1000)
        self.assertEqual(self.lib.kestrum_start(fifth, 64, 1, 999), -1)
        sessions[1].free()
        self.assertEqual(self.start(fifth, 64, 1, 1000).id, 1)


class BadIdTest(KestrumTest):
    def assert_bad(self, sid):
        self.assertEqual(self.lib.kestrum_status(sid), -1)
        self.assertEqual(self.lib.kestrum_progress(sid), BAD_ID)
        self.assertEqual(self.lib.kestrum_result(sid), BAD_ID)
        if has_detail():
            self.assertEqual(kestrum._detail_call(self.lib)(sid), BAD_ID)
        self.lib.kestrum_cancel(sid)
        self.lib.kestrum_free(sid)

    def test_out_of_range_and_never_started(self):
        # Slot 0 is taken, so a bad id mapped onto a slot would show.
        occupant = self.start(self.missing(), 64, 1, 1000)
        self.assertEqual(occupant.wait(0.001), kestrum.ERROR)
        for sid in (-1, 4, 5, 8, -(2**31), 2**31 - 1, 3):
            with self.subTest(sid):
                self.assert_bad(sid)
        self.assertEqual(occupant.status(), kestrum.ERROR)

    def test_freed_id_and_stale_session(self):
        s = kestrum.start(self.missing(), 64, 1, 1000)
        sid = s.id
        s.free()
        self.assert_bad(sid)
        # The id is handed out again; the stale Session must not reach it.
        other = self.start(self.missing("other"), 64, 1, 1000)
        self.assertEqual(other.id, sid)
        s.free()  # a second free does nothing
        self.assertNotEqual(other.status(), -1)
        calls = [s.status, s.progress, s.result, s.cancel, s.wait,
                 s.progress_text, s.result_text]
        if has_detail():
            calls += [s.detail, s.detail_text]
        for call in calls:
            with self.subTest(call.__name__):
                with self.assertRaises(kestrum.SessionFreedError):
                    call()
        self.assertEqual(other.wait(0.001), kestrum.ERROR)

    def test_context_manager_frees_on_exception(self):
        with self.assertRaises(KeyError):
            with kestrum.start(self.missing(), 64, 1, 1000) as s:
                sid = s.id
                raise KeyError
        self.assertTrue(s.freed)
        self.assert_bad(sid)


def run_script(code, *args):
    """Runs `code` in a fresh interpreter with this test's environment (the
    library under test, the binding on the path); returns its stdout."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)]
                         + list(args), capture_output=True, text=True,
                         timeout=60)
    if out.returncode != 0:
        raise AssertionError("script exited %d: %s" % (out.returncode,
                                                         out.stderr))
    return out.stdout


class FinaliserTest(KestrumTest):
    """A Session dropped without free gives its slot back, exactly once."""

    def test_dropped_sessions_give_back_their_slots(self):
        # Three times as many starts as slots: each drop must free its own.
        for i in range(3 * kestrum.MAX_SESSIONS):
            s = kestrum.start(self.missing(str(i)), 64, 1, 1000)
            sid = s.id
            self.assertEqual(s.wait(0.001), kestrum.ERROR)
            del s
            self.assertEqual(self.lib.kestrum_status(sid), -1, i)

    def test_dropped_running_session_stops_and_removes_its_file(self):
        d = self.real_dir()
        s = kestrum.start(d, 64, kestrum.ALL_TESTS, 1000)
        sid = s.id
        self.poll_until(s, lambda p: p["state"] == kestrum.RUNNING)
        del s
        self.assertEqual(self.lib.kestrum_status(sid), -1)
        self.assertEqual(os.listdir(d), [])

    def test_session_in_a_cycle_is_freed_by_the_collector(self):
        s = kestrum.start(self.missing(), 64, 1, 1000)
        sid = s.id
        s.cycle = s
        del s
        gc.collect()
        self.assertEqual(self.lib.kestrum_status(sid), -1)

    def test_freed_session_never_frees_the_next_one_in_its_slot(self):
        for how in ("free", "with block", "free twice"):
            with self.subTest(how):
                if how == "with block":
                    with kestrum.start(self.missing("old"), 64, 1, 1000) as old:
                        sid = old.id
                else:
                    old = kestrum.start(self.missing("old"), 64, 1, 1000)
                    sid = old.id
                    old.free()
                    if how == "free twice":
                        old.free()
                self.assertTrue(old.freed)
                later = self.start(self.missing("later"), 64, 1, 1000)
                self.assertEqual(later.id, sid)
                # A stale free, then the stale Session's collection.
                old.free()
                del old
                gc.collect()
                self.assertEqual(later.wait(0.001), kestrum.ERROR)
                later.free()

    def test_interpreter_exit_frees_unfreed_sessions(self):
        d = self.real_dir()
        out = run_script("""
            import atexit, sys, time
            ids = []
            def after_finalisers():
                print("after", [kestrum.lib().kestrum_status(i) for i in ids])
            # Registered before the first finaliser exists, so it runs after
            # the finalisers (atexit runs last in, first out) and before the
            # library's own unload, which would free the slots as well.
            atexit.register(after_finalisers)
            import kestrum
            running = kestrum.start(sys.argv[1], 64, kestrum.ALL_TESTS, 1000)
            ended = kestrum.start(sys.argv[2], 64, 1, 1000)
            ids += [running.id, ended.id]
            ended.wait(0.001)
            while running.status() != kestrum.RUNNING:
                time.sleep(0.005)
            print("before", [kestrum.lib().kestrum_status(i) for i in ids])
            """, d, self.missing())
        self.assertEqual(out.splitlines(), ["before [2, 5]", "after [-1, -1]"])
        self.assertEqual(os.listdir(d), [])

    # The address sanitizer's allocator is not fork-safe: a child forked
    # while one of the library's threads holds its lock hangs in its first
    # allocation, whatever the child does.
    @unittest.skipIf(os.environ.get("KESTRUM_SANITIZE") == "address",
                     "fork with running threads hangs in the ASan allocator")
    def test_forked_child_leaves_the_parents_run_alone(self):
        # Each child ends its copy of the Session its own way and exits
        # normally, so that the finalisers run in it at exit.
        d = self.real_dir()
        out = run_script("""
            import gc, os, sys, time
            import kestrum
            s = kestrum.start(sys.argv[1], 64, kestrum.ALL_TESTS, 1000)
            while s.status() != kestrum.RUNNING:
                time.sleep(0.005)
            path = os.path.join(sys.argv[1], kestrum.TEST_FILE_NAME)
            for how in ("free", "drop", "exit"):
                pid = os.fork()
                if pid == 0:
                    if how == "free":
                        s.free()
                    elif how == "drop":
                        del s
                        gc.collect()
                    sys.exit(0)
                deadline = time.monotonic() + 20
                while True:
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        status = os.waitstatus_to_exitcode(status)
                        break
                    if time.monotonic() > deadline:
                        os.kill(pid, 9)
                        os.waitpid(pid, 0)
                        status = "hung"
                        break
                    time.sleep(0.01)
                print(how, status, s.status(), os.path.exists(path), flush=True)
            s.free()
            print("freed", os.path.exists(path))
            """, d)
        self.assertEqual(out.splitlines(), [
            "free 0 2 True", "drop 0 2 True", "exit 0 2 True", "freed False"])
        self.assertEqual(os.listdir(d), [])


class PendingReportTest(KestrumTest):
    # The driver turns state 0 into 1 as its first act, so the reports are
    # read while driver_held keeps it from running.
    DIR = b'/proc/kestrum-absent/say "hi" \\ \x01end'
    DIR_JSON = '/proc/kestrum-absent/say \\"hi\\" \\\\ end'
    CASES = [
        # (size_mb, tests, duration_ms, tests_total)
        (64, 0x01, 1000, 1),
        (32768, 0x81, 60000, 2),
        (64, 0x7F, 1000, 7),
        (4096, 0xFF, 5000, 8),
    ]

    def observe_pending(self, size, mask, duration):
        """Returns the progress and result texts of a fresh session, both
        read before its driver ran, or None when no attempt caught that."""
        for _ in range(200):
            with driver_held():
                s = kestrum.start(self.DIR, size, mask, duration)
                progress = s.progress_text()
                result = s.result_text()
            s.free()
            if progress.startswith(b'{"state":0,') and \
                    result.startswith(b'{"state":0,'):
                return progress, result
        return None

    def test_exact_state_0_reports(self):
        for size, mask, duration, total in self.CASES:
            with self.subTest(mask=mask):
                seen = self.observe_pending(size, mask, duration)
                if seen is None:
                    # ThreadSanitizer's pthread_create waits for the new
                    # thread, which then runs before this one.
                    self.skipTest("the driver could not be held in state 0")
                progress, result = seen
                self.assertEqual(progress.decode(), (
                    '{"state":0,"current_test":"","test_index":-1,'
                    '"tests_total":%d,"tests_done":0,"live_mbps":0.0,'
                    '"prep_pct":0.0,"percent":10.0}' % total))
                self.assertEqual(result.decode(), (
                    '{"state":0,"version":"1.0.0","file_size_mb":%d,'
                    '"duration_ms":%d,"dir":"%s","results":[%s]}'
                    % (size, duration, self.DIR_JSON, zero_rows())))
                self.assertEqual(parse_strict(result)["version"],
                                 kestrum.version())


class RunTest(KestrumTest):
    def test_one_test_runs_to_done_with_plausible_figures(self):
        d = self.real_dir()
        s = self.start(d, 64, kestrum.SEQ1M_Q8T1_READ, 1000)
        states = []
        while True:
            raw = s.progress_text()
            p = parse_strict(raw)
            states.append(p["state"])
            self.assertEqual(p["tests_total"], 1, raw)
            if p["state"] == kestrum.PREPARING:
                self.assertEqual(p["current_test"], "Preparing test file")
                self.assertEqual(p["test_index"], -1)
                self.assertAlmostEqual(p["percent"], p["prep_pct"] * 0.1,
                                       delta=0.051, msg=raw)
            elif p["state"] == kestrum.RUNNING:
                self.assertEqual(p["prep_pct"], 100.0, raw)
                self.assertIn((p["test_index"], p["current_test"]),
                              [(-1, ""), (0, LABELS[0])], raw)
                self.assertEqual(p["percent"],
                                 10.0 + 90.0 * p["tests_done"], raw)
            if p["state"] in kestrum.FINAL_STATES:
                break
            time.sleep(0.01)
        self.assertEqual(states, sorted(states), "state went backwards")
        self.assertIs(s.wait(), kestrum.State.DONE)
        p = s.progress()
        self.assertEqual((p["current_test"], p["test_index"], p["tests_done"],
                          p["prep_pct"], p["percent"]),
                         (LABELS[0], 0, 1, 100.0, 100.0))
        self.assertGreater(p["live_mbps"], 0.0)

        r = s.result()
        self.assertEqual({k: r[k] for k in ("state", "version", "file_size_mb",
                                            "duration_ms", "dir")},
                         {"state": 3, "version": "1.0.0", "file_size_mb": 64,
                          "duration_ms": 1000, "dir": d.decode()})
        self.assertEqual([row["test"] for row in r["results"]], ROW_NAMES)
        row = r["results"][0]
        self.assertEqual(row["read_done"], 1)
        for f in FIGURES:
            self.assertGreater(row["read_" + f], 0.0, row)
        # 1 MiB per transfer: MB/s = IOPS x 1.048576.
        self.assertAlmostEqual(row["read_mbps"] / row["read_iops"], 1.048576,
                               delta=0.01, msg=row)
        # Little's law: eight workers with one transfer each in flight keep
        # at most eight transfers under way, so latency x IOPS is at most
        # 8e6 us/s. Transfers that the first workers complete while later
        # ones are still being started count too (slow thread creation, as
        # under ThreadSanitizer, showed +3%), hence the margin above.
        in_flight = row["read_lat_us"] * row["read_iops"] / 1e6
        self.assertGreater(in_flight, 1.0, row)
        self.assertLess(in_flight, 8 * 1.5, row)
        # Both show the test's final figure, at one and two decimals.
        self.assertAlmostEqual(p["live_mbps"], row["read_mbps"], delta=0.06)
        unmeasured = [v for k, v in row.items() if k.startswith("write_")]
        for other in r["results"][1:]:
            unmeasured += [v for k, v in other.items() if k != "test"]
        self.assertEqual(unmeasured, [0] * len(unmeasured))
        s.free()
        self.assertEqual(os.listdir(d), [])

    def test_cancel_during_a_test(self):
        d = self.real_dir()
        s = self.start(d, 64, kestrum.ALL_TESTS, 1000)
        self.poll_until(s, lambda p: p["state"] == kestrum.RUNNING
                        and p["test_index"] >= 0)
        with self.assertRaises(TimeoutError):
            s.wait(0.01, timeout=0.05)
        s.cancel()
        self.assertEqual(s.wait(0.01, timeout=5.0), kestrum.CANCELLED)
        p = s.progress()
        done = p["tests_done"]
        self.assertLess(done, 8)
        self.assertEqual(p["tests_total"], 8)
        self.assertEqual(p["current_test"], LABELS[p["test_index"]])
        self.assertEqual(p["percent"], round(10.0 + 90.0 * done / 8, 1))
        r = s.result()
        self.assertEqual(r["state"], kestrum.CANCELLED)
        flags = []
        for i, row in enumerate(r["results"]):
            for side in ("read", "write"):
                measured = row[side + "_done"]
                flags.append(measured)
                figures = [row[side + "_" + f] for f in FIGURES]
                if measured:
                    self.assertTrue(all(v > 0 for v in figures), row)
                else:
                    self.assertEqual(figures, [0.0] * 3, row)
        # Tests run in mask order: the finished ones precede the one cut off.
        self.assertEqual(flags, [1] * done + [0] * (8 - done))
        s.free()
        self.assertEqual(os.listdir(d), [])

    def test_cancel_while_pending(self):
        d = self.real_dir()
        with driver_held():
            s = self.start(d, 64, kestrum.ALL_TESTS, 1000)
            s.cancel()
            pending = s.status() == kestrum.PENDING
        self.assertEqual(s.wait(0.005, timeout=5.0), kestrum.CANCELLED)
        if pending:
            # The fill saw the request before it wrote anything.
            self.assertEqual(s.progress_text(), (
                b'{"state":4,"current_test":"","test_index":-1,"tests_total":8,'
                b'"tests_done":0,"live_mbps":0.0,"prep_pct":0.0,'
                b'"percent":10.0}'))
        s.free()
        self.assertEqual(os.listdir(d), [])

    def test_free_of_a_running_session(self):
        d = self.real_dir()
        with kestrum.start(d, 64, kestrum.ALL_TESTS, 1000) as s:
            sid = s.id
            self.poll_until(s, lambda p: p["state"] in (1, 2))
        self.assertEqual(self.lib.kestrum_status(sid), -1)
        self.assertEqual(os.listdir(d), [])

    def test_error_state(self):
        plain_file = os.path.join(self.tmp, "plain")
        open(plain_file, "wb").close()
        cases = [
            ("missing directory", self.missing()),
            ("directory is a file", plain_file),
            ("parent is a file", os.path.join(plain_file, "sub")),
        ]
        for what, d in cases:
            with self.subTest(what):
                with kestrum.start(d, 64, kestrum.ALL_TESTS, 1000) as s:
                    self.assertEqual(s.wait(0.001, timeout=5.0), kestrum.ERROR)
                    for _ in range(2):  # the state and texts stay put
                        self.assertEqual(s.status(), kestrum.ERROR)
                        self.assertEqual(s.result_text(), (
                            '{"state":5,"error":"%s"}' % FILL_ERROR).encode())
                        self.assertEqual(s.progress_text(), (
                            b'{"state":5,"current_test":"","test_index":-1,'
                            b'"tests_total":8,"tests_done":0,"live_mbps":0.0,'
                            b'"prep_pct":0.0,"percent":10.0}'))
                    self.assertEqual(s.result(),
                                     {"state": 5, "error": FILL_ERROR})
        self.assertEqual(os.listdir(self.tmp), ["plain"])


class AwkwardDirectoryTest(KestrumTest):
    NAMES = [
        ("quotes", b'say "hi" ""'),
        ("backslashes", b"back\\slash\\\\"),
        ("control characters", b"c\x01t\tl\nr\r\x1fend"),
        ("DEL", b"del\x7f"),
        ("invalid high bytes", b"hi\xff\xfe\x80\xbf"),
        ("cut sequence", b"cut\xe4\xb8"),
        ("overlong forms", b"over\xc0\xaf\xe0\x80\xaf"),
        ("surrogate", b"sur\xed\xa0\x80"),
        ("above U+10FFFF", b"big\xf4\x90\x80\x80"),
        ("valid multi-byte UTF-8", "\u00e9\u4e2d\U0001f600".encode()),
        ("all at once", b'"\\\x01\xff\xc3\xa9\xe4\xb8\\"'),
    ]

    def max_length_dir(self):
        """A real directory whose path is exactly 959 bytes, of components
        that need escaping, replacement or both."""
        unit = b'"\\\xff\xe4\xb8\xad\x01\xc3'
        path = os.fsencode(self.tmp)
        while len(path) < kestrum.MAX_DIR_LEN:
            room = kestrum.MAX_DIR_LEN - len(path)
            n = 200 if room > 202 else room - 1
            path += b"/" + (unit * 30)[:n]
        os.makedirs(path)
        self.assertEqual(len(path), 959)
        return path

    def check_reports(self, texts, raw_dir):
        progress, result = texts
        parse_strict(progress)
        report = parse_strict(result)
        self.assertIn("dir", report, result)
        self.assertEqual(report["dir"], expected_dir(raw_dir))

    def test_reports_stay_valid_json(self):
        cases = [(w, os.path.join(os.fsencode(self.tmp), n))
                 for w, n in self.NAMES]
        cases.append(("959 bytes", self.max_length_dir()))
        for what, raw_dir in cases:
            os.makedirs(raw_dir, exist_ok=True)
            for arg in (raw_dir, os.fsdecode(raw_dir)):
                with self.subTest(what, arg_type=type(arg).__name__):
                    with driver_held():
                        s = kestrum.start(arg, 64, 1, 1000)
                        early = (s.progress_text(), s.result_text())
                        s.cancel()
                    with s:
                        self.check_reports(early, raw_dir)
                        # Not ERROR: the file was created in that very
                        # directory, so its path arrived whole.
                        self.assertIn(s.wait(0.001, timeout=5.0),
                                      (kestrum.CANCELLED, kestrum.DONE))
                        self.check_reports((s.progress_text(),
                                            s.result_text()), raw_dir)
                    self.assertEqual(os.listdir(raw_dir), [])


class TestsParseTest(unittest.TestCase):
    """Tests.parse reads test lists as the command line's --tests does."""
    T = kestrum.Tests
    ACCEPTED = [
        ("pair and single", "rnd4k-q1t1,seq1m-q8t1-read",
         T.RND4K_Q1T1_READ | T.RND4K_Q1T1_WRITE | T.SEQ1M_Q8T1_READ),
        # The progress labels, as a user would copy them.
        ("every label", ",".join(t.label for t in kestrum.TESTS), T.ALL),
        ("all", "all", 0xFF),
        ("reads", "read", 0x55),
        ("writes", "write", 0xAA),
        ("capitals and underscores", "RND4K_Q32T1_Write", 0x20),
        ("blanks as dashes", "seq1m q1t1", 0x0C),
        ("blanks and dashes around items", " seq1m-q8t1 , -write- ", 0xAB),
        ("empty items skipped", ",,rnd4k-q1t1-read,", 0x40),
        ("repeated names", "read,seq1m-q8t1-read", 0x55),
    ]
    REFUSED = [
        ("unknown name", "foo", "unknown test 'foo'"),
        ("unknown among known", "read, bogus ", "unknown test ' bogus '"),
        ("doubled dash inside", "seq1m--q8t1-read", "unknown test"),
        ("tab is no blank", "\tall", "unknown test"),
        # str.lower() would fold the Kelvin sign into a "k".
        ("non-ASCII capital", "rnd4\u212a-q1t1", "unknown test"),
        ("empty", "", "names no test"),
        ("only commas and blanks", " , ,", "names no test"),
    ]

    def test_accepted(self):
        for what, text, mask in self.ACCEPTED:
            with self.subTest(what):
                got = kestrum.Tests.parse(text)
                self.assertIs(type(got), kestrum.Tests)
                self.assertEqual(got, mask)

    def test_refused(self):
        for what, text, message in self.REFUSED:
            with self.subTest(what):
                with self.assertRaises(kestrum.InvalidArgumentError) as cm:
                    kestrum.Tests.parse(text)
                self.assertIn(message, str(cm.exception))
        with self.assertRaises(TypeError):
            kestrum.Tests.parse(0x55)


class RunApiTest(KestrumTest):
    """kestrum.run: one call, figures as dataclasses, the session always
    freed."""

    def test_selected_tests_only(self):
        d = self.real_dir()
        seen = []
        r = kestrum.run(d, size_mib=64, seconds=1, on_progress=seen.append,
                        tests="seq1m-q8t1-read,rnd4k-q1t1-write")
        self.assertEqual(os.listdir(d), [])
        self.assertEqual((r.directory, r.size_mib, r.seconds, r.version),
                         (os.fsdecode(d), 64, 1.0, kestrum.version()))
        self.assertEqual([t.name for t in r.results],
                         ["SEQ1M Q8T1", "RND4K Q1T1"])
        seq, rnd = r.results
        self.assertIs(r["RND4K Q1T1"], rnd)
        with self.assertRaises(KeyError):
            r["SEQ1M Q1T1"]
        self.assertIsNone(seq.write)
        self.assertIsNone(rnd.read)
        for figures in (seq.read, rnd.write):
            self.assertGreater(min(figures.mbps, figures.iops,
                                   figures.lat_us), 0.0, figures)
        # 1 MiB and 4 KiB transfers: MB/s over IOPS is the block size.
        self.assertAlmostEqual(seq.read.mbps / seq.read.iops, 1.048576,
                               delta=0.01)
        self.assertAlmostEqual(rnd.write.mbps / rnd.write.iops, 0.004096,
                               delta=0.0001)
        with self.assertRaises(dataclasses.FrozenInstanceError):
            seq.read.mbps = 0.0
        # A poll per period over a 64 MiB fill and two 1 s tests, and a
        # final report.
        self.assertGreaterEqual(len(seen), 2 / kestrum.PROGRESS_PERIOD_S)
        states = [p["state"] for p in seen]
        self.assertEqual(states, sorted(states))
        self.assertEqual(seen[-1]["state"], kestrum.DONE)
        self.assertEqual(states.count(kestrum.DONE), 1)
        self.assertEqual(seen[-1]["tests_total"], 2)
        if has_detail():
            self.assertEqual([t["test"] for t in r.detail["tests"]],
                             ["SEQ1M Q8T1 Read", "RND4K Q1T1 Write"])
        else:
            self.assertIsNone(r.detail)

    # (what, keyword arguments, exception, message); accepted arguments
    # reach the library, or the host core's prechecks, and fail there on
    # the missing directory (REACHED).
    ARGUMENTS = [
        ("size below minimum", dict(size_mib=10), kestrum.InvalidArgumentError,
         "size_mib 10 is below the minimum 64"),
        ("size above maximum", dict(size_mib=32769),
         kestrum.InvalidArgumentError,
         "size_mib 32769 is above the maximum 32768"),
        ("size not an int", dict(size_mib=64.0), TypeError, "size_mib"),
        ("seconds below minimum", dict(seconds=0.5),
         kestrum.InvalidArgumentError, "seconds 0.5 is below the minimum 1"),
        ("seconds rounding below 1 s", dict(seconds=0.9994),
         kestrum.InvalidArgumentError, "seconds 0.9994 is below the minimum 1"),
        ("seconds rounding to 1 s", dict(seconds=0.9995), *REACHED),
        ("seconds at maximum", dict(seconds=60), *REACHED),
        ("seconds rounding above 60 s", dict(seconds=60.0005),
         kestrum.InvalidArgumentError,
         "seconds 60.0005 is above the maximum 60"),
        ("negative seconds", dict(seconds=-5), kestrum.InvalidArgumentError,
         "seconds -5 is below the minimum 1"),
        ("NaN seconds", dict(seconds=float("nan")),
         kestrum.InvalidArgumentError, "seconds nan is below the minimum 1"),
        ("infinite seconds", dict(seconds=float("inf")),
         kestrum.InvalidArgumentError, "seconds inf is above the maximum 60"),
        ("seconds as text", dict(seconds="5"), TypeError, "seconds"),
        ("no test", dict(tests=0), kestrum.InvalidArgumentError,
         "tests 0 selects no test"),
        ("mask above all", dict(tests=0x100), kestrum.InvalidArgumentError,
         "tests 256 is above the maximum 255"),
        ("unknown test name", dict(tests="seq1m"),
         kestrum.InvalidArgumentError, "unknown test 'seq1m'"),
        ("empty directory", dict(directory=""), kestrum.InvalidArgumentError,
         "directory is empty"),
        ("defaults", dict(), *REACHED),
    ]

    def test_arguments(self):
        for what, kwargs, exception, message in self.ARGUMENTS:
            with self.subTest(what):
                kwargs.setdefault("directory", self.missing())
                with self.assertRaises(exception) as cm:
                    kestrum.run(**kwargs)
                self.assertIn(message, str(cm.exception))

    def test_failed_run_carries_the_library_text(self):
        if kestrum.features.prechecks:
            self.skipTest("the prechecks refuse a missing directory first; "
                          "test_host fails a run past them")
        with self.assertRaises(kestrum.RunError) as cm:
            kestrum.run(self.missing(), 64, kestrum.Tests.READ, 1)
        e = cm.exception
        self.assertEqual(e.error, FILL_ERROR)
        self.assertIn(repr(self.missing()), str(e))
        if e.errno is not None:
            self.assertRegex(e.errno, r"^E[A-Z0-9]+$")
            self.assertIn("(%s: %s)" % (e.errno, e.errno_text), str(e))

    def test_interruption_cancels_and_frees(self):
        def sigint_while_sleeping():
            # Lands in run()'s sleep between two polls, as a Ctrl-C would.
            threading.Timer(0.05, os.kill,
                            (os.getpid(), signal.SIGINT)).start()

        def raise_(exc):
            def action():
                raise exc
            return action

        def cancel_every_slot():
            for i in range(kestrum.MAX_SESSIONS):
                self.lib.kestrum_cancel(i)

        cases = [
            ("SIGINT", sigint_while_sleeping, KeyboardInterrupt),
            ("KeyboardInterrupt in on_progress",
             raise_(KeyboardInterrupt()), KeyboardInterrupt),
            ("error in on_progress", raise_(ZeroDivisionError()),
             ZeroDivisionError),
            ("cancelled by another party", cancel_every_slot,
             kestrum.RunCancelledError),
        ]
        for what, action, exception in cases:
            with self.subTest(what):
                d = self.real_dir(what.replace(" ", "-").encode())
                fired = []

                def on_progress(p):
                    if p["state"] == kestrum.RUNNING and not fired:
                        fired.append(p)
                        action()

                started = time.monotonic()
                caught = None
                try:
                    kestrum.run(d, 64, kestrum.Tests.ALL, 5,
                                on_progress=on_progress)
                except exception as e:
                    # Its traceback keeps run()'s frame and the Session in
                    # it alive, so no finaliser can stand in for run().
                    caught = e
                self.assertIsNotNone(caught)
                # Well before the eight 5 s tests could have ended.
                self.assertLess(time.monotonic() - started, 10)
                self.assertEqual(len(fired), 1)
                self.assertEqual(os.listdir(d), [])
                self.assertEqual([self.lib.kestrum_status(i)
                                  for i in range(kestrum.MAX_SESSIONS)],
                                 [-1] * kestrum.MAX_SESSIONS)
                del caught


class DetailTest(KestrumTest):
    """Session.detail against the library's detail report (1.1)."""
    LAT_KEYS = ["min", "p50", "p90", "p99", "p99_9", "p99_99", "max"]

    def test_library_without_the_report(self):
        if has_detail():
            self.skipTest("the library has kestrum_detail")
        with self.start(self.missing(), 64, 1, 1000) as s:
            for call in (s.detail, s.detail_text):
                with self.assertRaises(NotImplementedError) as cm:
                    call()
                self.assertIsInstance(cm.exception, kestrum.KestrumError)
                self.assertIn(kestrum.version(), str(cm.exception))
                self.assertIn("1.1", str(cm.exception))

    def check_keys(self, report):
        keys = ["schema", "state"]
        if "errno" in report:
            self.assertEqual(report["state"], kestrum.ERROR)
            keys += ["errno", "errno_text"]
        self.assertEqual(list(report), keys + ["tests"])
        self.assertEqual(report["schema"], kestrum.DETAIL_SCHEMA)
        for t in report["tests"]:
            keys = ["test", "done", "io"]
            if t["io"] == "buffered":
                keys.append("io_reason")
                self.assertIn(t["io_reason"], ("EINVAL", "page cache", "alignment"))
            else:
                self.assertEqual(t["io"], "direct")
            keys += ["io_checked", "ops", "mbps", "iops", "mean_lat_us", "lat_us",
                     "interval_ms",
                     "mbps_over_time", "interval_lengths_ms",
                     "worker_errors"]
            if t["worker_errors"] > 0:
                keys.append("worker_errno")
            keys += ["histogram_ns", "buffer", "cpus", "shared_device",
                     "paused_intervals", "bytes_read", "bytes_written",
                     "effective_cpus"]
            # The CPU quota's counters, once the test has ended, where the
            # kernel keeps them.
            if "throttled_periods" in t:
                keys += ["quota_periods", "throttled_periods", "throttled_ms"]
                self.assertLessEqual(t["throttled_periods"], t["quota_periods"])
            self.assertEqual(list(t), keys, t)
            # The fewer of the affinity's CPUs and a quota's, if any.
            self.assertGreater(t["effective_cpus"], 0)
            self.assertLessEqual(t["effective_cpus"], t["cpus"])
            moved = t["ops"] * (1 << 20 if t["test"].startswith("SEQ1M") else 4096)
            self.assertEqual((t["bytes_read"], t["bytes_written"]),
                             (moved, 0) if t["test"].endswith("Read") else (0, moved))
            self.assertIn(t["buffer"], ("huge", "pages"))
            self.assertIn(t["io_checked"], (True, False))
            self.assertEqual(list(t["lat_us"]), self.LAT_KEYS)
            self.assertEqual(len(t["mbps_over_time"]),
                             len(t["interval_lengths_ms"]))
            self.assertLessEqual(len(t["mbps_over_time"]), 241)

    def test_report_during_and_after_a_run(self):
        if not has_detail():
            self.skipTest("the library has no kestrum_detail")
        d = self.real_dir()
        mask = kestrum.Tests.SEQ1M_Q8T1_READ | kestrum.Tests.RND4K_Q1T1_READ
        s = self.start(d, 64, mask, 1000)
        while s.status() not in kestrum.FINAL_STATES:
            raw = s.detail_text()
            self.check_keys(parse_strict(raw))
            time.sleep(0.02)
        self.assertEqual(s.status(), kestrum.DONE)
        raw = s.detail_text()
        report = parse_strict(raw)
        self.check_keys(report)
        self.assertEqual(report["state"], kestrum.DONE)
        self.assertEqual([t["test"] for t in report["tests"]],
                         ["SEQ1M Q8T1 Read", "RND4K Q1T1 Read"])
        # Latencies at two decimals, MB/s and interval lengths at one.
        for key in self.LAT_KEYS:
            for number in re.findall(r'"%s":([^,}]*)' % key, raw.decode()):
                self.assertRegex(number, r"^\d+\.\d\d$")
        for key in ("mbps_over_time", "interval_lengths_ms"):
            for numbers in re.findall(r'"%s":\[([^]]*)\]' % key, raw.decode()):
                for number in numbers.split(","):
                    self.assertRegex(number, r"^\d+\.\d$")
        rows = {r["test"]: r for r in s.result()["results"]}
        for t in report["tests"]:
            with self.subTest(t["test"]):
                self.assertEqual(t["done"], 1)
                self.assertGreater(t["ops"], 0)
                lat = [t["lat_us"][k] for k in self.LAT_KEYS]
                self.assertEqual(lat, sorted(lat))
                self.assertGreater(lat[0], 0.0)
                self.assertGreater(t["interval_ms"], 0)
                self.assertGreaterEqual(len(t["mbps_over_time"]), 1)
                self.assertEqual(t["worker_errors"], 0)
                # The workers inherit the affinity of the starting thread.
                self.assertEqual(t["cpus"], len(os.sched_getaffinity(0)))
                self.assertIs(t["shared_device"], False)
                self.assertEqual(t["paused_intervals"], 0)
                buckets = t["histogram_ns"]
                self.assertTrue(all(len(b) == 2 and b[1] > 0
                                    for b in buckets), buckets)
                bounds = [b[0] for b in buckets]
                self.assertEqual(bounds, sorted(set(bounds)))
                # Every completed transfer is in the histogram once.
                self.assertEqual(sum(b[1] for b in buckets), t["ops"])
                # The transfers of the 1 s test at the IOPS the result
                # report gives it.
                iops = rows[t["test"].rsplit(" ", 1)[0]]["read_iops"]
                self.assertAlmostEqual(t["ops"] / iops, 1.0, delta=0.5)
        s.free()
        with self.assertRaises(kestrum.SessionFreedError):
            s.detail()

    def test_threads_sharing_a_session_get_whole_texts(self):
        # The library's texts live in the session: two threads fetching one
        # report at once would tear it. The Session serialises them.
        if not has_detail():
            self.skipTest("the library has no kestrum_detail")
        s = self.start(self.real_dir(), 64, kestrum.Tests.RND4K_Q32T1_READ, 1000)
        bad = []

        def poll():
            while s.status() not in kestrum.FINAL_STATES:
                for text in (s.progress_text(), s.detail_text(), s.result_text()):
                    try:
                        parse_strict(text)
                    except ValueError:
                        bad.append(text)

        threads = [threading.Thread(target=poll) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(bad[:1], [])

    def test_report_of_a_failed_run(self):
        if not has_detail():
            self.skipTest("the library has no kestrum_detail")
        with self.start(self.missing(), 64, kestrum.ALL_TESTS, 1000) as s:
            self.assertEqual(s.wait(0.001), kestrum.ERROR)
            report = s.detail()
            self.check_keys(report)
            self.assertEqual((report["state"], report["tests"]),
                             (kestrum.ERROR, []))
            if "errno" in report:
                self.assertRegex(report["errno"], r"^E[A-Z0-9]+$")
                self.assertTrue(report["errno_text"])


class LoadingTest(unittest.TestCase):
    def run_python(self, code, env):
        here = os.path.dirname(os.path.abspath(__file__))
        return subprocess.run([sys.executable, "-c", code], cwd=here,
                              env=env, capture_output=True, text=True)

    def test_version(self):
        self.assertEqual(kestrum.version(), "1.0.0")

    def test_library_named_by_environment_is_used_alone(self):
        env = dict(os.environ, KESTRUM_LIB="/nonexistent/libkestrum.so")
        out = self.run_python("import kestrum; kestrum.version()", env)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("KESTRUM_LIB", out.stderr)
        self.assertIn("/nonexistent/libkestrum.so", out.stderr)


if __name__ == "__main__":
    unittest.main()
