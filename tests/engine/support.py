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


def outcome(conn, sql, params):
    """("ok", rows as tuples, rowcount) or ("err", class name): the same call
    on the engine and on sqlite3 compares side by side."""
    try:
        cur = conn.execute(sql, params)
        return ("ok", [tuple(r) for r in cur.fetchall()], cur.rowcount)
    except Exception as e:
        return ("err", type(e).__name__)


def _varint(buf, i):
    """A SQLite-style varint at buf[i]: (value, next index)."""
    v = 0
    for n in range(9):
        b = buf[i + n]
        if n == 8:
            return (v << 8) | b, i + 9
        v = (v << 7) | (b & 0x7F)
        if b < 0x80:
            return v, i + n + 1
    raise AssertionError("unreachable")


def _record(buf):
    """The values of one stored record (text serial types even, blob odd)."""
    size, i = _varint(buf, 0)
    types = []
    while i < size:
        t, i = _varint(buf, i)
        types.append(t)
    out, p = [], size
    widths = {1: 1, 2: 2, 4: 4, 6: 8}
    for t in types:
        if t == 0:
            out.append(None)
        elif t in widths:
            out.append(int.from_bytes(buf[p:p + widths[t]], "big", signed=True))
            p += widths[t]
        elif t == 7:
            out.append(buf[p:p + 8])
            p += 8
        elif t in (8, 9):
            out.append(t - 8)
        elif t >= 12:
            n = (t - 12) // 2 if t % 2 == 0 else (t - 13) // 2
            raw = buf[p:p + n]
            out.append(raw.decode() if t % 2 == 0 else raw)
            p += n
        else:
            raise AssertionError(f"serial type {t}")
    return out


META_ROOT = 3


def store_findings(path):
    """What the store checker finds in the closed engine database at `path`.

    The checker walks one tree at a time and calls every page outside it an
    orphan; so every tree the metadata names is checked, and a page counts as
    orphaned only when no tree reaches it."""
    import re

    from oxa_mcp_native import store

    s = store.Store.open(path)
    roots = {META_ROOT}
    for _, value in s.full_scan(META_ROOT):
        rec = _record(bytes(value))
        if len(rec) == 3 and rec[0] == "root" and isinstance(rec[2], int):
            roots.add(rec[2])
    found, orphans = [], None
    for root in sorted(roots):
        mine = set()
        for m in s.check_integrity(root):
            hit = re.match(r"page (\d+): .*\(orphaned page\)$", m)
            if hit:
                mine.add(int(hit.group(1)))
            else:
                found.append(f"tree {root}: {m}")
        orphans = mine if orphans is None else orphans & mine
    del s
    return found + [f"page {p}: orphaned" for p in sorted(orphans or ())]
