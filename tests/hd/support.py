"""Shared pieces of the hd tests (no tests of its own): the built-in matrix from
the build tree and a probe that tells whether a call lets other Python threads run."""
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import oxa_mcp_native

MATRIX_BYTES = 384 * 10000 * 4


def matrix_file():
    """The generated matrix file of the build the module was loaded from."""
    path = Path(oxa_mcp_native.__file__).resolve().parent.parent / "libs" / "hd" / "projection.bin"
    if not path.exists():
        pytest.skip("the build tree with the generated projection matrix is not available")
    return path


def matrix():
    return np.fromfile(matrix_file(), dtype="<f4").reshape(384, 10000)


def emulate_project(emb, p):
    """The projection's stated operation order in numpy float32: y starts at
    +0.0 and takes y + (x_i * P_i) for i in order, each step rounded."""
    y = np.zeros(10000, dtype=np.float32)
    with np.errstate(all="ignore"):
        for i in range(384):
            y = y + np.float32(emb[i]) * p[i]
    return np.packbits(y >= 0).tobytes(), y


def other_thread_progress(call, attempts=20):
    """Runs `call` while another thread counts; returns the counts the other
    thread made during the calls. A call that keeps the interpreter lock
    leaves the other thread no chance to count."""
    count = 0
    stop = False
    started = threading.Event()

    def spin():
        nonlocal count
        started.set()
        while not stop:
            count += 1
            time.sleep(0.0001)  # leaves the lock free for the main thread

    # No forced switches: the counter runs only while the main thread has
    # given the lock up by itself.
    old = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    t = threading.Thread(target=spin, daemon=True)
    t.start()
    started.wait()
    progress = 0
    try:
        for _ in range(attempts):
            before = count
            call()
            progress += count - before
            if progress:
                break
    finally:
        stop = True
        t.join()
        sys.setswitchinterval(old)
    return progress
