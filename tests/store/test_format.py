"""The pager's files checked from outside: a checker written in Python from
the file format (zlib's CRC-32, the header fields, the journal's checksum)
reads what the native pager writes, and journals built here by hand are
recovered by it. The C++ side is driven through the example program."""
import json
import os
import struct
import subprocess
import zlib
from pathlib import Path

import pytest

from ..support import ROOT

PROGRAM = Path(os.environ.get("OXA_BUILD_DIR", ROOT / "build")) / "examples" / "native" / "store" / "store_pages"
PAGE = 8192


def run(*args, check=True):
    return subprocess.run([str(PROGRAM), *map(str, args)], capture_output=True, text=True, check=check)


def journal_checksum(count, records):
    mask = 0xFFFFFFFF
    s0 = s1 = count
    for page, image in records:
        s0 = (s0 + s1 + page) & mask
        s1 = (s1 + s0) & mask
        words = struct.unpack(">2048I", image)
        for w0, w1 in zip(words[0::2], words[1::2]):
            s0 = (s0 + s1 + w0) & mask
            s1 = (s1 + w1 + s0) & mask
    return struct.pack(">II", s0, s1)


def journal(records, magic=b"VESKA-JRN2", trailer=True):
    out = magic + b"\0\0" + struct.pack(">I", len(records))
    out += b"".join(struct.pack(">I", page) + image for page, image in records)
    return out + (journal_checksum(len(records), records) if trailer else b"")


def check_database(path):
    """Every rule of the file format that holds for a committed database."""
    data = Path(path).read_bytes()
    assert len(data) % PAGE == 0
    pages = [data[i:i + PAGE] for i in range(0, len(data), PAGE)]
    header = pages[0]
    assert header[:16] == b"VESKA storage 1\0"
    assert struct.unpack(">H", header[16:18])[0] == PAGE
    assert header[18:20] == b"\x01\x01"
    assert header[20:28] == bytes(8)
    db_size = struct.unpack(">I", header[28:32])[0]
    assert 3 <= db_size <= len(pages)
    for page in pages[:db_size]:
        assert struct.unpack(">I", page[8188:])[0] == zlib.crc32(page[:8188])
    assert not Path(str(path) + ".journal").exists()
    return pages[:db_size]


@pytest.fixture
def tour_db(tmp_path):
    if not PROGRAM.exists():
        pytest.fail(f"{PROGRAM} is not built (run scripts/build)")
    run("tour", tmp_path)
    return tmp_path / "tour.db"


def test_checksum_matches_published_vectors():
    zero = bytes(PAGE)
    assert journal_checksum(1, [(1, zero)]).hex() == "38b5b26b5cfcb4d7"
    assert journal_checksum(2, [(3, zero), (1, zero)]).hex() == "1b72fcc5e6d2bc2c"


def test_written_database_passes_the_format_checker(tour_db):
    pages = check_database(tour_db)
    assert pages[3].startswith(b"first page of data\0")
    assert os.stat(tour_db).st_mode & 0o777 == 0o600


@pytest.mark.parametrize("magic, trailer", [(b"VESKA-JRN2", True), (b"VESKA-JRNL", False)])
def test_hand_built_journal_is_recovered(tour_db, magic, trailer):
    committed = check_database(tour_db)
    # An interrupted commit: page 4 overwritten, the header counting two new
    # pages that were appended to the file.
    header = bytearray(committed[0])
    header[28:32] = struct.pack(">I", 7)
    header[8188:] = struct.pack(">I", zlib.crc32(bytes(header[:8188])))
    torn = bytes(header) + b"".join(committed[1:3]) + b"\x99" * PAGE + committed[4] + b"\x55" * 2 * PAGE
    tour_db.write_bytes(torn)
    Path(str(tour_db) + ".journal").write_bytes(journal([(1, committed[0]), (4, committed[3])], magic, trailer))

    out = json.loads(run("dump", tour_db).stdout)
    # The appended pages go with the commit: the file is as long as its count.
    assert out["db_size"] == 5 and out["physical_pages"] == 5
    assert out["usable_crc"] == [zlib.crc32(p[:8188]) for p in committed]
    assert check_database(tour_db) == committed


def test_tampered_journal_keeps_the_database_closed(tour_db):
    committed = check_database(tour_db)
    bad = bytearray(journal([(4, committed[3])]))
    bad[16 + 4 + 10] ^= 0x01
    jpath = Path(str(tour_db) + ".journal")
    jpath.write_bytes(bytes(bad))
    before = tour_db.read_bytes()
    res = run("dump", tour_db, check=False)
    assert res.returncode == 1
    assert res.stderr.strip() == "integrity violation: journal integrity trailer mismatch"
    assert jpath.read_bytes() == bytes(bad)
    assert tour_db.read_bytes() == before
