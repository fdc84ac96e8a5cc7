"""SQL behaviour as data: every record of tests/engine/sql/*.test runs on the
engine and, unless marked for the engine alone, on Python's sqlite3 too (the
format is described in sqlfiles.py). One case per record, named file:line."""
from pathlib import Path

import pytest

from .sqlfiles import parse, run_file

SQL_DIR = Path(__file__).parent / "sql"
FILES = sorted(SQL_DIR.glob("*.test"))
_results = {}
CASES = [pytest.param(p, r.line, id=f"{p.name}:{r.line}") for p in FILES for r in parse(p)]


@pytest.mark.parametrize("path,line", CASES)
def test_record(path, line, tmp_path_factory):
    # A file is one session: its records run once, in order, the first time
    # any of them is asked for.
    if path not in _results:
        _results[path] = run_file(path, str(tmp_path_factory.mktemp("sql") / "t.db"))
    rec, mine, theirs = _results[path][line]
    # The reference must hold even where the engine is known to fail, so an
    # xfail covers an engine fault and nothing else.
    assert theirs is None, theirs
    if rec.xfail:
        assert mine, f"passes now; drop the xfail: {rec.xfail}"
        pytest.xfail(f"{rec.xfail}\n{mine}")
    assert mine is None, mine


def test_the_files_are_found():
    # A wrong directory would otherwise pass by running nothing.
    assert FILES


def test_the_runner_reports_wrong_expectations(tmp_path):
    # Each record but the first expects something false of one side or both.
    path = tmp_path / "wrong.test"
    path.write_text("statement ok\nCREATE TABLE t (a INTEGER)\n\n"
                    "statement count 2\nINSERT INTO t (a) VALUES (1)\n\n"
                    "query I nosort\nSELECT a FROM t\n----\n2\n\n"
                    "query T nosort\nSELECT a FROM t\n----\n1\n\n"
                    "statement error IntegrityError\nSELECT nosuch FROM t\n\n"
                    "statement error OperationalError no such table\nSELECT a FROM nosuch\n\n"
                    "statement ok\nSELECT a FROM t WHERE a = ?\n-- params: []\n")
    found = run_file(path, str(tmp_path / "t.db"))
    wrong = {line: (mine, theirs) for line, (_, mine, theirs) in found.items() if mine or theirs}
    assert sorted(wrong) == [4, 7, 12, 17, 20, 23]
    assert wrong[20] == ('engine: message \'catalog: unknown table "nosuch"\' lacks \'no such table\'', None)
    assert all(mine and theirs for line, (mine, theirs) in wrong.items() if line != 20)
    path.write_text("onlyif engine\nstatement ok\nSELECT 1 FROM t\n")
    with pytest.raises(AssertionError, match="needs a '#' reason"):
        parse(path)
