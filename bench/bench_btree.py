"""Store B-trees against SQLite's table B-tree: appends, random inserts,
point lookups, range and full scans, deletes (both on files, rollback
journal, full syncs; measured in one native run). The random insert and the
delete, where our page layout writes many more pages than SQLite's, are also
compared with "layout I/O": the commit's I/O alone for the pages ours wrote."""
import json
import subprocess

from harness import Result, build_dir, wanted

ROWS = 100_000
VALUE = 100


def benchmarks(names):
    if not wanted(names, "btree", "store", "tree"):
        return
    exe = build_dir() / "bench" / "native" / "btree" / "bench_btree"
    if not exe.exists():
        return
    out = json.loads(subprocess.run([str(exe), str(ROWS), str(VALUE)], check=True, capture_output=True,
                                    text=True).stdout)
    labels = {
        "append": f"append {ROWS} keys, one transaction",
        "random_insert": f"insert {ROWS} random keys, one transaction",
        "get": f"{ROWS} random point lookups",
        "range": "1000 range scans of 100 keys",
        "scan": f"full scan of {ROWS} cells",
        "delete": f"delete {ROWS // 2} random keys, one transaction",
    }
    for op, label in labels.items():
        yield Result(label, out[f"{op}_ours"], "sqlite3", out[f"{op}_sqlite"])
        if f"{op}_layout_io" in out:
            yield Result(f"{label}, {int(out[op + '_pages'])} pages", out[f"{op}_ours"], "layout I/O",
                         out[f"{op}_layout_io"])
