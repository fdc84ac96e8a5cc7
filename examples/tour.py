"""A short tour of oxa_mcp_native. Run by scripts/tour after `pip install .`.

Each examples/tour_<part>.py adds one stop; they run in name order.
"""
import os
import runpy
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
# The repository's stand-in for the host service package `oxa_mcp`.
sys.path.insert(0, str(ROOT / "hostpkg"))

import oxa_mcp_native  # noqa: E402

print("oxa_mcp_native submodules:", ", ".join(oxa_mcp_native.__all__))
for name in oxa_mcp_native.__all__:
    sub = getattr(oxa_mcp_native, name)
    print(f"  {sub.__name__:24} {', '.join(getattr(sub, '__all__', [])) or '(nothing yet)'}")

from oxa_mcp_native.engine import SnapshotFenceError  # noqa: E402
from oxa_mcp.errors import OperationalError  # noqa: E402

print("SnapshotFenceError is an OperationalError:", issubclass(SnapshotFenceError, OperationalError))

examples = Path(os.environ.get("OXA_EXAMPLES_DIR", ROOT / "build" / "examples"))
roundtrip = examples / "native" / "codec" / "record_roundtrip"
if roundtrip.exists():
    print("\nA stored record round trip (the store's record codec):")
    subprocess.run([str(roundtrip)], check=True)

for part in sorted(HERE.glob("tour_*.py")):
    print(f"\n== {part.stem[len('tour_'):]}")
    runpy.run_path(str(part), run_name="__main__")
