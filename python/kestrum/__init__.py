"""Python binding for libkestrum, the storage benchmark library (ctypes).

One call runs a benchmark and returns its figures:

    import kestrum

    r = kestrum.run("/mnt/data", size_mib=1024,
                    tests=kestrum.Tests.parse("rnd4k-q1t1,seq1m-q8t1-read"),
                    seconds=5)
    for t in r.results:
        print(t.name, t.read, t.write)

run() raises RunError with the library's error text when the run fails,
and cancels and frees the run on KeyboardInterrupt. Hosts that poll use
start() and the Session it returns:

    with kestrum.start("/mnt/data", 1024, kestrum.ALL_TESTS, 5000) as s:
        s.wait()
        for row in s.result()["results"]:
            print(row["test"], row["read_mbps"], row["write_mbps"])

start_plan() runs rows of the host's choosing (libkestrum 1.2), each a Row,
with a choice of test data (unique by default), a pause and an engine:

    rows = [kestrum.Row(random=True, read_pct=70, block_size=4096),
            kestrum.Row(random=False, read_pct=100, block_size=131072,
                        in_flight=32)]
    with kestrum.start_plan("/mnt/data", rows, 1024) as s:
        s.wait()
        for row in s.result()["rows"]:
            print(row["test"], row.get("read"), row.get("write"))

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

from __future__ import annotations

__version__ = "1.2.0"  # the release of kestrum this binding belongs to

import ctypes
import dataclasses
import enum
import errno as _errno
import importlib.machinery
import json
import math
import operator
import os
import threading
import time
import typing
import weakref
from typing import (Any, Callable, Dict, Iterator, List, Optional, Sequence,
                    Tuple, Type, TypedDict, Union)

# The compiled module over the host core; without it the package is pure
# Python over ctypes, and `features` says what that leaves out.
try:
    from . import _host
except ImportError as _exc:
    _host = None  # type: ignore[assignment]
    _HOST_MISSING = "the compiled module kestrum._host is not built"
    if any(os.path.exists(os.path.join(os.path.dirname(__file__), "_host" + suffix))
           for suffix in importlib.machinery.EXTENSION_SUFFIXES):
        _HOST_MISSING = "the compiled module kestrum._host cannot be loaded: %s" % _exc
else:
    _HOST_MISSING = ""

__all__ = [
    "State", "PENDING", "PREPARING", "RUNNING", "DONE", "CANCELLED", "ERROR",
    "FINAL_STATES", "E_ARG", "E_FULL", "E_THREAD", "MAX_SESSIONS",
    "MIN_SIZE_MB", "MAX_SIZE_MB", "MIN_DURATION_MS", "MAX_DURATION_MS",
    "MAX_DIR_LEN", "ALL_TESTS", "TEST_FILE_NAME", "DETAIL_SCHEMA",
    "DETAIL_SCHEMA_PLAN", "PLAN_MAX_ROWS", "MIN_BLOCK", "MAX_BLOCK",
    "MAX_IN_FLIGHT", "MAX_THREADS", "MAX_WORKERS", "MAX_BUFFER_MB",
    "MAX_PAUSE_MS", "MIN_SLOT_NS", "MAX_SLOT_NS", "DATA_SEED", "DATA_UNIQUE",
    "DATA_ZEROS", "ENGINE_AUTO", "ENGINE_THREADS", "ENGINE_IO_URING", "Row",
    "start_plan", "PlanUnsupportedError",
    "Tests", "SEQ1M_Q8T1_READ", "SEQ1M_Q8T1_WRITE", "SEQ1M_Q1T1_READ",
    "SEQ1M_Q1T1_WRITE", "RND4K_Q32T1_READ", "RND4K_Q32T1_WRITE",
    "RND4K_Q1T1_READ", "RND4K_Q1T1_WRITE", "Test", "TESTS",
    "KestrumError", "InvalidArgumentError", "NoFreeSlotError",
    "ThreadStartError", "SessionFreedError", "RunError", "RunCancelledError",
    "DetailUnsupportedError", "PrecheckError", "DirectoryNotFoundError",
    "NotADirectoryPrecheckError", "DirectoryPermissionError",
    "ReadOnlyDirectoryError", "NoRoomError", "UnsupportedFileSystemError",
    "HostCoreMissingError", "Features", "features", "Target", "precheck",
    "Progress", "Session", "load", "lib", "start", "version",
    "Figures", "TestResult", "RunResult", "PROGRESS_PERIOD_S", "run",
    "Plan", "RowResult", "PlanResult", "MAX_PLAN_SIZE_MB", "profiles", "profile", "row",
]

# A path as the caller may give it; the library receives its bytes.
PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class State(enum.IntEnum):
    """Session states, as kestrum_status returns them. 3, 4 and 5 are
    final."""
    PENDING = 0    # started; the run has not begun yet
    PREPARING = 1  # the test file is being written
    RUNNING = 2    # the selected tests are running
    DONE = 3       # every selected test was measured
    CANCELLED = 4  # stopped by cancel or free
    ERROR = 5      # failed; the result report says why


PENDING = State.PENDING
PREPARING = State.PREPARING
RUNNING = State.RUNNING
DONE = State.DONE
CANCELLED = State.CANCELLED
ERROR = State.ERROR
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

# The layout of the detail report that this binding knows ("schema"), and
# that of a plan session's detail report.
DETAIL_SCHEMA = 1
DETAIL_SCHEMA_PLAN = 2

# Limits of a plan (start_plan), inclusive.
PLAN_MAX_ROWS = 16
MIN_BLOCK = 512            # a power of two ..
MAX_BLOCK = 64 << 20       # .. up to 64 MiB
MAX_IN_FLIGHT = 256        # transfers per thread
MAX_THREADS = 64           # threads of one row
MAX_WORKERS = 256          # threads engine: in_flight x threads
MAX_BUFFER_MB = 1024       # block x in_flight x threads
MAX_PAUSE_MS = 600000      # pause before each row but the first
MIN_SLOT_NS = 1000000              # a schedule's slot: 1 ms ..
MAX_SLOT_NS = 86400000000000       # .. one day

# The content of the fill and of every write buffer of a plan.
DATA_SEED = 0    # the pattern of start() (repeats)
DATA_UNIQUE = 1  # no two 4 KiB blocks alike, no write repeats one
DATA_ZEROS = 2   # every byte zero

# How a plan's rows keep their transfers in flight.
ENGINE_AUTO = 0      # io_uring where the kernel allows, else threads
ENGINE_THREADS = 1   # in_flight x threads workers, one transfer each
ENGINE_IO_URING = 2  # each thread keeps in_flight transfers on a ring


class Tests(enum.IntFlag):
    """The tests of a run, one bit each in run order. Member names are the
    command line's test names in capitals: SEQ1M_Q8T1_READ is
    seq1m-q8t1-read, the pair SEQ1M_Q8T1 its read and write test, READ and
    WRITE the four tests of one direction, ALL every test."""
    SEQ1M_Q8T1_READ = 0x01
    SEQ1M_Q8T1_WRITE = 0x02
    SEQ1M_Q1T1_READ = 0x04
    SEQ1M_Q1T1_WRITE = 0x08
    RND4K_Q32T1_READ = 0x10
    RND4K_Q32T1_WRITE = 0x20
    RND4K_Q1T1_READ = 0x40
    RND4K_Q1T1_WRITE = 0x80
    SEQ1M_Q8T1 = 0x03
    SEQ1M_Q1T1 = 0x0C
    RND4K_Q32T1 = 0x30
    RND4K_Q1T1 = 0xC0
    READ = 0x55
    WRITE = 0xAA
    ALL = 0xFF

    @classmethod
    def parse(cls, text: str) -> Tests:
        """The tests a command-line test list names, e.g.
        "rnd4k-q1t1,seq1m-q8t1-read": comma-separated names, in any case,
        with "-", "_" or " " between the parts; empty items are skipped.
        Raises InvalidArgumentError for an unknown name or a list that
        names no test."""
        if not isinstance(text, str):
            raise TypeError("the test list must be a str, not "
                            + type(text).__name__)
        mask = 0
        for raw in text.split(","):
            key = _test_key(raw)
            if not key:
                continue
            member = cls.__members__.get(key.upper().replace("-", "_"))
            if member is None:
                raise InvalidArgumentError(
                    "unknown test %r; the names are %s" % (raw, ", ".join(
                        n.lower().replace("_", "-") for n in cls.__members__)))
            mask |= member
        if not mask:
            raise InvalidArgumentError("the test list %r names no test"
                                       % (text,))
        return cls(mask)


def _test_key(item: str) -> str:
    # Blanks and underscores count as dashes, letters are compared in ASCII
    # lower case only (so that no other script's letter folds into a name),
    # and dashes around an item are dropped.
    key = "".join("-" if c in " _" else chr(ord(c) + 32) if "A" <= c <= "Z"
                  else c for c in item)
    return key.strip("-")


# Test bits of the mask, in run order.
SEQ1M_Q8T1_READ = Tests.SEQ1M_Q8T1_READ
SEQ1M_Q8T1_WRITE = Tests.SEQ1M_Q8T1_WRITE
SEQ1M_Q1T1_READ = Tests.SEQ1M_Q1T1_READ
SEQ1M_Q1T1_WRITE = Tests.SEQ1M_Q1T1_WRITE
RND4K_Q32T1_READ = Tests.RND4K_Q32T1_READ
RND4K_Q32T1_WRITE = Tests.RND4K_Q32T1_WRITE
RND4K_Q1T1_READ = Tests.RND4K_Q1T1_READ
RND4K_Q1T1_WRITE = Tests.RND4K_Q1T1_WRITE



class Test(typing.NamedTuple):
    """One test of the plan."""
    bit: int         # its bit in the mask (a Tests member)
    label: str       # its name in the progress report's "current_test"
    row: str         # the "test" of the result row that holds its figures
    block_size: int  # bytes per transfer
    threads: int     # worker threads, each with one transfer outstanding
    direction: str   # "read" or "write": also the side of the result row
    pattern: str     # "sequential" or "random" offsets


def _pairs() -> Iterator[Test]:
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
TESTS: Tuple[Test, ...] = tuple(_pairs())
ALL_TESTS = Tests.ALL

class KestrumError(Exception):
    """Base of every error this binding raises."""


class InvalidArgumentError(KestrumError, ValueError):
    """An argument is outside its limits, or the directory is busy."""


class NoFreeSlotError(KestrumError):
    """All four session slots are in use."""


class ThreadStartError(KestrumError):
    """The library could not start the session's thread."""


class SessionFreedError(KestrumError):
    """A Session was used after free()."""


class DetailUnsupportedError(KestrumError, NotImplementedError):
    """The loaded library has no detail report (it came with 1.1)."""


class PlanUnsupportedError(KestrumError, NotImplementedError):
    """The loaded library cannot run a plan (it came with 1.2)."""


class RunError(KestrumError):
    """A run ended in state ERROR. `error` is the library's text; `errno`
    and `errno_text` name the system error behind it ("ENOSPC", "No space
    left on device") when the library kept one and reports detail, else
    they are None."""

    def __init__(self, message: str, error: str,
                 errno: Optional[str] = None,
                 errno_text: Optional[str] = None) -> None:
        super().__init__(message)
        self.error = error
        self.errno = errno
        self.errno_text = errno_text


class RunCancelledError(KestrumError):
    """A run was cancelled by someone other than the caller of run()."""


class PrecheckError(KestrumError, OSError):
    """The directory cannot hold the run, found before anything is written:
    the command line refuses it with the same words. `errno` is the error
    number behind the refusal (an int: ENOENT, ENOSPC, ...), `strerror`
    and str() the command line's words, `filename` the directory as
    given. The subclasses below are also the matching built-in OSError
    subclass where one exists (FileNotFoundError, ...)."""

    def __init__(self, err: int, words: str, filename: str) -> None:
        super().__init__(err, words)
        self.filename = filename

    def __str__(self) -> str:
        return str(self.strerror)


class DirectoryNotFoundError(PrecheckError, FileNotFoundError):
    """ENOENT: the directory does not exist."""


class NotADirectoryPrecheckError(PrecheckError, NotADirectoryError):
    """ENOTDIR: the path names something other than a directory."""


class DirectoryPermissionError(PrecheckError, PermissionError):
    """EACCES or EPERM: this process may not create files there."""


class ReadOnlyDirectoryError(PrecheckError):
    """EROFS: the directory is on a read-only mount."""


class NoRoomError(PrecheckError):
    """ENOSPC, ENOMEM or EFBIG: the test file does not fit (the file
    system's free space, the memory a memory file system lives in, or the
    file size limit)."""


class UnsupportedFileSystemError(PrecheckError):
    """EOPNOTSUPP: a kernel interface such as /proc, not a file system that
    holds files."""


_PRECHECK_ERRORS: Dict[int, Type[PrecheckError]] = {
    _errno.ENOENT: DirectoryNotFoundError,
    _errno.ENOTDIR: NotADirectoryPrecheckError,
    _errno.EACCES: DirectoryPermissionError,
    _errno.EPERM: DirectoryPermissionError,
    _errno.EROFS: ReadOnlyDirectoryError,
    _errno.ENOSPC: NoRoomError,
    _errno.ENOMEM: NoRoomError,
    _errno.EFBIG: NoRoomError,
    _errno.EOPNOTSUPP: UnsupportedFileSystemError,
}


def _precheck_error(err: int, words: str, raw_dir: bytes) -> PrecheckError:
    return _PRECHECK_ERRORS.get(err, PrecheckError)(err, words,
                                                     os.fsdecode(raw_dir))


class HostCoreMissingError(KestrumError, NotImplementedError):
    """A call needs the compiled module over the host core, which this
    installation lacks; `features.missing` says why."""


@dataclasses.dataclass(frozen=True)
class Features:
    """What this installation of the binding can do beyond the library's
    seven calls, which it always has (over ctypes)."""
    host_core: bool  # the compiled module kestrum._host is loaded
    prechecks: bool  # run() and precheck() check the directory first
    warnings: bool   # RunResult.warnings, notes and target
    document: bool   # RunResult.document(): the result document
    missing: Tuple[str, ...]  # what is missing, and why, a line each


def _features() -> Features:
    if _host is not None:
        return Features(True, True, True, True, ())
    return Features(False, False, False, False, (
        _HOST_MISSING,
        "without it run() does not check the directory before it writes, "
        "and gives no warnings, no target and no result document",
        "it is built by CMake when pybind11 (pybind11-dev) and Python's "
        "headers (python3-dev) are found, and by pip install ./python "
        "where a kestrum build is at hand (KESTRUM_BUILD_DIR)"))


features = _features()


def _need_host(what: str) -> Any:
    if _host is None:
        raise HostCoreMissingError("%s needs the host core: %s"
                                   % (what, "; ".join(features.missing)))
    return _host


@dataclasses.dataclass(frozen=True)
class Target:
    """What a run's directory stands on, as the prechecks found it; the
    fields are the result document's "target"."""
    dir: str                  # canonical absolute directory
    fs_type: Optional[str]    # "ext4"; None when unknown
    mount_point: Optional[str]
    source: Optional[str]     # "/dev/vda1"
    device_description: Optional[str]  # the block device, in words
    memory: bool              # tmpfs, ramfs or a RAM disk: not storage


def _target_of(d: Dict[str, Any]) -> Target:
    return Target(str(d["dir"]), d["fs_type"], d["mount_point"], d["source"],
                  d["device_description"], bool(d["memory"]))


# Where a library built in this checkout lies, in order of preference.
_BUILD_DIRS = ("build/default", "build/clang", "build")
_SYSTEM_NAME = "libkestrum.so.1"

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_lib_path: Optional[str] = None


def _candidates() -> List[str]:
    env = os.environ.get("KESTRUM_LIB")
    if env:
        # An explicit choice is honoured alone: falling back to another
        # build would silently test or run the wrong library.
        return [env]
    if _host is not None:
        # The library the compiled module was loaded with: one session
        # table for both paths.
        return [_host.library_path()]
    # This file is python/kestrum/__init__.py in a checkout.
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(here))
    found = [os.path.join(repo, d, "libkestrum.so") for d in _BUILD_DIRS]
    return [p for p in found if os.path.exists(p)] + [_SYSTEM_NAME]


def _declare(cdll: ctypes.CDLL) -> ctypes.CDLL:
    i32, u32, text = ctypes.c_int32, ctypes.c_uint32, ctypes.c_char_p
    # (name, argtypes, restype); a c_char_p result is copied into bytes at
    # once, so the library's buffer lifetime never reaches Python code.
    # Calls added after 1.0 are bound on first use (_detail_call), so that
    # a 1.0 library still loads.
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


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library (once) and returns its ctypes handle.

    `path` overrides the search. One process holds one copy of the session
    table, so asking for another path once a library is loaded raises.
    """
    global _lib, _lib_path
    with _lock:
        if _lib is not None:
            if path is not None and path != _lib_path:
                raise KestrumError("libkestrum is already loaded from "
                                   + str(_lib_path))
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


def lib() -> ctypes.CDLL:
    """The loaded library with its 1.0 functions declared."""
    return load()


def version() -> str:
    """The library's version text, e.g. "1.0.0"."""
    return _version_of(load())


def _version_of(cdll: ctypes.CDLL) -> str:
    return typing.cast(bytes, cdll.kestrum_version()).decode("ascii")


def _detail_call(cdll: ctypes.CDLL) -> Any:
    """kestrum_detail of `cdll`, declared; DetailUnsupportedError when the
    library predates it."""
    with _lock:
        try:
            fn = cdll.kestrum_detail
        except AttributeError:
            raise DetailUnsupportedError(
                "the loaded libkestrum %s (%s) has no detail report; it "
                "needs libkestrum 1.1 or later"
                % (_version_of(cdll), _lib_path)) from None
        if fn.restype is not ctypes.c_char_p:
            fn.argtypes = [ctypes.c_int32]
            fn.restype = ctypes.c_char_p
        return fn


def _encode_dir(directory: PathArg) -> bytes:
    if isinstance(directory, os.PathLike):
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
    if not directory:
        raise InvalidArgumentError("directory is empty")
    if len(directory) > MAX_DIR_LEN:
        raise InvalidArgumentError(
            "directory of %d bytes is above the maximum %d bytes"
            % (len(directory), MAX_DIR_LEN))
    return directory


def _as_int(value: object, name: str) -> int:
    try:
        return operator.index(typing.cast(typing.SupportsIndex, value))
    except TypeError:
        raise TypeError("%s must be an int, not %s"
                        % (name, type(value).__name__)) from None


def _in_range(value: int, low: int, high: int, name: str) -> int:
    # ctypes would wrap a value beyond the C type modulo 2**32 into one that
    # may pass, so every argument is checked here before it is converted.
    if value < low:
        raise InvalidArgumentError("%s %d is below the minimum %d"
                                   % (name, value, low))
    if value > high:
        raise InvalidArgumentError("%s %d is above the maximum %d"
                                   % (name, value, high))
    return value


def _mask(tests: Union[Tests, int, str], name: str) -> int:
    if isinstance(tests, str):
        return int(Tests.parse(tests))
    mask = _as_int(tests, name)
    if mask == 0:
        raise InvalidArgumentError("%s 0 selects no test; the minimum is 1"
                                   % name)
    if mask > ALL_TESTS:
        raise InvalidArgumentError("%s %d is above the maximum %d (Tests.ALL)"
                                   % (name, mask, ALL_TESTS))
    return _in_range(mask, 1, ALL_TESTS, name)


def _parse(text: bytes) -> Dict[str, Any]:
    # Strict UTF-8 and strict JSON: a report that is not valid JSON raises
    # instead of being read leniently.
    def no_constant(name: str) -> Any:
        raise ValueError("invalid JSON constant " + name)
    out = json.loads(text.decode("utf-8"), parse_constant=no_constant)
    if not isinstance(out, dict):
        raise ValueError("report is not a JSON object: %r" % (text,))
    return out


class Progress(TypedDict):
    """The progress report, parsed (Session.progress, run's on_progress)."""
    state: int           # a State
    current_test: str    # label of the test under way, "" between tests
    test_index: int      # its index in TESTS, -1 before the first
    tests_total: int     # tests the run selected
    tests_done: int      # of those, measured so far
    live_mbps: float     # MB/s of the last 250 ms sampling interval
    prep_pct: float      # percent of the test file written
    percent: float       # of the whole run, 0.0 to 100.0


def _progress_of(report: Dict[str, Any]) -> Progress:
    # Every field with the type the TypedDict promises, so that a type
    # checker's view of the report is also what the program gets.
    try:
        return Progress(
            state=int(report["state"]),
            current_test=str(report["current_test"]),
            test_index=int(report["test_index"]),
            tests_total=int(report["tests_total"]),
            tests_done=int(report["tests_done"]),
            live_mbps=float(report["live_mbps"]),
            prep_pct=float(report["prep_pct"]),
            percent=float(report["percent"]))
    except (KeyError, TypeError, ValueError) as exc:
        raise KestrumError("not a progress report: %r (%s)"
                           % (report, exc)) from None


def start(directory: PathArg, size_mb: int, tests: Union[Tests, int],
          duration_ms: int) -> Session:
    """Starts a benchmark session on `directory`; returns its Session.

    `directory` is str (encoded with os.fsencode), bytes or os.PathLike;
    the test file is created in it. `size_mb` is the test-file size in MiB,
    `tests` a mask of Tests bits, `duration_ms` the run time of each test.
    Raises InvalidArgumentError (a ValueError) naming the argument outside
    its limits, or for a directory that a running session uses;
    NoFreeSlotError when all four slots are taken, ThreadStartError when
    the library cannot start the run's thread. Does not wait for the run.
    """
    raw_dir = _encode_dir(directory)
    size_mb = _in_range(_as_int(size_mb, "size_mb"), MIN_SIZE_MB,
                        MAX_SIZE_MB, "size_mb")
    mask = _mask(tests, "tests")
    duration_ms = _in_range(_as_int(duration_ms, "duration_ms"),
                            MIN_DURATION_MS, MAX_DURATION_MS, "duration_ms")
    return _start(raw_dir, size_mb, mask, duration_ms)


def _start(raw_dir: bytes, size_mb: int, mask: int,
           duration_ms: int) -> Session:
    cdll = load()
    sid = int(cdll.kestrum_start(raw_dir, size_mb, mask, duration_ms))
    if sid >= 0:
        return Session(cdll, sid, raw_dir)
    if sid == E_ARG:
        # Every limit was checked above, so the directory is the cause.
        raise InvalidArgumentError("directory %r is in use by a "
                                   "still-running session" % (raw_dir,))
    if sid == E_FULL:
        raise NoFreeSlotError("all %d session slots are in use; ended "
                              "sessions keep theirs until freed" % MAX_SESSIONS)
    if sid == E_THREAD:
        raise ThreadStartError("the session's thread could not be started")
    raise KestrumError("kestrum_start returned %d" % sid)


@dataclasses.dataclass(frozen=True)
class Row:
    """One test of a plan (struct kestrum_row). Its label in the reports is
    made from its fields: "SEQ128K Q32T1 Read", "RND4K Q1T1 Mix70".

    `random`: random blocks, else sequential blocks from one cursor.
    `read_pct`: 100 read, 0 write, 1..99 a mix (each transfer a read with
    that chance). `block_size`: a power of two, MIN_BLOCK..MAX_BLOCK.
    `in_flight`: transfers per thread, 1..MAX_IN_FLIGHT. `threads`:
    1..MAX_THREADS. `duration_ms`: MIN_DURATION_MS..MAX_DURATION_MS, or 0
    for one sequential write pass over the whole file."""
    random: bool
    read_pct: int
    block_size: int
    in_flight: int = 1
    threads: int = 1
    duration_ms: int = 5000


class _CRow(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("random", ctypes.c_uint32),
                ("read_pct", ctypes.c_uint32), ("block_size", ctypes.c_uint32),
                ("in_flight", ctypes.c_uint32), ("threads", ctypes.c_uint32),
                ("duration_ms", ctypes.c_uint32)]


class _CPlan(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("row_count", ctypes.c_uint32),
                ("rows", ctypes.POINTER(_CRow)), ("file_size_mb", ctypes.c_uint64),
                ("pause_ms", ctypes.c_uint32), ("data", ctypes.c_uint32),
                ("engine", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
                ("start_at_ns", ctypes.c_int64), ("slot_ns", ctypes.c_uint64)]


def _c_row(row: Row, index: int) -> _CRow:
    where = "rows[%d]." % index
    if not isinstance(row, Row):
        raise InvalidArgumentError("rows[%d] must be a kestrum.Row, not %s"
                                   % (index, type(row).__name__))
    if not isinstance(row.random, bool):
        raise InvalidArgumentError(where + "random must be a bool")
    read_pct = _in_range(_as_int(row.read_pct, where + "read_pct"), 0, 100,
                         where + "read_pct")
    block = _in_range(_as_int(row.block_size, where + "block_size"), MIN_BLOCK,
                      MAX_BLOCK, where + "block_size")
    if block & (block - 1):
        raise InvalidArgumentError("%sblock_size must be a power of two, not %d"
                                   % (where, block))
    in_flight = _in_range(_as_int(row.in_flight, where + "in_flight"), 1,
                          MAX_IN_FLIGHT, where + "in_flight")
    threads = _in_range(_as_int(row.threads, where + "threads"), 1, MAX_THREADS,
                        where + "threads")
    duration = _as_int(row.duration_ms, where + "duration_ms")
    if duration == 0:
        if row.random or read_pct != 0:
            raise InvalidArgumentError(
                where + "duration_ms 0 (one pass over the file) needs a "
                "sequential write row")
    else:
        _in_range(duration, MIN_DURATION_MS, MAX_DURATION_MS, where + "duration_ms")
    return _CRow(ctypes.sizeof(_CRow), int(row.random), read_pct, block,
                 in_flight, threads, duration)


def _start_plan_call(cdll: ctypes.CDLL) -> Any:
    """kestrum_start_plan of `cdll`, declared; PlanUnsupportedError when
    the library predates it."""
    with _lock:
        try:
            fn = cdll.kestrum_start_plan
        except AttributeError:
            raise PlanUnsupportedError(
                "the loaded libkestrum %s (%s) cannot run a plan; it needs "
                "libkestrum 1.2 or later" % (_version_of(cdll), _lib_path)) from None
        if fn.restype is not ctypes.c_int32:
            fn.argtypes = [ctypes.c_char_p, ctypes.POINTER(_CPlan)]
            fn.restype = ctypes.c_int32
        return fn


def start_plan(directory: PathArg, rows: Sequence[Row], size_mb: int, *,
               data: int = DATA_UNIQUE, pause_ms: int = 0,
               engine: int = ENGINE_AUTO) -> Session:
    """Starts a session that runs `rows` (1 to PLAN_MAX_ROWS Row, in order)
    on a test file of `size_mb` MiB (MIN_SIZE_MB up to the room the file
    system has) in `directory`; returns its Session, which is polled,
    cancelled, freed and reported on as a start() session is (its reports
    have schema 2: one entry per row, with its label and settings).

    `data` is the content of the fill and of every write (DATA_*): unique
    by default, as the command line's, so that figures do not depend on a
    device's compression or deduplication. `pause_ms` (0..MAX_PAUSE_MS) is
    waited before each row but the first; `engine` is ENGINE_*.

    Raises InvalidArgumentError naming the field outside its limits, also
    when the library refuses the plan (rows whose buffers exceed the memory
    limit, or a directory that a running session uses); NoFreeSlotError,
    ThreadStartError as start() does; PlanUnsupportedError (a
    NotImplementedError) for a library older than 1.2. Does not wait for
    the run."""
    raw_dir = _encode_dir(directory)
    rows = list(rows)
    if not 1 <= len(rows) <= PLAN_MAX_ROWS:
        raise InvalidArgumentError("rows must hold 1 to %d rows, not %d"
                                   % (PLAN_MAX_ROWS, len(rows)))
    c_rows = (_CRow * len(rows))(*(_c_row(r, i) for i, r in enumerate(rows)))
    # No upper limit but the file system's room, which the library checks;
    # the bytes must fit 64 bits.
    size_mb = _in_range(_as_int(size_mb, "size_mb"), MIN_SIZE_MB, (1 << 44) - 1,
                        "size_mb")
    pause_ms = _in_range(_as_int(pause_ms, "pause_ms"), 0, MAX_PAUSE_MS, "pause_ms")
    data = _in_range(_as_int(data, "data"), DATA_SEED, DATA_ZEROS, "data")
    engine = _in_range(_as_int(engine, "engine"), ENGINE_AUTO, ENGINE_IO_URING,
                       "engine")
    plan = _CPlan(ctypes.sizeof(_CPlan), len(rows), c_rows, size_mb, pause_ms,
                  data, engine, 0, 0, 0)
    cdll = load()
    fn = _start_plan_call(cdll)
    sid = int(fn(raw_dir, ctypes.byref(plan)))
    if sid >= 0:
        return Session(cdll, sid, raw_dir)
    if sid == E_ARG:
        raise InvalidArgumentError(
            "the library refused the plan: its rows' buffers exceed the memory "
            "limit (MAX_BUFFER_MB, and half of the memory available), or "
            "directory %r is in use by a still-running session" % (raw_dir,))
    if sid == E_FULL:
        raise NoFreeSlotError("all %d session slots are in use; ended "
                              "sessions keep theirs until freed" % MAX_SESSIONS)
    if sid == E_THREAD:
        raise ThreadStartError("the session's thread could not be started")
    raise KestrumError("kestrum_start_plan returned %d" % sid)


def _free_slot(free: Callable[[int], None], sid: int, owner_pid: int) -> None:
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

    def __init__(self, cdll: ctypes.CDLL, sid: int, directory: bytes) -> None:
        self._lib = cdll
        self._id: Optional[int] = sid
        self._lock = threading.Lock()
        self.directory = directory  # as passed to the library, bytes
        self._finalizer = weakref.finalize(self, _free_slot, cdll.kestrum_free,
                                           sid, os.getpid())

    def __repr__(self) -> str:
        return "<kestrum.Session id=%s dir=%r>" % (self._id, self.directory)

    def __enter__(self) -> Session:
        return self

    def __exit__(self, *exc: object) -> None:
        self.free()

    @property
    def id(self) -> int:
        """The session id (0 to 3)."""
        with self._lock:
            return self._live()

    @property
    def freed(self) -> bool:
        return self._id is None

    def _live(self) -> int:
        if self._id is None:
            raise SessionFreedError("the session has been freed")
        return self._id

    def status(self) -> State:
        """The state. Raises KestrumError when the library no longer knows
        the id (it was freed past this Session, through lib())."""
        with self._lock:
            sid = self._live()
            state = int(self._lib.kestrum_status(sid))
        if state < 0:
            raise KestrumError("session id %d is no longer valid" % sid)
        return State(state)

    def progress_text(self) -> bytes:
        """The progress report as the library wrote it (bytes)."""
        with self._lock:
            return typing.cast(bytes, self._lib.kestrum_progress(self._live()))

    def result_text(self) -> bytes:
        """The result report as the library wrote it (bytes)."""
        with self._lock:
            return typing.cast(bytes, self._lib.kestrum_result(self._live()))

    def detail_text(self) -> bytes:
        """The detail report as the library wrote it (bytes). Raises
        DetailUnsupportedError (a NotImplementedError) when the loaded
        library predates it."""
        fn = _detail_call(self._lib)
        with self._lock:
            return typing.cast(bytes, fn(self._live()))

    def progress(self) -> Progress:
        """The progress report, parsed: state, current_test, test_index,
        tests_total, tests_done, live_mbps, prep_pct, percent."""
        return _progress_of(_parse(self.progress_text()))

    def result(self) -> Dict[str, Any]:
        """The result report, parsed: the settings and four rows under
        "results"; in state ERROR only "state" and "error"."""
        return _parse(self.result_text())

    def detail(self) -> Dict[str, Any]:
        """The detail report, parsed: "schema" (DETAIL_SCHEMA), "state",
        "errno" and "errno_text" when the run failed on a system error, and
        under "tests" one object per test begun so far, in run order: its
        label, "done", "io" ("direct" or "buffered", with "io_reason"),
        "ops", the test's "mbps", "iops" and "mean_lat_us" as the result
        gives them (kept when a later test failed the run), latency
        percentiles in microseconds under "lat_us", MB/s per
        sampling interval, worker errors, the nonzero buckets of the
        latency histogram, and what the host did to the figures: "cpus"
        (the CPUs the workers were allowed), "shared_device" (another
        session ran on the device), "paused_intervals" (intervals over
        1000 ms), "effective_cpus" (the fewer of "cpus" and a CPU quota's
        CPUs) and, once the test has ended, a CPU quota's "quota_periods",
        "throttled_periods" and "throttled_ms". Valid while the run goes on
        and after it ended.
        Raises DetailUnsupportedError (a NotImplementedError) when the
        loaded library predates the report."""
        return _parse(self.detail_text())

    def cancel(self) -> None:
        """Asks the run to stop; returns at once."""
        with self._lock:
            self._lib.kestrum_cancel(self._live())

    def wait(self, poll_s: float = 0.05,
             timeout: Optional[float] = None) -> State:
        """Polls every `poll_s` seconds until the state is final and returns
        it. Raises TimeoutError after `timeout` seconds, if given."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            state = self.status()
            if state in FINAL_STATES:
                return state
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError("session still in state %d after %s s"
                                   % (state, timeout))
            time.sleep(poll_s)

    def free(self) -> None:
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


@dataclasses.dataclass(frozen=True)
class Figures:
    """The figures of one measured test."""
    mbps: float    # throughput, MB/s (10^6 bytes per second)
    iops: float    # transfers per second
    lat_us: float  # mean latency of one transfer, microseconds


@dataclasses.dataclass(frozen=True)
class TestResult:
    """One pair of tests, e.g. "RND4K Q1T1": the figures of its read and
    its write test, None for a test that was not selected."""
    name: str
    read: Optional[Figures]
    write: Optional[Figures]


@dataclasses.dataclass(frozen=True)
class RunResult:
    """What run() measured. `results` holds the test pairs with at least
    one selected test, in run order; `detail` is the library's parsed
    detail report of the run (see Session.detail), None when the library
    predates it."""
    directory: str  # as given, decoded with os.fsdecode
    size_mib: int
    seconds: float  # per test
    version: str    # of the library
    results: Tuple[TestResult, ...]
    detail: Optional[Dict[str, Any]] = dataclasses.field(
        default=None, compare=False, repr=False)
    # With the host core (features.warnings, features.document): the
    # warnings the command line prints under its table, its notes, the
    # target, and the result document as JSON text (see document()).
    warnings: Tuple[str, ...] = ()
    notes: Tuple[str, ...] = ()
    target: Optional[Target] = None
    document_json: Optional[str] = dataclasses.field(
        default=None, compare=False, repr=False)

    def document(self) -> Dict[str, Any]:
        """The result document of the run, parsed: what `kestrum --format
        json` writes, which `kestrum report`, `compare` and `merge` read
        (save document_json to a file for them). Raises
        HostCoreMissingError without the host core."""
        if self.document_json is None:
            _need_host("the result document")
            raise KestrumError("the run gave no result document")
        return typing.cast(Dict[str, Any], json.loads(self.document_json))

    def __getitem__(self, name: str) -> TestResult:
        """The pair named `name` ("SEQ1M Q8T1"); KeyError when none of its
        tests ran."""
        for r in self.results:
            if r.name == name:
                return r
        raise KeyError(name)


# How often run() polls the session and calls on_progress: the library
# publishes live MB/s once per 250 ms sampling interval, so polling faster
# shows nothing new.
PROGRESS_PERIOD_S = 0.25


def _duration_ms(seconds: float) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError("seconds must be a number, not "
                        + type(seconds).__name__)
    # Whole milliseconds, rounded half away from zero as the CLI does; NaN
    # compares false and fails the first check.
    if math.isfinite(seconds):
        ms = math.copysign(math.floor(abs(seconds) * 1000.0 + 0.5), seconds)
    else:
        ms = seconds
    if not ms >= MIN_DURATION_MS:
        raise InvalidArgumentError("seconds %g is below the minimum %d"
                                   % (seconds, MIN_DURATION_MS // 1000))
    if ms > MAX_DURATION_MS:
        raise InvalidArgumentError("seconds %g is above the maximum %d"
                                   % (seconds, MAX_DURATION_MS // 1000))
    return int(ms)


def precheck(directory: PathArg, size_mib: int = 1024) -> Target:
    """Checks, as the command line does before a run, that `directory` can
    hold a test file of `size_mib` MiB, and returns what it stands on.
    Writes nothing. Raises a PrecheckError subclass (an OSError) with the
    command line's words, InvalidArgumentError for an argument outside its
    limits, HostCoreMissingError without the host core."""
    host = _need_host("precheck()")
    raw_dir = _encode_dir(directory)
    size_mib = _in_range(_as_int(size_mib, "size_mib"), MIN_SIZE_MB,
                         MAX_SIZE_MB, "size_mib")
    err, words, target = host.precheck(raw_dir, size_mib)
    if target is None:
        raise _precheck_error(err, words, raw_dir)
    return _target_of(target)


def _figures(row: Dict[str, Any], side: str) -> Figures:
    return Figures(float(row[side + "_mbps"]), float(row[side + "_iops"]),
                   float(row[side + "_lat_us"]))


def _run_result(raw_dir: bytes, mask: int, report: Dict[str, Any],
                detail: Optional[Dict[str, Any]]) -> RunResult:
    rows = {r["test"]: r for r in report["results"]}
    results = []
    for read, write in zip(TESTS[0::2], TESTS[1::2]):
        if not mask & (read.bit | write.bit):
            continue
        row = rows[read.row]
        sides: List[Optional[Figures]] = []
        for t in (read, write):
            if not mask & t.bit:
                sides.append(None)
                continue
            if row[t.direction + "_done"] != 1:
                raise KestrumError("the run ended DONE but %s was not "
                                   "measured: %r" % (t.label, row))
            sides.append(_figures(row, t.direction))
        results.append(TestResult(read.row, sides[0], sides[1]))
    return RunResult(os.fsdecode(raw_dir), int(report["file_size_mb"]),
                     int(report["duration_ms"]) / 1000.0,
                     str(report["version"]), tuple(results), detail)


# The largest test file of a plan, in MiB: the library takes what the file
# system has room for.
MAX_PLAN_SIZE_MB = 1 << 30

class Plan(TypedDict, total=False):
    """What run(plan=...) runs: the rows of `profile` (default, peak,
    real-world, flash, mix, sustained; see profiles()) or `rows` of the
    caller's own (1 to 16 Row, as row() and profile() give them), with
    `data` ("unique", the default, "seed" or "zeros") and a pause of
    `pause_s` seconds (0 to 600) between tests."""
    profile: str
    rows: Sequence[Row]
    data: str
    pause_s: float


@dataclasses.dataclass(frozen=True)
class RowResult:
    """One row of a plan as it ran: its label, whether it was measured,
    and the figures of each direction it moved (a mix has both; None for
    a direction the row does not move)."""
    label: str
    done: bool
    read: Optional[Figures]
    write: Optional[Figures]


@dataclasses.dataclass(frozen=True)
class PlanResult:
    """What run(plan=...) measured, one RowResult per row in run order,
    with the warnings and notes the command line prints, the target and
    the result document (kestrum-result/2, or /1 for the seed's eight
    tests with the seed's data) as JSON text."""
    directory: str
    size_mib: int
    seconds: float
    profile: str
    data: str
    rows: Tuple[RowResult, ...]
    warnings: Tuple[str, ...] = ()
    notes: Tuple[str, ...] = ()
    target: Optional[Target] = None
    document_json: Optional[str] = dataclasses.field(
        default=None, compare=False, repr=False)

    def document(self) -> Dict[str, Any]:
        """The result document of the run, parsed."""
        if self.document_json is None:
            raise HostCoreMissingError("the run kept no result document")
        doc: Dict[str, Any] = json.loads(self.document_json)
        return doc


def profiles() -> Tuple[str, ...]:
    """The names of the profiles run(plan={"profile": ...}) takes, from
    the host core. Raises HostCoreMissingError without it."""
    host = _need_host("profiles()")
    return tuple(str(n) for n in host.profile_names())


def _row_of(d: Dict[str, Any], seconds: float) -> Row:
    return Row(bool(d["random"]), int(d["read_pct"]), int(d["block_size"]),
               int(d["in_flight"]), int(d["threads"]),
               0 if d["pass"] else _duration_ms(seconds))


def profile(name: str, seconds: float = 5) -> List[Row]:
    """The rows of profile `name`, each `seconds` long (the sustained pass
    0: one pass over the file). Raises ValueError for no such profile,
    HostCoreMissingError without the host core."""
    host = _need_host("profile()")
    rows = host.profile_rows(name)
    if rows is None:
        raise ValueError("profile %r is unknown (%s)" % (name, ", ".join(profiles())))
    return [_row_of(r, seconds) for r in rows]


def row(key: str, seconds: float = 5) -> List[Row]:
    """The rows a command-line test name stands for, each `seconds` long:
    "seq128k-q32t1-read" or "rnd4k-q1t1-mix70" one, a pattern
    ("rnd4k-q1t1") its read and its write. Raises ValueError with the
    reason for a name outside the library's limits."""
    host = _need_host("row()")
    return [_row_of(r, seconds) for r in host.rows_of_key(key)]


def _drive(loop: Any, on_progress: Optional[Callable[[Progress], object]]
           ) -> Optional[Progress]:
    # Steps the host core's loop to its end, calling on_progress as run()
    # does; a BaseException cancels and frees the session first.
    last: Optional[Progress] = None
    called = -PROGRESS_PERIOD_S
    try:
        while not loop.step():
            polled = loop.progress()
            if polled is not None:
                last = _progress_of(polled)
                # Half a poll early rather than a whole one late.
                now = time.monotonic()
                if (on_progress is not None and now - called
                        >= PROGRESS_PERIOD_S - loop.wait_ms() / 2000.0):
                    called = now
                    on_progress(last)
            time.sleep(loop.wait_ms() / 1000.0)
    except BaseException:
        # Cancels the session under way and frees it, which removes the
        # test file, before the exception goes on.
        loop.stop("the caller")
        while not loop.step():
            time.sleep(loop.wait_ms() / 1000.0)
        raise
    return last


def _complete(loop: Any, raw_dir: bytes,
              on_progress: Optional[Callable[[Progress], object]], mask: int
              ) -> Tuple[Dict[str, Any], Dict[str, Any], Optional[Dict[str, Any]]]:
    # Drives the loop to its end and gives its outcome, its result and its
    # detail report, after the final progress call (the tests of `mask`);
    # a run that did not complete raises its error.
    last = _drive(loop, on_progress)
    out = loop.outcome()
    if not out["results"]:
        raise KestrumError("kestrum run on %r failed: %s" % (
            os.fsdecode(raw_dir), "; ".join(text for _, text in loop.take_events())))
    report = _parse(out["results"][0].encode("utf-8"))
    detail = _parse(out["details"][0].encode("utf-8")) if out["details"][0] else None
    state = State(report["state"])
    if on_progress is not None:
        on_progress(_final_progress(last, state, mask))
    _raise_unless_done(state, raw_dir, report, detail)
    return out, report, detail


def _figures_of(side: Any) -> Optional[Figures]:
    if not isinstance(side, dict):
        return None
    return Figures(float(side["mbps"]), float(side["iops"]), float(side["lat_us"]))


def _run_plan_on_host(raw_dir: bytes, directory: PathArg, size_mib: int,
                      seconds: float, plan: Plan,
                      on_progress: Optional[Callable[[Progress], object]],
                      ) -> PlanResult:
    host = _need_host("run(plan=...)")
    size_mib = _in_range(_as_int(size_mib, "size_mib"), MIN_SIZE_MB,
                         MAX_PLAN_SIZE_MB, "size_mib")
    duration_ms = _duration_ms(seconds)
    name = plan.get("profile", "custom" if "rows" in plan else "default")
    chosen = list(plan["rows"]) if "rows" in plan else profile(name, seconds)
    rows = [{"random": r.random, "read_pct": r.read_pct, "block_size": r.block_size,
             "in_flight": r.in_flight, "threads": r.threads, "pass": r.duration_ms == 0,
             "duration_ms": r.duration_ms} for r in chosen]
    pause_s = float(plan.get("pause_s", 0))
    if not 0 <= pause_s <= 600:
        raise InvalidArgumentError("pause_s %r is out of range (0 to 600)" % pause_s)
    data = str(plan.get("data", "unique"))
    err, words, loop = host.start_plan_run(raw_dir, size_mib, rows, duration_ms, 1, data,
                                           int(round(pause_s * 1000)), name, __version__, "")
    if loop is None:
        if err == _errno.EINVAL:
            raise InvalidArgumentError(words)
        raise _precheck_error(err, words, raw_dir)
    out, report, detail = _complete(loop, raw_dir, on_progress, (1 << len(rows)) - 1)
    results = tuple(RowResult(str(r["test"]), bool(r["done"]), _figures_of(r.get("read")),
                              _figures_of(r.get("write")))
                    for r in report.get("rows", []))
    return PlanResult(os.fsdecode(directory), size_mib, duration_ms / 1000.0, name, data,
                      results, tuple(out["warnings"]), tuple(out["notes"]),
                      _target_of(loop.target()), out["document"])


@typing.overload
def run(directory: PathArg, size_mib: int = ...,
        tests: Union[Tests, int, str] = ..., seconds: float = ...,
        on_progress: Optional[Callable[[Progress], object]] = ...,
        plan: None = ...) -> RunResult: ...


@typing.overload
def run(directory: PathArg, size_mib: int = ...,
        tests: Union[Tests, int, str] = ..., seconds: float = ...,
        on_progress: Optional[Callable[[Progress], object]] = ...,
        *, plan: Plan) -> PlanResult: ...


def run(directory: PathArg, size_mib: int = 1024,
        tests: Union[Tests, int, str] = Tests.ALL, seconds: float = 5,
        on_progress: Optional[Callable[[Progress], object]] = None,
        plan: Optional[Plan] = None) -> Union[RunResult, PlanResult]:
    """Benchmarks the storage behind `directory` and returns the figures.

    A test file of `size_mib` MiB (64 to 32768) is written in `directory`,
    then each of `tests` (Tests, a mask, or a command-line test list such
    as "rnd4k-q1t1,seq1m-q8t1-read") runs for `seconds` (1 to 60, rounded
    to milliseconds), and the file is removed. `on_progress`, if given, is
    called every PROGRESS_PERIOD_S seconds and once more at the end with
    the parsed progress report (a Progress, see Session.progress).

    With the host core (features.prechecks) the run goes as the command
    line's does: the directory is checked first, and a PrecheckError (an
    OSError, see precheck()) is raised before anything is written; the
    result carries the warnings, notes, target and result document.

    Raises InvalidArgumentError naming an argument outside its limits (or a
    busy directory), NoFreeSlotError, ThreadStartError, RunError with the
    library's error text when the run fails, RunCancelledError when another
    party cancels it. On KeyboardInterrupt, or any exception raised by
    `on_progress`, the run is cancelled and freed (the test file removed)
    before the exception goes on.

    With `plan` (a Plan: a profile by name, or rows of the caller's own,
    with the test data and the pause) the run goes through the host core
    (features.prechecks) and returns a PlanResult, one RowResult per row;
    `tests` is then ignored, `size_mib` may exceed 32768 up to what the
    file system has room for.
    """
    raw_dir = _encode_dir(directory)
    if plan is not None:
        return _run_plan_on_host(raw_dir, directory, size_mib, seconds, plan, on_progress)
    size_mib = _in_range(_as_int(size_mib, "size_mib"), MIN_SIZE_MB,
                         MAX_SIZE_MB, "size_mib")
    mask = _mask(tests, "tests")
    duration_ms = _duration_ms(seconds)
    if _host is not None:
        return _run_on_host(raw_dir, size_mib, mask, duration_ms, on_progress)
    with _start(raw_dir, size_mib, mask, duration_ms) as s:
        while True:
            progress = s.progress()
            if on_progress is not None:
                on_progress(progress)
            if progress["state"] in FINAL_STATES:
                break
            time.sleep(PROGRESS_PERIOD_S)
        state = State(progress["state"])
        report = s.result()
        try:
            detail: Optional[Dict[str, Any]] = s.detail()
        except DetailUnsupportedError:
            detail = None
    _raise_unless_done(state, raw_dir, report, detail)
    return _run_result(raw_dir, mask, report, detail)


def _raise_unless_done(state: State, raw_dir: bytes, report: Dict[str, Any],
                       detail: Optional[Dict[str, Any]]) -> None:
    if state == ERROR:
        error = str(report.get("error", ""))
        errno = errno_text = None
        if detail is not None and "errno" in detail:
            errno, errno_text = str(detail["errno"]), str(detail["errno_text"])
        raise RunError("kestrum run on %r failed: %s%s" % (
            os.fsdecode(raw_dir), error,
            "" if errno is None else " (%s: %s)" % (errno, errno_text)),
            error, errno, errno_text)
    if state == CANCELLED:
        raise RunCancelledError("kestrum run on %r was cancelled"
                                % os.fsdecode(raw_dir))


def _final_progress(last: Optional[Progress], state: State,
                    mask: int) -> Progress:
    # The session is freed by the time the host core's loop ends, so the
    # last report is the last poll's with the final state, and what the
    # library's report says in that state (a finished run reads 100 %).
    total = bin(mask).count("1")
    done = state == DONE
    return Progress(
        state=int(state),
        current_test=last["current_test"] if last and not done else "",
        test_index=last["test_index"] if last else -1,
        tests_total=total,
        tests_done=total if done else last["tests_done"] if last else 0,
        live_mbps=0.0 if done or last is None else last["live_mbps"],
        prep_pct=100.0 if done or last is None else last["prep_pct"],
        percent=100.0 if done else last["percent"] if last else 0.0)


def _run_on_host(raw_dir: bytes, size_mib: int, mask: int, duration_ms: int,
                 on_progress: Optional[Callable[[Progress], object]],
                 ) -> RunResult:
    host = _need_host("run()")
    err, words, loop = host.start_run(raw_dir, size_mib, mask, duration_ms,
                                      1, __version__, "")
    if loop is None:
        raise _precheck_error(err, words, raw_dir)
    out, report, detail = _complete(loop, raw_dir, on_progress, mask)
    return dataclasses.replace(
        _run_result(raw_dir, mask, report, detail),
        warnings=tuple(out["warnings"]), notes=tuple(out["notes"]),
        target=_target_of(loop.target()), document_json=out["document"])
