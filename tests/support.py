"""Shared pieces of the tests (no tests of its own): where the repository and
the host-package stand-in are, child interpreters and what they print, and
the seed of a randomized test."""
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
HOSTPKG = ROOT / "hostpkg"


def subprocess_env(**extra):
    """Environment for a child interpreter that imports the same build."""
    env = dict(os.environ)
    paths = [p for p in sys.path if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.update(extra)
    return env


def start_python(script, *args, **env):
    """A child interpreter running `script` with `args` (made text) and the
    test's environment plus `env`, its output and errors piped."""
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)], env=subprocess_env(**env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def json_result(child, timeout, what):
    """What a child of start_python printed, read as JSON. Fails the test,
    naming `what`, when the child is not done within `timeout` seconds (it
    is killed) or ends otherwise than with status 0 (its status and the end
    of its errors are shown)."""
    try:
        stdout, stderr = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"{what}: the child did not finish")
    assert child.returncode == 0, (what, child.returncode, stderr[-3000:])
    return json.loads(stdout)


def printed_seed():
    """A randomized test's seed: OXA_SEED when set (to replay a failure),
    else a fresh one; printed, so that a failure's output shows it."""
    seed = int(os.environ.get("OXA_SEED", random.randrange(2 ** 32)))
    print("seed", seed)
    return seed


def peak_rss_kib():
    """This process's own peak resident size in KiB, for a child that checks
    what it held. On Linux ru_maxrss keeps, across the exec that started a
    child, the peak of the parent that forked it (a test runner that loaded
    torch is far above any bound a test sets); VmHWM is the process's own."""
    import resource
    if sys.platform == "darwin":
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
