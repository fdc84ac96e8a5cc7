"""The CREATE INDEX text that sqlite_master lists re-runs to the same index:
names that are not plain words, or are keywords, are written so that they
read back whole (in brackets); plain names stay bare, so the listed texts of
plain names are what they always were. For each case the index is made
through bracketed names, its listed text read, the table dropped and made
again from its own listed text, the index text re-run, and the listing must
come back the same, also after the database is reopened (which replays the
stored statements). sqlite3 runs the same listed texts as the independent
check that they name that table and column."""
import sqlite3

import pytest

from oxa_mcp_native import engine

from .support import db  # noqa: F401

# (index, table, column, unique)
CASES = [
    ("i x", "my t", "a b", False),
    ("it's", "o'brien", "don't", True),
    ('say "hi"', 'the "t"', 'col "c"', False),
    ("a[b", "[t", "c[", True),
    ("index", "select", "order", False),
    ("Key", "TABLE", "count", True),
    ("ïx", "tåble", "名前", False),
    ("1st", "2nd", "3rd", False),
    ("tab\there", "new\nline", "semi;colon", True),
    ("plain_ix", "plain_t", "plain_c", False),
]
LISTING = "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE tbl_name = ? ORDER BY type DESC"


def listed(conn, table):
    return [tuple(r) for r in conn.execute(LISTING, [table])]


@pytest.mark.parametrize("index,table,column,unique", CASES, ids=[c[0] for c in CASES])
def test_listed_index_text_reruns_to_the_same_index(db, index, table, column, unique):
    ours = engine.Connection.open(db)
    ours.execute(f"CREATE TABLE [{table}] ([{column}] TEXT, other TEXT)")
    ours.execute(f"CREATE {'UNIQUE ' if unique else ''}INDEX [{index}] ON [{table}] ([{column}])")
    before = listed(ours, table)
    (_, _, _, table_sql), (kind, name, tbl_name, index_sql) = before
    assert (kind, name, tbl_name) == ("index", index, table)
    if table == "plain_t":
        assert index_sql == "CREATE INDEX plain_ix ON plain_t (plain_c)"

    ours.execute(f"DROP TABLE [{table}]")
    assert listed(ours, table) == []
    ours.execute(table_sql)
    ours.execute(index_sql)
    assert listed(ours, table) == before
    # The index serves its column.
    ours.execute(f"INSERT INTO [{table}] ([{column}], other) VALUES ('v', 'w')")
    assert [tuple(r) for r in ours.execute(f"SELECT other FROM [{table}] WHERE [{column}] = 'v'")] == [("w",)]
    ours.close()

    again = engine.Connection.open(db)
    assert listed(again, table) == before
    again.close()

    ref = sqlite3.connect(":memory:")
    ref.execute(table_sql)
    ref.execute(index_sql)
    assert ref.execute("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index'").fetchall() == [(index, table)]
    assert ref.execute("SELECT name FROM pragma_index_info(?)", [index]).fetchall() == [(column,)]
    ref.close()
