"""Reader and runner of the `.test` files in tests/engine/sql (no tests here).

A file is a list of records separated by blank lines. Lines starting with
"#" are comments; a block of them alone is no record. Before its command a
record may carry markers:

    onlyif engine            (or: skipif sqlite) run on the engine alone; the
                             record must also hold a "#" line saying why
    xfail <reason>           a known engine fault, expected to fail

Commands:

    statement ok             the SQL runs without error
    statement count <n>      ... and its rowcount is n
    statement error <Class> [<substring>]
                             the SQL raises that class (by name) on both
                             sides; the engine's message holds the substring
    reopen                   close the engine's connection and open the file
                             again (an open transaction is lost; sqlite3
                             rolls its own back)
    query <types> [rowsort|nosort]
                             then the SQL, a line "----" and one line per row:
                             values joined by " | ", NULL for None, reals by
                             repr, blobs as x'hex', the empty text as (empty).
                             types has one letter per column: I integer,
                             R real, T text, B blob, V any; NULL fits every one.

The SQL may hold a line "-- params: <JSON list or object>". Every record not
marked for the engine alone runs on Python's sqlite3 too (one fresh in-memory
database per file, autocommit so BEGIN is explicit) and must give the same
answer there: the file is checked against an independent reference."""
import json
import sqlite3
from dataclasses import dataclass, field

from oxa_mcp_native import engine

TYPES = {"I": int, "R": float, "T": str, "B": bytes}


@dataclass
class Record:
    line: int
    command: list
    sql: str = ""
    params: object = ()
    rows: list = field(default_factory=list)
    engine_only: bool = False
    xfail: str = ""
    comments: list = field(default_factory=list)


def parse(path):
    records, block, start = [], [], 0
    lines = path.read_text().splitlines() + [""]
    for n, text in enumerate(lines, 1):
        if text.strip():
            start = start or n
            block.append(text)
        elif block:
            if not all(t.startswith("#") for t in block):  # a comment block stands alone
                records.append(_record(path, start, block))
            block, start = [], 0
    return records


def _record(path, start, block):
    rec = Record(start, [])
    body = []
    for text in block:
        if rec.command:
            body.append(text)
        elif text.startswith("#"):
            rec.comments.append(text)
        elif text in ("onlyif engine", "skipif sqlite"):
            rec.engine_only = True
        elif text.startswith("xfail "):
            rec.xfail = text[6:].strip()
        else:
            rec.command = text.split()
    where = f"{path.name}:{start}"
    assert rec.command and rec.command[0] in ("statement", "query", "reopen"), f"{where}: no command"
    assert not rec.engine_only or rec.comments, f"{where}: an engine-only record needs a '#' reason"
    if rec.command[:2] == ["statement", "error"]:
        assert rec.command[2:3] and rec.command[2].endswith("Error"), f"{where}: name the error class"
    if "----" in body:
        assert rec.command[0] == "query", f"{where}: rows under a statement"
        cut = body.index("----")
        body, rec.rows = body[:cut], body[cut + 1:]
    sql = []
    for text in body:
        if text.strip().startswith("-- params:"):
            rec.params = json.loads(text.split(":", 1)[1])
        else:
            sql.append(text)
    rec.sql = "\n".join(sql)
    return rec


def render(value):
    if value is None:
        return "NULL"
    if isinstance(value, bytes):
        return "x'" + value.hex() + "'"
    if isinstance(value, float):
        return repr(value)
    return str(value) if value != "" else "(empty)"


def outcome(conn, rec):
    """("ok", rowcount, rows) or ("err", class name, message)."""
    try:
        cur = conn.execute(rec.sql, rec.params)
        rows = [tuple(r) for r in cur.fetchall()]
        return ("ok", cur.rowcount, rows)
    except Exception as e:  # both sides' error classes, compared by name
        return ("err", type(e).__name__, str(e))


def problem(rec, got, side):
    """What is wrong with one side's outcome of a record, or None."""
    kind = rec.command[0]
    if kind == "statement" and rec.command[1] == "error":
        if got[0] != "err":
            return f"{side}: expected an error, got success"
        if got[1] != rec.command[2]:
            return f"{side}: expected {rec.command[2]}, got {got[1]}: {got[2]}"
        want = " ".join(rec.command[3:])
        if side == "engine" and want not in got[2]:
            return f"engine: message {got[2]!r} lacks {want!r}"
        return None
    if got[0] == "err":
        return f"{side}: {got[1]}: {got[2]}"
    if kind == "statement":
        if rec.command[1] == "count" and got[1] != int(rec.command[2]):
            return f"{side}: rowcount {got[1]}, expected {rec.command[2]}"
        return None
    types = rec.command[1]
    for row in got[2]:
        if len(row) != len(types):
            return f"{side}: {len(row)} columns, expected {len(types)}: {row}"
        for letter, value in zip(types, row):
            if value is not None and letter != "V" and type(value) is not TYPES[letter]:
                return f"{side}: {value!r} is not of type {letter} in {row}"
    lines = [" | ".join(render(v) for v in row) for row in got[2]]
    want = list(rec.rows)
    if "rowsort" in rec.command[2:]:
        lines, want = sorted(lines), sorted(want)
    if lines != want:
        return f"{side}: rows\n  " + "\n  ".join(lines) + "\nexpected\n  " + "\n  ".join(want)
    return None


def run_file(path, db):
    """Every record of the file in order on both sides:
    {line: (record, engine's problem or None, sqlite3's problem or None)}."""
    ours = engine.Connection.open(db)
    ref = sqlite3.connect(":memory:", isolation_level=None)
    found = {}
    try:
        for rec in parse(path):
            if rec.command[0] == "reopen":
                ours.close()
                ours = engine.Connection.open(db)
                if ref.in_transaction:
                    ref.rollback()
                found[rec.line] = (rec, None, None)
                continue
            mine = problem(rec, outcome(ours, rec), "engine")
            theirs = None if rec.engine_only else problem(rec, outcome(ref, rec), "sqlite3")
            found[rec.line] = (rec, mine, theirs)
    finally:
        ours.close()
        ref.close()
    return found
