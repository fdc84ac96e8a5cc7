"""The Store class: trees of signed 64-bit keys and byte values in one
database file, written in write-ahead mode, checked, and reopened."""
import os
import tempfile

from oxa_mcp_native.store import Store

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "tour.db")
    s = Store.open(path)
    s.enable_wal_mode()
    people = s.create_tree()
    s.begin_write()
    for key, name in [(3, b"carol"), (1, b"alice"), (2, b"bob"), (-7, b"mallory")]:
        s.insert(people, key, name)
    s.commit()
    s.delete(people, -7)  # committed on its own
    print("Store tree", people, "holds", s.full_scan(people))
    print("  keys 2..3:", s.range_scan(people, 2, 3), " max key:", s.max_key(people))
    print("  write-ahead log frames before checkpoint:", (os.path.getsize(path + "-wal") - 32) // 8216)
    s.checkpoint()
    print("  after checkpoint:", os.path.getsize(path + "-wal"), "bytes; integrity:", s.check_integrity(people) or "clean")
    del s  # releases the file lock
    s = Store.open(path)
    print("  reopened: wal mode", s.is_wal_mode(), "-", s.get(people, 1), "of", s.db_size(), "pages")
