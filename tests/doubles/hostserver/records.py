"""The binary record of Host Server log pages.

A record is the start marker FA 01 AB 02, a 16-bit checksum and the 32-bit
data length (both little-endian), the 32-byte identifier padded with zero
bytes, the data and the end marker FA 02 CD FE: 46 bytes plus the data.
Pages are plain concatenations of records.
"""

import struct

MAGIC_START = bytes.fromhex("FA01AB02")
MAGIC_END = bytes.fromhex("FA02CDFE")
ID_SIZE = 32
OVERHEAD = 46


def hash_bytes(seed, data):
    """The rolling hash of the checksum. The top nibble is folded back as a
    signed value: when its top bit is set, bits 8 to 31 are flipped too."""
    h = seed & 0xFFFFFFFF
    for b in data:
        h = ((h << 4) + b) & 0xFFFFFFFF
        top = h >> 28
        if top:
            h = (h & 0x0FFFFFFF) ^ (top << 4)
            if top & 0x8:
                h ^= 0xFFFFFF00
    return h


def checksum(identifier, data):
    """The 16-bit checksum over the padded identifier and the data."""
    h = hash_bytes(0, pad_identifier(identifier))
    h = hash_bytes(h, data)
    return (h ^ (h >> 16)) & 0xFFFF


def pad_identifier(identifier):
    identifier = bytes(identifier)
    if len(identifier) > ID_SIZE:
        raise ValueError("an identifier has at most 32 bytes")
    return identifier + bytes(ID_SIZE - len(identifier))


def serialize(identifier, data):
    """The bytes of one record; empty identifiers and empty data are refused."""
    identifier = bytes(identifier)
    data = bytes(data)
    if not identifier or not data:
        raise ValueError("a record needs an identifier and data")
    return (MAGIC_START + struct.pack("<HI", checksum(identifier, data), len(data))
            + pad_identifier(identifier) + data + MAGIC_END)


def parse_record(buffer, offset):
    """Reads the record at `offset`: (record, None) for an intact one, or
    (None, reason). A record is a dict of offset, length, id (bytes), data
    (bytes) and checksum."""
    if buffer[offset:offset + 4] != MAGIC_START:
        return None, "no start marker"
    if offset + 6 > len(buffer):
        return None, "no checksum"
    stored = struct.unpack_from("<H", buffer, offset + 4)[0]
    if offset + 10 > len(buffer):
        return None, "no length"
    length = struct.unpack_from("<I", buffer, offset + 6)[0]
    if len(buffer) - offset < OVERHEAD + length:
        return None, "truncated: %d bytes of %d" % (len(buffer) - offset, OVERHEAD + length)
    identifier = bytes(buffer[offset + 10:offset + 42])
    data = bytes(buffer[offset + 42:offset + 42 + length])
    if buffer[offset + 42 + length:offset + 46 + length] != MAGIC_END:
        return None, "no end marker"
    computed = checksum(identifier, data)
    if computed != stored:
        return None, "wrong checksum: stored %d, computed %d" % (stored, computed)
    return {"offset": offset, "length": OVERHEAD + length, "id": identifier,
            "data": data, "checksum": stored}, None


def scan(buffer):
    """Every piece of a page in order: intact records, damaged records (a start
    marker whose record does not check out) and junk (bytes outside any
    record). After a damaged record the scan goes on at its next byte, as a
    reader of the log does."""
    buffer = bytes(buffer)
    pieces = []
    junk_start = None
    offset = 0
    while offset < len(buffer):
        record, reason = parse_record(buffer, offset)
        if record is None and reason == "no start marker":
            if junk_start is None:
                junk_start = offset
            offset += 1
            continue
        if junk_start is not None:
            pieces.append({"kind": "junk", "offset": junk_start, "length": offset - junk_start})
            junk_start = None
        if record is None:
            pieces.append({"kind": "damaged", "offset": offset, "reason": reason})
            offset += 1
            junk_start = None
            continue
        record["kind"] = "record"
        pieces.append(record)
        offset += record["length"]
    if junk_start is not None:
        pieces.append({"kind": "junk", "offset": junk_start, "length": len(buffer) - junk_start})
    return pieces
