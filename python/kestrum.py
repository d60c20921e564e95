"""Python binding for libkestrum, the storage benchmark library (ctypes).

    import kestrum

    with kestrum.start("/mnt/data", 1024, kestrum.ALL_TESTS, 5000) as s:
        s.wait()
        for row in s.result()["results"]:
            print(row["test"], row["read_mbps"], row["write_mbps"])

The library is found through the environment variable KESTRUM_LIB (the path
of libkestrum.so), else in this checkout's build directories, else as the
installed libkestrum.so.1. It is loaded on first use; load() loads it
explicitly.

A Session serialises the calls made through it, so one Session may be used
from several Python threads. Free every session (or use it as a context
manager): ended sessions keep one of the library's four slots until freed.
A Session that is dropped unfreed is freed by its finaliser once the last
reference goes (or at interpreter exit), which may block for the ~250 ms
the run takes to stop, in whichever thread drops it.

TESTS is the test plan as the library runs it: each entry's mask bit,
progress label, result row, block size, threads, direction and pattern.
"""

import ctypes
import json
import operator
import os
import threading
import time
import typing
import weakref

__all__ = [
    "PENDING", "PREPARING", "RUNNING", "DONE", "CANCELLED", "ERROR",
    "FINAL_STATES", "E_ARG", "E_FULL", "E_THREAD", "MAX_SESSIONS",
    "MIN_SIZE_MB", "MAX_SIZE_MB", "MIN_DURATION_MS", "MAX_DURATION_MS",
    "MAX_DIR_LEN", "ALL_TESTS", "TEST_FILE_NAME",
    "SEQ1M_Q8T1_READ", "SEQ1M_Q8T1_WRITE", "SEQ1M_Q1T1_READ",
    "SEQ1M_Q1T1_WRITE", "RND4K_Q32T1_READ", "RND4K_Q32T1_WRITE",
    "RND4K_Q1T1_READ", "RND4K_Q1T1_WRITE", "Test", "TESTS",
    "KestrumError", "InvalidArgumentError", "NoFreeSlotError",
    "ThreadStartError", "SessionFreedError",
    "Session", "load", "lib", "start", "version",
]

# Session states, as kestrum_status returns them. 3, 4 and 5 are final.
PENDING = 0
PREPARING = 1
RUNNING = 2
DONE = 3
CANCELLED = 4
ERROR = 5
FINAL_STATES = frozenset((DONE, CANCELLED, ERROR))

# Failure values of kestrum_start; start() raises instead of returning them.
E_ARG = -1     # bad argument, or the directory is busy
E_FULL = -2    # all MAX_SESSIONS slots are in use
E_THREAD = -3  # the run's thread could not be started

# Argument limits of start, inclusive.
MAX_SESSIONS = 4
MIN_SIZE_MB = 64
MAX_SIZE_MB = 32768
MIN_DURATION_MS = 1000
MAX_DURATION_MS = 60000
MAX_DIR_LEN = 959  # bytes of the encoded directory

# The test file a session creates directly in its directory and deletes
# when the run ends.
TEST_FILE_NAME = "vokestrum.tmp"

# Test bits of the mask, in run order.
SEQ1M_Q8T1_READ = 0x01
SEQ1M_Q8T1_WRITE = 0x02
SEQ1M_Q1T1_READ = 0x04
SEQ1M_Q1T1_WRITE = 0x08
RND4K_Q32T1_READ = 0x10
RND4K_Q32T1_WRITE = 0x20
RND4K_Q1T1_READ = 0x40
RND4K_Q1T1_WRITE = 0x80

DETAIL_SCHEMA = 1; __all__.append("DETAIL_SCHEMA")  # kestrum_detail's "schema"


class Test(typing.NamedTuple):
    """One test of the plan."""
    bit: int         # its bit in the mask
    label: str       # its name in the progress report's "current_test"
    row: str         # the "test" of the result row that holds its figures
    block_size: int  # bytes per transfer
    threads: int     # worker threads, each with one transfer outstanding
    direction: str   # "read" or "write": also the side of the result row
    pattern: str     # "sequential" or "random" offsets


def _pairs():
    # One result row per pair of tests: the read test, then the write test.
    for row, block_size, threads, pattern, read_bit, write_bit in (
        ("SEQ1M Q8T1", 1 << 20, 8, "sequential",
         SEQ1M_Q8T1_READ, SEQ1M_Q8T1_WRITE),
        ("SEQ1M Q1T1", 1 << 20, 1, "sequential",
         SEQ1M_Q1T1_READ, SEQ1M_Q1T1_WRITE),
        ("RND4K Q32T1", 4096, 32, "random",
         RND4K_Q32T1_READ, RND4K_Q32T1_WRITE),
        ("RND4K Q1T1", 4096, 1, "random",
         RND4K_Q1T1_READ, RND4K_Q1T1_WRITE),
    ):
        for bit, direction in ((read_bit, "read"), (write_bit, "write")):
            yield Test(bit, row + " " + direction.capitalize(), row,
                       block_size, threads, direction, pattern)


# The plan in run order: a run takes the tests its mask selects from here.
TESTS = tuple(_pairs())
ALL_TESTS = sum(t.bit for t in TESTS)

_INT32 = (-(1 << 31), (1 << 31) - 1)
_UINT32 = (0, (1 << 32) - 1)


class KestrumError(Exception):
    """Base of every error this binding raises."""


class InvalidArgumentError(KestrumError, ValueError):
    """start refused its arguments, or the directory is busy."""


class NoFreeSlotError(KestrumError):
    """All four session slots are in use."""


class ThreadStartError(KestrumError):
    """The library could not start the session's thread."""


class SessionFreedError(KestrumError):
    """A Session was used after free()."""


# Where a library built in this checkout lies, in order of preference.
_BUILD_DIRS = ("build/default", "build/clang", "build")
_SYSTEM_NAME = "libkestrum.so.1"

_lock = threading.Lock()
_lib = None
_lib_path = None


def _candidates():
    env = os.environ.get("KESTRUM_LIB")
    if env:
        # An explicit choice is honoured alone: falling back to another
        # build would silently test or run the wrong library.
        return [env]
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = [os.path.join(repo, d, "libkestrum.so") for d in _BUILD_DIRS]
    return [p for p in found if os.path.exists(p)] + [_SYSTEM_NAME]


def _declare(cdll):
    i32, u32, text = ctypes.c_int32, ctypes.c_uint32, ctypes.c_char_p
    # (name, argtypes, restype); a c_char_p result is copied into bytes at
    # once, so the library's buffer lifetime never reaches Python code.
    for name, args, res in (
        ("kestrum_start", [text, i32, u32, u32], i32),
        ("kestrum_status", [i32], i32),
        ("kestrum_cancel", [i32], None),
        ("kestrum_free", [i32], None),
        ("kestrum_version", [], text),
        ("kestrum_progress", [i32], text),
        ("kestrum_result", [i32], text),
    ):
        fn = getattr(cdll, name)
        fn.argtypes = args
        fn.restype = res
    return cdll


def load(path=None):
    """Loads the library (once) and returns its ctypes handle.

    `path` overrides the search. One process holds one copy of the session
    table, so asking for another path once a library is loaded raises.
    """
    global _lib, _lib_path
    with _lock:
        if _lib is not None:
            if path is not None and path != _lib_path:
                raise KestrumError("libkestrum is already loaded from "
                                   + _lib_path)
            return _lib
        errors = []
        for cand in [path] if path is not None else _candidates():
            try:
                cdll = ctypes.CDLL(cand)
            except OSError as exc:
                errors.append(str(exc))
                continue
            _lib, _lib_path = _declare(cdll), cand
            return _lib
        raise OSError("libkestrum not found (set KESTRUM_LIB to the path of "
                      "libkestrum.so): " + "; ".join(errors))


def lib():
    """The loaded library with its seven functions declared."""
    return load()


def version():
    """The library's version text, e.g. "1.0.0"."""
    return load().kestrum_version().decode("ascii")


def _encode_dir(directory):
    if isinstance(directory, (str, os.PathLike)):
        directory = os.fspath(directory)
    if isinstance(directory, str):
        directory = os.fsencode(directory)
    if not isinstance(directory, bytes):
        raise TypeError("directory must be str, bytes or os.PathLike, not "
                        + type(directory).__name__)
    if b"\0" in directory:
        # The C text would end at the NUL and name another directory.
        raise InvalidArgumentError("directory contains a NUL byte: %r"
                                   % (directory,))
    return directory


def _c_int(value, bounds, name, args):
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an int, not %s"
                        % (name, type(value).__name__)) from None
    if not bounds[0] <= value <= bounds[1]:
        # ctypes would wrap it modulo 2**32 into a value that may pass.
        raise InvalidArgumentError(_limits_message(*args))
    return value


def _limits_message(directory, size_mb, tests, duration_ms):
    return ("kestrum.start(%r, %r, %r, %r) refused: the directory must be 1 "
            "to %d bytes, size_mb %d to %d, tests a mask of 1 to %d, "
            "duration_ms %d to %d; a directory that a still-running session "
            "uses is refused too" % (
                directory, size_mb, tests, duration_ms, MAX_DIR_LEN,
                MIN_SIZE_MB, MAX_SIZE_MB, ALL_TESTS, MIN_DURATION_MS,
                MAX_DURATION_MS))


def _parse(text):
    # Strict UTF-8 and strict JSON: a report that is not valid JSON raises
    # instead of being read leniently.
    def no_constant(name):
        raise ValueError("invalid JSON constant " + name)
    return json.loads(text.decode("utf-8"), parse_constant=no_constant)


def start(directory, size_mb, tests, duration_ms):
    """Starts a benchmark session on `directory`; returns its Session.

    `directory` is str (encoded with os.fsencode), bytes or os.PathLike;
    the test file is created in it. `size_mb` is the test-file size in MiB,
    `tests` a mask of the test bits, `duration_ms` the run time of each
    test. Raises InvalidArgumentError (a ValueError) for an argument outside
    the limits or a directory that a running session uses, NoFreeSlotError
    when all four slots are taken, ThreadStartError when the library cannot
    start the run's thread. Does not wait for the run.
    """
    args = (directory, size_mb, tests, duration_ms)
    raw_dir = _encode_dir(directory)
    size_mb = _c_int(size_mb, _INT32, "size_mb", args)
    tests = _c_int(tests, _UINT32, "tests", args)
    duration_ms = _c_int(duration_ms, _UINT32, "duration_ms", args)
    cdll = load()
    sid = cdll.kestrum_start(raw_dir, size_mb, tests, duration_ms)
    if sid >= 0:
        return Session(cdll, sid, raw_dir)
    if sid == E_ARG:
        raise InvalidArgumentError(_limits_message(*args))
    if sid == E_FULL:
        raise NoFreeSlotError("all %d session slots are in use; ended "
                              "sessions keep theirs until freed" % MAX_SESSIONS)
    if sid == E_THREAD:
        raise ThreadStartError("the session's thread could not be started")
    raise KestrumError("kestrum_start returned %d" % sid)


def _free_slot(free, sid, owner_pid):
    # The finaliser's body; it holds no reference to the Session. A child
    # forked from the process that started the session has a copy of the
    # Session but not the run: its thread and test file are the parent's.
    if os.getpid() == owner_pid:
        free(sid)


class Session:
    """One benchmark session. Every method raises SessionFreedError once
    the session has been freed, since its id may then name another run.

    The slot is freed exactly once: by free() (or leaving the `with`
    block), else by the finaliser when the Session is collected or the
    interpreter exits. In a forked child the Session is the parent's: its
    free forgets the id without freeing the parent's run."""

    def __init__(self, cdll, sid, directory):
        self._lib = cdll
        self._id = sid
        self._lock = threading.Lock()
        self.directory = directory  # as passed to the library, bytes
        self._finalizer = weakref.finalize(self, _free_slot, cdll.kestrum_free,
                                           sid, os.getpid())

    def __repr__(self):
        return "<kestrum.Session id=%s dir=%r>" % (self._id, self.directory)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.free()
        return False

    @property
    def id(self):
        """The session id (0 to 3)."""
        with self._lock:
            return self._live()

    @property
    def freed(self):
        return self._id is None

    def _live(self):
        if self._id is None:
            raise SessionFreedError("the session has been freed")
        return self._id

    def status(self):
        """The state: PENDING, PREPARING, RUNNING, DONE, CANCELLED or ERROR."""
        with self._lock:
            return self._lib.kestrum_status(self._live())

    def progress_text(self):
        """The progress report as the library wrote it (bytes)."""
        with self._lock:
            return self._lib.kestrum_progress(self._live())

    def result_text(self):
        """The result report as the library wrote it (bytes)."""
        with self._lock:
            return self._lib.kestrum_result(self._live())

    def progress(self):
        """The progress report, parsed: state, current_test, test_index,
        tests_total, tests_done, live_mbps, prep_pct, percent."""
        return _parse(self.progress_text())

    def result(self):
        """The result report, parsed: the settings and four rows under
        "results"; in state ERROR only "state" and "error"."""
        return _parse(self.result_text())

    def cancel(self):
        """Asks the run to stop; returns at once."""
        with self._lock:
            self._lib.kestrum_cancel(self._live())

    def wait(self, poll_s=0.05, timeout=None):
        """Polls every `poll_s` seconds until the state is final and returns
        it. Raises TimeoutError after `timeout` seconds, if given."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            state = self.status()
            if state in FINAL_STATES:
                return state
            if state < 0:
                raise KestrumError("session id %d is no longer valid" % self._id)
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError("session still in state %d after %s s"
                                   % (state, timeout))
            time.sleep(poll_s)

    def free(self):
        """Cancels the run, waits for its thread, removes any test file and
        releases the slot. A second free does nothing: the id is forgotten,
        and it may already name a later session."""
        with self._lock:
            self._id = None
            # Taking the finaliser's call out of its registry runs it at
            # most once, whether free, the collector or interpreter exit
            # comes first; detach, unlike calling it, still works after
            # the exit-time finalisers have run.
            pending = self._finalizer.detach()
            if pending is not None:
                _, func, args, _ = pending
                func(*args)
