"""The README's examples run as written, from the repository's root, against
the built module; they pass a type checker as a user would run one; and each
statement its list of refused SQL gives is refused here and taken by
sqlite3."""
import importlib.metadata
import os
import re
import sqlite3
import subprocess
import sys

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

from oxa_mcp.errors import OperationalError
from oxa_mcp_native import engine

from .support import HOSTPKG, ROOT, subprocess_env

README = (ROOT / "README.md").read_text()
PYTHON_BLOCKS = re.findall(r"```python\n(.*?)```", README, re.S)


def test_readme_python_examples_run(tmp_path):
    assert PYTHON_BLOCKS
    for block in PYTHON_BLOCKS:
        # The examples make their files under the temporary directory.
        out = subprocess.run([sys.executable, "-c", block], cwd=ROOT, env=subprocess_env(TMPDIR=str(tmp_path)),
                             capture_output=True, text=True, timeout=600)
        assert out.returncode == 0, block + out.stderr


def test_readme_python_examples_type_check(tmp_path):
    """mypy in its strict mode finds nothing, with the module's shipped stubs
    and, for the host package, the repository's stand-in."""
    paths = []
    for i, block in enumerate(PYTHON_BLOCKS):
        paths.append(tmp_path / f"example_{i}.py")
        paths[-1].write_text(block)
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                          *map(str, paths)], cwd=tmp_path, env=subprocess_env(MYPYPATH=str(HOSTPKG)),
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr


def test_readme_installs_mypy_alone_at_the_tested_releases():
    """The README's install of mypy without the test set names a constraints
    file that pins mypy and everything it needs, as installed here."""
    found = re.search(r"pip install -c (\S+) mypy\b", README)
    assert found, "the README offers no install of mypy alone"
    lines = (ROOT / found[1]).read_text().splitlines()
    pinned = {canonicalize_name(line.split("==")[0]) for line in lines if "==" in line and not line.startswith("#")}
    needed, todo = set(), ["mypy"]
    while todo:
        name = canonicalize_name(todo.pop())
        if name not in needed:
            needed.add(name)
            todo += [r.name for r in map(Requirement, importlib.metadata.requires(name) or [])
                     if r.marker is None or r.marker.evaluate({"extra": ""})]
    assert needed - pinned == set(), sorted(needed)


def refused_examples():
    """The code spans of the second column of the table under "What it does
    not do yet"."""
    section = README.split("## What it does not do yet", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("|") and not line.startswith(("| refused", "|---"))]
    return [sql for row in rows for sql in re.findall(r"`([^`]+)`", row.split(" | ")[1])]


def bindings(sql):
    if re.search(r"[$:@]n\b", sql):
        return {"n": 1}
    return (1,) if "?" in sql else ()


SCHEMA = ["CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER, s TEXT)", "CREATE TABLE u (id TEXT PRIMARY KEY, m INTEGER)"]


@pytest.mark.parametrize("sql", refused_examples())
def test_readme_refused_sql_is_refused_and_sqlite_takes_it(tmp_path, sql):
    conn = engine.Connection.open(str(tmp_path / "db"))
    for ddl in SCHEMA:
        conn.execute(ddl)
    with pytest.raises(OperationalError):
        conn.execute(sql, bindings(sql))
    ref = sqlite3.connect(":memory:", isolation_level=None)
    for ddl in SCHEMA:
        ref.execute(ddl)
    ref.execute(sql, bindings(sql))


def test_readme_lists_refused_sql():
    assert refused_examples()
