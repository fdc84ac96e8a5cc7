"""The store's pager: a database file of checksummed pages, written through
transactions and a rollback journal. The Python `Store` class comes later;
this stop runs the C++ example program."""
import os
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
examples = Path(os.environ.get("OXA_EXAMPLES_DIR", ROOT / "build" / "examples"))
program = examples / "native" / "store" / "store_pages"
if program.exists():
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([str(program), "tour", tmp], check=True)
else:
    print("(store_pages not built)")
