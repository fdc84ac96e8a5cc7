"""Shared pieces of the tests (no tests of its own): where the repository and
the host-package stand-in are, the environment for child interpreters, and
the seed of a randomized test."""
import os
import random
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HOSTPKG = ROOT / "hostpkg"


def subprocess_env(**extra):
    """Environment for a child interpreter that imports the same build."""
    env = dict(os.environ)
    paths = [p for p in sys.path if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.update(extra)
    return env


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
