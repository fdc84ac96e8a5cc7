"""Fixtures shared by the engine tests (no tests of its own)."""
import pytest

from oxa_mcp_native import engine


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "t.db")


@pytest.fixture
def conn(db):
    c = engine.Connection.open(db)
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b REAL)")
    yield c
    c.close()
