"""The SQL layer (lexer, parser, planning, catalog) through its C++ walkthrough."""
import os
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
examples = Path(os.environ.get("OXA_EXAMPLES_DIR", ROOT / "build" / "examples"))
program = examples / "native" / "sql" / "sql_walkthrough"
if program.exists():
    subprocess.run([str(program)], check=True)
else:
    print("(build the project to see the SQL walkthrough)")
