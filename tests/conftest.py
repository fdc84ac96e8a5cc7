import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HOSTPKG = ROOT / "hostpkg"
if str(HOSTPKG) not in sys.path:
    sys.path.insert(0, str(HOSTPKG))


def subprocess_env(**extra):
    """Environment for a child interpreter that imports the same build."""
    env = dict(os.environ)
    paths = [p for p in sys.path if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.update(extra)
    return env
