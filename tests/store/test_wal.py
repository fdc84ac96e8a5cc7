"""Write-ahead mode seen from outside: a reader of SQLite's published
write-ahead-log format, written here, checks the log the native store writes
(header fields, checksums, salts, commit frames) and that a checkpoint moves
exactly the committed images into the database file."""
import os
from pathlib import Path
import struct
import subprocess
import sys
import zlib

import pytest

from ..support import subprocess_env
from oxa_mcp_native.store import Store

PAGE = 8192
FRAME = 24 + PAGE
MAGIC = 0x377F0683


def wal_checksum(data, s0=0, s1=0):
    words = struct.unpack(f">{len(data) // 4}I", data)
    for x0, x1 in zip(words[0::2], words[1::2]):
        s0 = (s0 + x0 + s1) & 0xFFFFFFFF
        s1 = (s1 + x1 + s0) & 0xFFFFFFFF
    return s0, s1


def read_log(path):
    """(header dict, list of valid frames, committed page images)."""
    data = Path(path).read_bytes()
    assert len(data) >= 32
    magic, version, page_size, seq, salt1, salt2, c0, c1 = struct.unpack(">8I", data[:32])
    header = dict(magic=magic, version=version, page_size=page_size, seq=seq, salt1=salt1, salt2=salt2)
    assert (c0, c1) == wal_checksum(data[:24]), "header checksum"
    s = (c0, c1)
    frames, committed, pending = [], {}, {}
    off = 32
    while off + FRAME <= len(data):
        page_no, commit, f1, f2, k0, k1 = struct.unpack(">6I", data[off:off + 24])
        if (f1, f2) != (salt1, salt2):
            break
        s = wal_checksum(data[off + 24:off + FRAME], *wal_checksum(data[off:off + 8], *s))
        if s != (k0, k1):
            break
        image = data[off + 24:off + FRAME]
        frames.append((page_no, commit, image))
        pending[page_no] = image
        if commit:
            committed.update(pending)
            pending = {}
        off += FRAME
    return header, frames, committed, len(data)


def check_page(image):
    assert struct.unpack(">I", image[8188:])[0] == zlib.crc32(image[:8188])


def test_log_follows_the_published_format(tmp_path):
    db = str(tmp_path / "w.db")
    s = Store.open(db)
    t = s.create_tree()
    s.enable_wal_mode()
    assert s.is_wal_mode()
    assert Path(db).read_bytes()[18:20] == b"\x02\x02"
    header, frames, _, size = read_log(db + "-wal")
    assert header == dict(magic=MAGIC, version=3007000, page_size=PAGE, seq=0,
                          salt1=header["salt1"], salt2=header["salt2"])
    assert (frames, size) == ([], 32)
    assert os.stat(db + "-wal").st_mode & 0o777 == 0o600

    main_before = Path(db).read_bytes()
    s.insert(t, 1, b"one")
    s.begin_write()
    for k in range(2, 400):
        s.insert(t, k, bytes([k % 256]) * 200)
    s.commit()
    header2, frames, committed, size = read_log(db + "-wal")
    assert header2 == header
    assert size == 32 + len(frames) * FRAME, "every frame in the log is valid"
    commits = [i for i, f in enumerate(frames) if f[1]]
    assert commits[-1] == len(frames) - 1
    assert len(commits) == 2, "one commit frame per transaction"
    assert frames[-1][1] == s.db_size(), "the commit frame records the page count"
    for _, _, image in frames:
        check_page(image)
    assert Path(db).read_bytes() == main_before

    s.checkpoint()
    header3, frames3, _, size3 = read_log(db + "-wal")
    assert (frames3, size3) == ([], 32)
    assert header3["seq"] == 1 and header3["salt1"] == header["salt1"] and header3["salt2"] != header["salt2"]
    main = Path(db).read_bytes()
    for page_no, image in committed.items():
        assert main[(page_no - 1) * PAGE:page_no * PAGE] == image, page_no
    assert s.full_scan(t)[:2] == [(1, b"one"), (2, b"\x02" * 200)]
    assert s.check_integrity(t) == []


def test_uncommitted_and_damaged_tails_are_not_recovered(tmp_path):
    db = str(tmp_path / "w.db")
    s = Store.open(db)
    t = s.create_tree()
    s.enable_wal_mode()
    s.insert(t, 1, b"a")
    s.insert(t, 2, b"b")
    del s
    log = bytearray(Path(db + "-wal").read_bytes())
    _, frames, _, _ = read_log(db + "-wal")
    last = 32 + (len(frames) - 1) * FRAME
    log[last + 24 + 50] ^= 0xFF  # the second commit's last frame
    Path(db + "-wal").write_bytes(log)
    s = Store.open(db)
    assert s.full_scan(t) == [(1, b"a")]
    assert s.check_integrity(t) == []
    header, frames, _, size = read_log(db + "-wal")
    assert (frames, size) == ([], 32), "recovery starts a new, empty log"


def test_automatic_checkpoint_keeps_the_log_bounded(tmp_path):
    db = str(tmp_path / "w.db")
    s = Store.open(db)
    t = s.create_tree()
    s.enable_wal_mode()
    seqs = set()
    for k in range(1200):
        s.insert(t, k, b"x" * 100)
        size = os.path.getsize(db + "-wal")
        assert (size - 32) % FRAME == 0 and (size - 32) // FRAME < 1000
        seqs.add(struct.unpack(">I", Path(db + "-wal").read_bytes()[12:16])[0])
    assert len(seqs) >= 2
    _, frames, _, size = read_log(db + "-wal")
    assert size == 32 + len(frames) * FRAME
    assert s.full_scan(t) == [(k, b"x" * 100) for k in range(1200)]


def test_killed_writer_keeps_every_reported_commit(tmp_path):
    """A writer process killed at a random moment of a series of autocommitted
    inserts: the reopened store holds every insert it reported, and at most
    the one it was inside."""
    db = str(tmp_path / "w.db")
    s = Store.open(db)
    t = s.create_tree()
    s.enable_wal_mode()
    del s
    script = (
        "import sys\n"
        "from oxa_mcp_native.store import Store\n"
        "s = Store.open(sys.argv[1])\n"
        "k = len(s.full_scan(4))\n"
        "while True:\n"
        "    s.insert(4, k, bytes([k % 256]) * (k % 3000))\n"
        "    print(k, flush=True)\n"
        "    k += 1\n")
    for round_ in range(4):
        proc = subprocess.Popen([sys.executable, "-c", script, db], stdout=subprocess.PIPE,
                                env=subprocess_env(), text=True)
        reported = -1
        for line in proc.stdout:
            reported = int(line)
            if reported >= 150 * (round_ + 1):
                break
        proc.kill()
        proc.wait()
        reported = max(reported, int(([l for l in proc.stdout.read().split()] or [reported])[-1]))
        proc.stdout.close()
        s = Store.open(db)
        rows = s.full_scan(t)
        assert len(rows) in (reported + 1, reported + 2)
        assert rows == [(k, bytes([k % 256]) * (k % 3000)) for k in range(len(rows))]
        assert s.check_integrity(t) == []
        del s
