"""Shared pieces of the tests (no tests of its own): where the repository and
the host-package stand-in are, and the environment for child interpreters."""
import os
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
