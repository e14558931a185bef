"""A streaming program ends the way it asked to while its receive threads still run.

Receive threads are never stopped, so every streaming program ends with them inside the
sibling's generator; the interpreter ends them as it finalizes. Each case is a program of its
own (exit_child.py), run a few times, all of them in parallel.
"""

import concurrent.futures
import importlib
import os
import signal
import subprocess
import sys
from dataclasses import dataclass

import pytest

from conftest import child_environment, terminal_signals

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_child.py")
ROWS = 5  # as exit_child.ROWS
REPEAT = 5
CHILD_TIMEOUT = 60.0

READERS = ["gen_main", "gen_worker", "query_main", "query_worker", "sorvane2"]
STREAMS = ["flowing", "idle"]
#: ending: (exit code, last line of stderr or "" for an empty stderr)
ENDINGS = {
    "end": (0, ""),
    "exit": (7, ""),
    "sigint": (-signal.SIGINT, "KeyboardInterrupt"),
    "error": (1, "RuntimeError: boom"),
}
#: What a crash at exit prints (the C library, the interpreter, the C++ runtime, the sanitizers).
FATAL = ("FATAL", "Fatal Python error", "terminate called", "Segmentation fault",
         "AddressSanitizer", "runtime error:")


@dataclass
class Run:
    returncode: object  # "timeout" when the program did not end
    stderr: str
    log: str


def run_child(base, address, directory, reader, stream, ending, index):
    log_path = os.path.join(directory, f"{reader}-{stream}-{ending}-{index}.log")
    try:
        done = subprocess.run([sys.executable, CHILD, reader, stream, ending, log_path, address],
                              env=child_environment(base), capture_output=True, text=True, timeout=CHILD_TIMEOUT,
                              preexec_fn=terminal_signals)
        returncode, stderr = done.returncode, done.stderr
    except subprocess.TimeoutExpired as expired:
        returncode, stderr = "timeout", str(expired.stderr)
    log = ""
    if os.path.exists(log_path):
        with open(log_path) as f:
            log = f.read()
    return Run(returncode, stderr, log)


@pytest.fixture(scope="module")
def runs(https_session, tmp_path_factory):
    """Every case of the table, REPEAT times: {(reader, stream, ending): [Run, ...]}."""
    base = importlib.import_module("base")
    https_session.clear()
    https_session.route("GET", "/api/sorvane/getList_Stock.php", json=["A"])
    directory = str(tmp_path_factory.mktemp("exit"))
    cases = [(r, s, e) for r in READERS for s in STREAMS for e in ENDINGS]
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
            futures = {(case, i): pool.submit(run_child, base, https_session.address, directory, *case, i)
                       for case in cases for i in range(REPEAT)}
            return {case: [futures[case, i].result() for i in range(REPEAT)] for case in cases}
    finally:
        https_session.clear()


# The whole table runs in the first case's setup: more than one case's usual time-out.
pytestmark = pytest.mark.timeout(300)


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("stream", STREAMS)
@pytest.mark.parametrize("reader", READERS)
def test_program_ends_as_asked(runs, reader, stream, ending):
    code, last_line = ENDINGS[ending]
    for run in runs[reader, stream, ending]:
        assert not any(marker in run.stderr for marker in FATAL), run.stderr
        assert run.returncode == code, run.stderr
        if last_line:
            assert run.stderr.rstrip().splitlines()[-1] == last_line, run.stderr
        else:
            assert run.stderr == ""
        # The log was never closed: its rows reach the file only through a clean exit.
        lines = run.log.splitlines()
        assert lines[-1:] == [f"ending {ending}"], run.log
        rows = lines[:-1]
        if reader == "sorvane2":
            # Two feeds: each one's rows in order from its first, none lost or repeated.
            assert len(rows) == ROWS
            for name in ("i020", "i080"):
                mine = [row for row in rows if f"'{name}'" in row]
                assert mine == [f"row ['A', '{name}', '{i}']" for i in range(len(mine))], rows
        else:
            assert rows == [f"row ['A', 'i020', '{i}']" for i in range(ROWS)]
