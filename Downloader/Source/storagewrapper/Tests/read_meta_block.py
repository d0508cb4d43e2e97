#!/ usr / bin / env python3
"""Reads a resume block (header, sections, trailer) from a file and prints
what it holds as JSON, or {"error": ...} when the block is not well formed.

Layout: a 256-byte header (magic text and marker bytes, info hash, CRC-32,
files stamp, place count, hole count, have length, piece count, places size,
holes size, reserved), the places as a zlib stream of (piece, position)
pairs, the holes as a zlib stream of positions, the have bits followed by
one zero byte, then "ATEM" and minus the length of everything before it.
All integers little-endian. The CRC-32 runs over the uncompressed places,
the uncompressed holes, the have section and then the have length, piece
count, place count and hole count.
"""

import json
import struct
import sys
import zlib

MAGIC = b"Corvane Downloader Meta File v1.0\x0d\x1a\x01\x02\x09"


def read(blob):
    if len(blob) < 256 + 8:
        return {"error": "short"}
    magic, minus = struct.unpack_from("<4si", blob, len(blob) - 8)
    if magic != b"ATEM" or -minus != len(blob) - 8:
        return {"error": "trailer"}
    data = blob[:-8]
    if data[:len(MAGIC)] != MAGIC or data[len(MAGIC)] != 0 or any(data[len(MAGIC):128]):
        return {"error": "magic"}
    info_hash = data[128:148]
    (crc, stamp, place_count, hole_count, have_length, piece_count, places_size,
     holes_size) = struct.unpack_from("<8I", data, 148)
    if any(data[180:256]):
        return {"error": "reserved"}
    at = 256
    places_raw = b""
    if places_size:
        places_raw = zlib.decompress(data[at:at + places_size])
        at += places_size
    holes_raw = b""
    if holes_size:
        holes_raw = zlib.decompress(data[at:at + holes_size])
        at += holes_size
    if len(places_raw) != 8 * place_count or len(holes_raw) != 4 * hole_count:
        return {"error": "sections"}
    have = data[at:at + have_length]
    at += have_length
    if at != len(data) or have_length != (piece_count + 7) // 8 + 1 or have[-1] != 0:
        return {"error": "have"}
    running = zlib.crc32(places_raw)
    running = zlib.crc32(holes_raw, running)
    running = zlib.crc32(have, running)
    running = zlib.crc32(struct.pack("<4I", have_length, piece_count, place_count, hole_count), running)
    if running != crc:
        return {"error": "crc"}
    places = [list(struct.unpack_from("<2I", places_raw, 8 * i)) for i in range(place_count)]
    holes = [struct.unpack_from("<I", holes_raw, 4 * i)[0] for i in range(hole_count)]
    had = [i for i in range(piece_count) if have[i // 8] >> (7 - i % 8) & 1]
    return {
        "infoHash": info_hash.hex().upper(),
        "filesStamp": stamp,
        "pieceCount": piece_count,
        "places": places,
        "holes": holes,
        "have": had,
        "placesCompressed": places_size > 0,
        "holesCompressed": holes_size > 0,
        "haveLength": have_length,
    }


def main():
    with open(sys.argv[1], "rb") as f:
        blob = f.read()
    try:
        result = read(blob)
    except zlib.error as e:
        result = {"error": "zlib: %s" % e}
    print(json.dumps(result, sort_keys=True))


if __name__ == "__main__":
    main()
