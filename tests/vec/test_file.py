"""The saved index file: its exact bytes from the public layout, round trips,
every refusal of load, the temporary file, and a save killed mid-way."""
import os
from pathlib import Path
import signal
import struct
import subprocess
import sys
import textwrap
import time
import zlib

import numpy as np
import pytest

from ..support import subprocess_env
from .emulation import F32, np_normalize
from oxa_mcp_native.vec import ExactIndex

MAGIC = b"VVECIDX1"


def image(dim, labels, deleted, vectors):
    """A file written from the layout alone: little-endian, CRC-32 of the body."""
    body = struct.pack("<QQ", dim, len(labels))
    body += struct.pack(f"<{len(labels)}q", *labels)
    body += bytes(1 if d else 0 for d in deleted)
    body += np.asarray(vectors, dtype="<f4").tobytes()
    return MAGIC + struct.pack("<I", zlib.crc32(body)) + body


def with_crc(data):
    return data[:8] + struct.pack("<I", zlib.crc32(data[12:])) + data[12:]


def random_index(rng, n, dim):
    ix = ExactIndex(dim, 3)
    rows = rng.standard_normal((n, dim)).astype(F32)
    rows[::7] = rows[1]  # ties
    labels = rng.permutation(n * 3)[:n] - n
    ix.add_items(rows, labels)
    for label in labels[::4]:
        ix.mark_deleted(int(label))
    return ix, rows, labels


def test_exact_bytes_of_a_small_file(tmp_path):
    ix = ExactIndex(3, 0)
    rows = np.array([[3, 4, 0], [1, 1, 1], [0, 0, 0]], F32)
    ix.add_items(rows, [7, -2, 2 ** 63 - 1])
    ix.mark_deleted(-2)
    path = tmp_path / "small.idx"
    ix.save_index(str(path))
    want = image(3, [7, -2, 2 ** 63 - 1], [0, 1, 0], np_normalize(rows))
    assert path.read_bytes() == want
    assert len(want) == 12 + 16 + 9 * 3 + 4 * 3 * 3

    empty = tmp_path / "empty.idx"
    ExactIndex(384, 10).save_index(str(empty))
    assert empty.read_bytes() == image(384, [], [], np.zeros((0, 384)))
    assert len(empty.read_bytes()) == 28
    back = ExactIndex.load(str(empty), 100)
    assert (back.get_current_count(), back.get_max_elements()) == (0, 100)


@pytest.mark.parametrize("n,dim", [(50, 9), (40000, 6)])
def test_round_trip_keeps_everything(tmp_path, n, dim):
    rng = np.random.default_rng(n)
    ix, rows, labels = random_index(rng, n, dim)
    path = str(tmp_path / "r.idx")
    ix.save_index(path)
    back = ExactIndex.load(path, 0)
    assert back.get_ids_list() == ix.get_ids_list() == labels.tolist()
    assert back.get_current_count() == n and back.get_max_elements() == n
    assert back.get_items(labels.tolist()) == ix.get_items(labels.tolist())
    for q in [rng.standard_normal(dim).astype(F32), rows[1]]:
        for k in (1, 10, n):
            for a, b in zip(back.knn_query(q, k), ix.knn_query(q, k)):
                np.testing.assert_array_equal(a, b)
    with pytest.raises(RuntimeError, match="already deleted"):
        back.mark_deleted(int(labels[0]))
    back.save_index(path + "2")
    assert Path(path).read_bytes() == Path(path + "2").read_bytes()
    assert ExactIndex.load(path, 64 * n).get_max_elements() == 64 * n


@pytest.mark.parametrize("dim,max_elements,n", [
    (7, 0, 0), (0, 0, 0), (2 ** 62, 0, 0), (3, 0, 1), (0, 0, 3), (5, 2, 40), (384, 10, 0)])
def test_every_saved_index_loads_back(tmp_path, dim, max_elements, n):
    ix = ExactIndex(dim, max_elements)
    if n:
        ix.add_items(np.arange(1, n * dim + 1, dtype=F32).reshape(n, dim), list(range(n)))
    path = tmp_path / "e.idx"
    ix.save_index(str(path))
    data = path.read_bytes()
    assert struct.unpack("<I", data[8:12])[0] == zlib.crc32(data[12:])
    back = ExactIndex.load(str(path), max_elements)
    assert (back.get_current_count(), back.get_max_elements()) == (n, max(n, max_elements))
    back.save_index(str(path) + "2")
    assert Path(str(path) + "2").read_bytes() == data


@pytest.mark.parametrize("dim,capacity", [(5, 2 ** 62), (5, 2 ** 64 - 1), (2 ** 40, 2 ** 30)])
def test_an_impossible_capacity_on_load_says_what_the_constructor_says(tmp_path, dim, capacity):
    with pytest.raises(MemoryError) as made:
        ExactIndex(dim, capacity)
    assert str(made.value) == f"cannot reserve room for {capacity} vectors of dimension {dim}"
    path = tmp_path / "c.idx"
    ExactIndex(dim, 0).save_index(str(path))
    with pytest.raises(MemoryError) as loaded:
        ExactIndex.load(str(path), capacity)
    assert str(loaded.value) == str(made.value)


def test_loaded_capacity_flags_and_duplicate_labels(tmp_path):
    vecs = np_normalize(np.arange(1, 16, dtype=F32).reshape(5, 3))
    path = tmp_path / "f.idx"
    path.write_bytes(image(3, [1, 2, 3, 4, 5], [0, 2, 0, 0, 0], vecs))
    assert ExactIndex.load(str(path), 0).get_max_elements() == 5
    ix = ExactIndex.load(str(path), 64)
    assert ix.get_max_elements() == 64
    with pytest.raises(RuntimeError, match="^label 2 is already deleted$"):
        ix.mark_deleted(2)  # any non-zero flag byte means deleted
    ix.add_items(np.ones(3, F32), [6])
    assert ix.get_max_elements() == 64

    # A label held by two slots: the last one is reachable, both are searched.
    path.write_bytes(image(3, [1, 9, 9], [0, 0, 0], vecs[:3]))
    ix = ExactIndex.load(str(path), 0)
    assert ix.get_current_count() == 3 and ix.get_ids_list() == [1, 9, 9]
    assert ix.get_items([9]) == np.array(vecs[2:3]).tolist()
    ix.mark_deleted(9)
    assert ix.knn_query(vecs[1], 3)[0].tolist() == [[9, 1]]


def test_every_refusal_of_load(tmp_path):
    good = image(2, [1, 2], [0, 0], np_normalize([[1, 2], [3, 4]]))
    header_one_more = with_crc(good[:20] + struct.pack("<Q", 3) + good[28:])
    cases = [
        (good[:11], "not an exact-vec index file"),
        (b"", "not an exact-vec index file"),
        (b"W" + good[1:], "not an exact-vec index file"),
        (good[:-1], "exact-vec index CRC mismatch"),
        (good + b"\0", "exact-vec index CRC mismatch"),
        (MAGIC + b"\0\0\0\0", "exact-vec index truncated header"),
        (with_crc(good[:27]), "exact-vec index truncated header"),
        (header_one_more, f"exact-vec index length {len(good) - 12} != expected {len(good) - 12 + 9 + 4 * 2}"),
        (with_crc(good + b"\0"), f"exact-vec index length {len(good) - 11} != expected {len(good) - 12}"),
        (with_crc(good[:12] + struct.pack("<QQ", 2 ** 62, 2 ** 62) + good[28:]),
         f"exact-vec index length {len(good) - 12} != expected 18446744073709551615"),
    ]
    # Any flipped byte from offset 8 on is a CRC mismatch.
    for offset in range(8, len(good)):
        bad = bytearray(good)
        bad[offset] ^= 0x40
        cases.append((bytes(bad), "exact-vec index CRC mismatch"))
    path = tmp_path / "bad.idx"
    for data, message in cases:
        path.write_bytes(data)
        with pytest.raises(RuntimeError) as info:
            ExactIndex.load(str(path), 0)
        assert str(info.value) == message, data

    missing = str(tmp_path / 'no "such" file')
    with pytest.raises(RuntimeError) as info:
        ExactIndex.load(missing, 0)
    quoted = '"' + missing.replace('"', '\\"') + '"'
    assert str(info.value) == f"read {quoted}: No such file or directory (os error 2)"
    with pytest.raises(RuntimeError) as info:
        ExactIndex.load(str(tmp_path / "new\nline\t\x01"), 0)
    assert str(info.value).startswith(f'read "{tmp_path}/new\\nline\\t\\u{{1}}": ')
    with pytest.raises(RuntimeError, match=r"Is a directory \(os error 21\)$"):
        ExactIndex.load(str(tmp_path), 0)
    with pytest.raises(TypeError, match="^argument 'path': "):
        ExactIndex.load(tmp_path / "bad.idx", 0)
    (tmp_path / "a").write_bytes(good)  # what a path cut at the NUL would open
    with pytest.raises(RuntimeError) as info:
        ExactIndex.load(str(tmp_path / "a\0b"), 0)
    assert str(info.value) == f'read "{tmp_path}/a\\0b": file name contained an unexpected NUL byte'
    with pytest.raises(OverflowError):
        ExactIndex.load(str(path), -1)


def test_temporary_file_and_failed_rename(tmp_path):
    ix = ExactIndex(2, 0)
    ix.add_items(np.array([[1, 0]], F32), [5])
    for name, tmp in [("x.idx", "x.tmp-vecidx"), ("a.b.idx", "a.b.tmp-vecidx"), ("plain", "plain.tmp-vecidx"),
                      (".idx", ".idx.tmp-vecidx")]:
        ix.save_index(str(tmp_path / name))
        assert not (tmp_path / tmp).exists()
        assert ExactIndex.load(str(tmp_path / name), 0).get_ids_list() == [5]

    target = tmp_path / "dir.idx"
    target.mkdir()
    with pytest.raises(RuntimeError, match=r"^Is a directory \(os error 21\)$"):
        ix.save_index(str(target))
    leftover = tmp_path / "dir.tmp-vecidx"
    assert ExactIndex.load(str(leftover), 0).get_ids_list() == [5]  # complete
    ix.add_items(np.array([0, 1], F32), [6])
    ix.save_index(str(tmp_path / "dir.other"))  # same temporary name: the leftover is replaced
    assert not leftover.exists()
    with pytest.raises(RuntimeError, match=r"No such file or directory \(os error 2\)$"):
        ix.save_index(str(tmp_path / "missing" / "x.idx"))
    with pytest.raises(TypeError, match="^argument 'path': "):
        ix.save_index(tmp_path / "x.idx")
    with pytest.raises(RuntimeError, match="^file name contained an unexpected NUL byte$"):
        ix.save_index(str(tmp_path / "n\0.idx"))
    assert not (tmp_path / "n").exists()


def test_saved_file_is_private_and_a_planted_link_is_not_followed(tmp_path):
    ix = ExactIndex(2, 0)
    ix.add_items(np.array([[1, 0]], F32), [5])
    old = os.umask(0)
    try:
        ix.save_index(str(tmp_path / "p.idx"))
    finally:
        os.umask(old)
    assert os.stat(tmp_path / "p.idx").st_mode & 0o777 == 0o600

    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    os.symlink(victim, tmp_path / "q.tmp-vecidx")
    ix.save_index(str(tmp_path / "q.idx"))
    assert victim.read_bytes() == b"keep me"
    assert not os.path.islink(tmp_path / "q.idx")
    assert ExactIndex.load(str(tmp_path / "q.idx"), 0).get_ids_list() == [5]


SAVER = """
import sys
import numpy as np
from oxa_mcp_native.vec import ExactIndex
path, n = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(0)
versions = []
for v in range(2):
    ix = ExactIndex(64, n)
    ix.add_items(rng.standard_normal((n, 64)).astype(np.float32), np.arange(n) + v * n)
    versions.append(ix)
versions[0].save_index(path)
print("ready", flush=True)
i = 0
while True:
    i += 1
    versions[i % 2].save_index(path)
"""


def test_a_killed_save_leaves_a_whole_file(tmp_path):
    """A writer that saves two versions over one path in a loop is killed at
    random moments; each time the file is one of the two versions, whole."""
    path = str(tmp_path / "crash.idx")
    n = 20000
    rng = np.random.default_rng(1)
    for attempt in range(6):
        proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SAVER), path, str(n)],
                                env=subprocess_env(), stdout=subprocess.PIPE, text=True)
        try:
            assert proc.stdout.readline().strip() == "ready"
            time.sleep(float(rng.uniform(0.0, 0.4)))
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            proc.stdout.close()
        ix = ExactIndex.load(path, 0)
        ids = ix.get_ids_list()
        assert ids in (list(range(n)), list(range(n, 2 * n)))
        assert ix.get_current_count() == n
