"""SQL behaviour as data: every record of tests/engine/sql/*.test runs on the
engine and, unless marked for the engine alone, on Python's sqlite3 too (the
format is described in sqlfiles.py). One case per record, named file:line."""
from pathlib import Path

import pytest

from .sqlfiles import parse, run_file

SQL_DIR = Path(__file__).parent / "sql"
FILES = sorted(SQL_DIR.glob("*.test"))
_results = {}


def _cases():
    for path in FILES:
        for rec in parse(path):
            marks = [pytest.mark.xfail(reason=rec.xfail, strict=True)] if rec.xfail else []
            yield pytest.param(path, rec.line, id=f"{path.name}:{rec.line}", marks=marks)


@pytest.mark.parametrize("path,line", list(_cases()))
def test_record(path, line, tmp_path_factory):
    # A file is one session: its records run once, in order, the first time
    # any of them is asked for.
    if path not in _results:
        _results[path] = run_file(path, str(tmp_path_factory.mktemp("sql") / "t.db"))
    trouble = _results[path][line]
    assert trouble is None, trouble


def test_the_files_are_found():
    # A wrong directory would otherwise pass by running nothing.
    assert FILES
