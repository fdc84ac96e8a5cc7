"""The engine: an embedded single-file SQL database with a sqlite3-shaped API.

A writer opens a file, declares a table and an index, inserts rows one by one
and in a batch, and queries them; a read-only reader sees the writer's
commits after `refresh`, without reopening the file; the writer persists its
built column indexes so that a later open need not rebuild them.
"""
import os
import tempfile

from oxa_mcp.errors import IntegrityError, OperationalError
from oxa_mcp_native import engine

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "tour.db")

    # Open (the file is created) and declare the schema.
    db = engine.Connection.open(path)
    db.execute("CREATE TABLE notes (id TEXT PRIMARY KEY, topic TEXT, stars INTEGER NOT NULL, body TEXT)")
    db.execute("CREATE INDEX notes_topic ON notes (topic)")

    # Inserts: one statement with parameters, then a batch in one transaction.
    db.execute("INSERT INTO notes (id, topic, stars, body) VALUES (?, ?, ?, ?)", ["n1", "sql", 5, "engine tour"])
    cur = db.executemany(
        "INSERT INTO notes (id, topic, stars, body) VALUES (:id, :topic, :stars, :body)",
        [{"id": f"n{i}", "topic": ("sql", "vec", "graph")[i % 3], "stars": i % 5, "body": f"note {i}"}
         for i in range(2, 12)])
    print("batch inserted", cur.rowcount, "rows")
    try:
        db.execute("INSERT INTO notes (id, topic, stars) VALUES ('n1', 'dup', 1)")
    except IntegrityError as e:
        print("a second n1 is refused:", e)

    # Explicit transactions: `with` commits, or rolls back on an exception.
    with db:
        db.execute("BEGIN")
        db.execute("UPDATE notes SET stars = ? WHERE topic = ?", [4, "graph"])
    print("in a transaction after the with block:", db.in_transaction)

    # Queries: rows index by position or by column name.
    row = db.execute("SELECT id, topic, stars FROM notes WHERE id = ?", ["n1"]).fetchone()
    print("point lookup:", tuple(row), "| stars by name:", row["stars"])
    cur = db.execute("SELECT id, stars FROM notes WHERE topic = ? ORDER BY stars DESC LIMIT 3", ["graph"])
    print("columns:", [d[0] for d in cur.description], "rows:", [tuple(r) for r in cur.fetchall()])
    print("per topic:", [tuple(r) for r in db.execute(
        "SELECT topic, COUNT(*) FROM notes GROUP BY topic ORDER BY topic")])

    # A read-only reader on the same file: it takes no write lock, refuses
    # writes, and moves to the writer's newest commit with `refresh`.
    reader = engine.Connection.open_read_only(path)
    raw = reader.raw_conn(read_only=True)
    count = "SELECT COUNT(*) FROM notes"
    print("reader sees", raw.execute(count).fetchone()[0], "notes")
    db.execute("INSERT INTO notes (id, topic, stars) VALUES ('n99', 'sql', 3)")
    print("after the writer's insert, refresh moved the snapshot:", raw.refresh())
    print("reader sees", raw.execute(count).fetchone()[0], "notes")
    try:
        raw.execute("DELETE FROM notes")
    except OperationalError as e:
        print("the reader refuses writes:", type(e).__name__, e)

    # Built column indexes written beside the file: a later open adopts them
    # instead of scanning the table to build them again.
    db.persist_col_indexes()
    print("sidecar written:", sorted(n for n in os.listdir(tmp) if n.endswith(".colindex")))
    again = engine.Connection.open_read_only(path)
    print("a new reader has the topic index ready at open:", again.col_index_ready("notes"))
    again.close()

    raw.close()
    reader.close()
    db.close()
