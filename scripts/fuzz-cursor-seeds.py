#!/usr/bin/env python3
"""Writes the seeds of the CommandRequest fuzz target that reach a live cursor: one valid request of each cursor
record, key, range and batch message and of the cursor opens (which name a live database); and those that reach a
live prepared statement (UPDATE Docs SET Amount = ? WHERE ID = ?): parameter sets, well-formed and not, executions.

An input is two bytes picking the message by its position in the catalogue (src/protocol/zvstMessages.cpp), a flags
byte (bit 0: a live database, bit 2: a live cursor, bit 4: a live statement, bit 3: any of them behind the tag of a
typed Integer) and the
body. The positions follow the catalogue: run this again when the catalogue changes.
    scripts/fuzz-cursor-seeds.py            (writes fuzz/seeds/CommandRequest/cursor-*)
"""
import pathlib
import re
import struct

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "fuzz" / "seeds" / "CommandRequest"
# Record, bookmark and key sizes at least the fuzz table's record length.
REC = 512

values = dict((m.group(1), int(m.group(2))) for m in re.finditer(
    r"inline constexpr TzvMsgID (zvnm\w+) = (\d+);", (ROOT / "src/protocol/zvstMessages.h").read_text()))
source = (ROOT / "src/protocol/zvstMessages.cpp").read_text()
table = source[source.index("zvstCatalogueTable = {"):]
table = table[:table.index("\n};")]
catalogue = [values[m.group(1)] for m in re.finditer(r"\{(zvnm\w+), u\"", table)]


def position(msg_id):
    return catalogue.index(msg_id)


# Typed values.
def i32(v): return b"\x04" + struct.pack("<i", v)
def i64(v): return b"\x13" + struct.pack("<q", v)
def boolean(v): return b"\x09" if v else b"\x08"
def string(s): return b"\x06" + bytes([len(s)]) + s.encode()
def wstring(s): return b"\x12" + struct.pack("<i", len(s)) + s.encode("utf-16-le")
def binary(b): return b"\x0a" + struct.pack("<i", len(b)) + b
def lst(b): return b"\x01" + b + b"\x00"


# Packed values.
def u8(v): return struct.pack("<B", v)
def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v & 0xFFFFFFFF)


ID = u32(0)          # the live cursor or database goes over it
RECORD = bytes(REC)


def record(key):
    """A record whose first field (ID, the key of ByID) is aKey: inserts of different seeds do not collide."""
    return u32(key) + bytes(REC - 4)

INFO = bytes(16)     # an empty cache info
PACKED, TYPED, DB, DB_TYPED = 0x04, 0x0C, 0x01, 0x09
STMT, STMT_TYPED = 0x10, 0x18


def range_head(field_count, key_len, direct):
    return u32(field_count) + u32(0) + u32(key_len) + u8(1) + u8(direct)


seeds = {
    # Record reads and their cached forms (the BLOB field marked).
    "get": (801, PACKED, ID + u8(0) + u16(REC) + u16(0)),
    "get-next-bookmark": (802, PACKED, ID + u8(1) + u16(REC) + u16(64)),
    "get-prior": (803, PACKED, ID + u8(2) + u16(REC) + u16(0)),
    "get-cached-marked": (2081, PACKED, ID + u8(0) + u16(REC) + u16(0) + u16(0) + u8(1) + u16(0) + INFO + u32(1)),
    "get-next-cached": (2082, PACKED, ID + u8(0) + u16(REC) + u16(64) + u16(0) + u8(0) + u16(1) + INFO + bytes(8)),
    # Inserts, modifies.
    "insert": (817, TYPED, i32(0) + i32(0) + i32(REC) + lst(RECORD) + i32(0)),
    "insert2-autoinc": (822, TYPED, i32(0) + i32(0) + i32(REC) + lst(record(2)) + i32(0) + boolean(True)),
    "insert3-changes": (823, TYPED, i32(0) + i32(0) + i32(REC) + lst(record(3)) + i32(0) + boolean(True) + i32(REC)
                        + boolean(False) + boolean(True) + i32(0)),
    "insert3-blob-batch": (823, TYPED, i32(0) + i32(0) + i32(REC) + lst(record(4)) + i32(0) + boolean(False) + i32(REC)
                           + boolean(False) + boolean(False) + i32(1) + i64(1) + i64(1)
                           + lst(i32(0) + i64(0) + i32(3) + binary(b"blob"))),
    "modify": (818, TYPED, i32(0) + boolean(True) + i32(REC) + lst(RECORD) + i32(64)),
    "modify2": (821, TYPED, i32(0) + boolean(False) + i32(REC) + lst(RECORD) + i32(REC) + i32(0) + boolean(False)),
    "modify3-diff": (824, TYPED, i32(0) + boolean(False) + i32(8) + lst(u32(1) + u32(7)) + boolean(True) + i32(REC)
                     + i32(0) + boolean(False) + boolean(True) + i32(0) + i32(0)),
    "modify3-bookmark": (824, TYPED, i32(0) + boolean(True) + i32(REC) + lst(RECORD) + boolean(False) + i32(REC)
                         + i32(0) + boolean(True) + boolean(True) + i32(0) + i32(24) + binary(bytes(24))),
    # Deletes, locks.
    "delete": (819, PACKED, ID + u16(REC)),
    "delete2": (820, PACKED, ID + u16(REC) + u16(REC) + u16(64) + u8(0)),
    "delete3": (825, PACKED, ID + u16(0) + u16(REC) + u16(0) + u8(1) + u16(0)),
    "delete-cached": (2099, PACKED, ID + u16(REC) + u16(REC) + u16(0) + u8(0) + u16(0) + INFO + u8(1) + u16(0)
                      + u32(1)),
    "delete-cached2": (2100, PACKED, ID + u16(0) + u16(REC) + u16(0) + u8(0) + u16(0) + INFO + u8(0) + u16(1)
                       + INFO + bytes(8)),
    "is-locked": (833, PACKED, ID + u8(2)),
    "lock-release": (834, PACKED, ID + u8(1)),
    "lock-release2": (835, PACKED, ID + u8(0) + u16(REC) + u16(0)),
    "lock-release3": (836, PACKED, ID + u8(1) + u16(REC) + u16(64) + u8(1) + u8(1) + u16(0)),
    "lock-release-cached": (2116, PACKED, ID + u8(1) + u16(REC) + u16(0) + u8(0) + u8(0) + u16(0) + INFO + u8(1)
                            + u16(0) + u32(1)),
    # Record for a key, ranges.
    "get-for-key": (884, PACKED, ID + u32(1) + u32(0) + u8(1) + u8(1) + u16(REC) + u16(0) + u8(0) + RECORD),
    "get-for-key-direct": (884, PACKED, ID + u32(1) + u32(0) + u8(1) + u8(1) + u16(REC) + u16(0) + u8(1) + bytes(8)),
    "get-for-key-cached": (2164, PACKED, ID + u32(1) + u32(0) + u8(1) + u8(1) + u16(REC) + u16(0) + u8(0) + INFO
                           + u8(1) + u16(0) + u16(REC) + RECORD + u32(1)),
    "range-reset": (885, PACKED, ID),
    "range-reset2": (892, TYPED, i32(0) + boolean(False) + i32(REC) + i32(0)),
    "range-reset-cached": (2172, TYPED, i32(0) + boolean(True) + i32(REC) + i32(0) + i32(0) + b"\x0d"
                           + i32(0) + i32(0)),
    "range-set": (886, PACKED, ID + range_head(1, REC, 0) + range_head(1, REC, 0) + RECORD + RECORD),
    "range-set-open-start": (886, PACKED, ID + range_head(0, 0, 0) + range_head(1, REC, 0) + RECORD),
    "range-set2": (891, PACKED, ID + range_head(1, REC, 0) + range_head(1, REC, 0) + u8(1) + u8(1) + u32(REC)
                   + u32(0) + RECORD + RECORD),
    "range-set-cached": (2171, PACKED, ID + range_head(1, REC, 0) + range_head(1, REC, 0) + u8(0) + u8(1)
                         + u32(REC) + u32(0) + INFO + u8(1) + u16(0) + RECORD + RECORD + u32(1)),
    # Batches and bulk operations.
    "batch": (897, PACKED, ID + u32(-1) + u8(0)),
    "batch2": (901, PACKED, ID + u32(-1) + u32(5) + u8(0x63)),
    "batch-cached": (2181, PACKED, ID + u32(-1) + u32(0) + u8(0x61) + u16(0) + u8(1) + u8(2) + u32(1) + INFO
                     + u16(1) + bytes(8) + u32(1)),
    "insert-batch": (898, PACKED, ID + u32(1) + u32(REC) + record(5)),
    "copy": (899, PACKED, ID + ID + u8(1) + u32(100)),
    "copy-ex": (902, PACKED, ID + ID + u8(0) + u32(0) + u8(1)),
    "delete-records": (900, PACKED, ID),
    # Cursor opens on the fuzz table (a live database).
    "open": (561, DB, ID + bytes([4]) + b"Docs" + bytes(251) + u8(2) + u8(1) + u32(1000)),
    "open2": (562, DB_TYPED, i32(0) + string("Docs") + wstring("") + i32(2) + i32(1) + i32(1000)),
    "open4-multipart": (564, DB_TYPED, i32(0) + string("Docs") + wstring("") + i32(2) + i32(1) + i32(1000)
                        + binary(bytes(16)) + i32(-1) + string("ByID") + i32(-1) + i32(3) + i32(500)),
    "open-cached": (565, DB_TYPED, i32(0) + string("Docs") + wstring("") + i32(2) + i32(1) + i32(1000)
                    + binary(bytes(16)) + i32(-1) + string("") + i32(-1) + i32(7) + i64(500) + b"\x0d"
                    + i32(1) + binary(u32(1)) + i32(0)),
}



def param(data_type, value, param_type=1):
    """One parameter of 1027 in format 2: name, parameter type, data type, length and the native value."""
    return string("") + i32(param_type) + i32(data_type) + i32(len(value)) + (lst(value) if value else b"")


INT32, WIDE, DOUBLE = 8, 25, 12
statement_seeds = {
    "set-params": (1027, STMT_TYPED, i32(0) + i32(2) + i32(2) + param(INT32, u32(11)) + param(INT32, u32(1))),
    "set-params-format1": (1027, STMT_TYPED, i32(0) + i32(2) + string("") + i32(INT32) + i32(4) + lst(u32(5))
                           + string("") + i32(INT32) + i32(4) + lst(u32(2))),
    "set-params-short-value": (1027, STMT_TYPED, i32(0) + i32(2) + i32(2) + param(INT32, u16(3)) + param(INT32, u32(1))),
    "set-params-unknown-type": (1027, STMT_TYPED, i32(0) + i32(2) + i32(2) + param(200, u32(3)) + param(INT32, u32(1))),
    "set-params-null-double": (1027, STMT_TYPED, i32(0) + i32(2) + i32(2) + param(DOUBLE, b"") + param(DOUBLE,
                               struct.pack("<d", 1.0))),
    "set-params-output": (1027, STMT_TYPED, i32(0) + i32(1) + i32(2) + param(INT32, u16(3), param_type=2)),
    "set-params-truncated": (1027, STMT_TYPED, i32(0) + i32(2) + i32(2) + string("") + i32(1) + i32(INT32)
                             + i32(400) + b"\x01" + u32(1)),
    "get-params": (1028, STMT_TYPED, i32(0) + i32(2) + string("") + i32(1) + i32(INT32) + string("") + i32(3)
                   + i32(WIDE)),
    "exec": (1026, STMT, ID + u8(2)),
    "exec-bad-mode": (1026, STMT, ID + u8(9)),
    "prepare-again": (1025, STMT_TYPED, i32(0) + i32(0) + wstring("SELECT ID FROM Docs WHERE ID > ?")),
    "set-timeout": (1264, STMT, ID + u32(5)),
}

OUT.mkdir(parents=True, exist_ok=True)
for name, (msg_id, flags, body) in seeds.items():
    (OUT / f"cursor-{name}").write_bytes(u16(position(msg_id)) + u8(flags) + body)
for name, (msg_id, flags, body) in statement_seeds.items():
    (OUT / f"statement-{name}").write_bytes(u16(position(msg_id)) + u8(flags) + body)
print(f"{len(seeds) + len(statement_seeds)} seeds in {OUT}")
