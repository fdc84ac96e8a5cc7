"""Record encode/decode throughput against pickle and struct on the same rows."""
import json
import pickle
import struct
import subprocess

from harness import Result, best_of, build_dir, wanted

ROWS = 100_000


def rows():
    return [(i, i * 1.5, f"row-{i}-" + "x" * 24, bytes([i % 256]) * 32, None) for i in range(ROWS)]


def benchmarks(names):
    if not wanted(names, "codec", "record"):
        return
    out = subprocess.run([str(build_dir() / "bench" / "native" / "codec" / "bench_codec"), str(ROWS), "5"],
                         check=True, capture_output=True, text=True).stdout
    ours = json.loads(out)
    data = rows()
    enc = [pickle.dumps(r, protocol=5) for r in data]
    yield Result(f"encode {ROWS} rows", ours["encode_s"], "pickle",
                 best_of(lambda: [pickle.dumps(r, protocol=5) for r in data], repeat=3))
    yield Result(f"decode {ROWS} rows", ours["decode_s"], "pickle",
                 best_of(lambda: [pickle.loads(b) for b in enc], repeat=3))

    fmt = struct.Struct(">qd36s32s")
    packed = [fmt.pack(r[0], r[1], r[2].encode().ljust(36, b"\0"), r[3]) for r in data]
    yield Result(f"encode {ROWS} rows", ours["encode_s"], "struct",
                 best_of(lambda: [fmt.pack(r[0], r[1], r[2].encode().ljust(36, b"\0"), r[3]) for r in data],
                         repeat=3))
    yield Result(f"decode {ROWS} rows", ours["decode_s"], "struct",
                 best_of(lambda: [fmt.unpack(b) for b in packed], repeat=3))
