#!/usr/bin/env python3
"""Packs the skin folder into the ZIP archive that the program carries as a resource.

usage: pack_skin.py SKIN_DIR OUT.zip

Every regular file directly in SKIN_DIR becomes one entry under its bare name; folders,
links and other special files are skipped. Entries are ordered by the bytes of their
lower-cased names (the window kit looks names up without regard to case), ties by the
exact name. Each entry is stored uncompressed, with no data descriptor, no extra field,
version 1.0 to extract, MS-DOS as the maker, the archive attribute only and the fixed
time 1980-01-01 00:00, so the same files always give the same bytes. Written without the
zipfile module so that every header field is chosen here, not by a library default.
"""

import os
import stat
import struct
import sys
import zlib

VERSION_NEEDED = 10  # 1.0: stored entries
VERSION_MADE_BY = 10  # high byte 0: MS-DOS attributes
DOS_DATE = (0 << 9) | (1 << 5) | 1  # 1980-01-01
DOS_TIME = 0  # 00:00:00
ARCHIVE_ATTRIBUTE = 0x20
ZIP32_LIMIT = 0xFFFFFFFF


def list_entries(skin_dir):
    """(name, bytes) of each regular file, in archive order."""
    entries = []
    with os.scandir(skin_dir) as it:
        for item in it:
            if not stat.S_ISREG(item.stat(follow_symlinks=False).st_mode):
                continue
            with open(item.path, "rb") as f:
                entries.append((item.name, f.read()))
    entries.sort(key=lambda e: (e[0].lower().encode("ascii"), e[0].encode("ascii")))
    return entries


def build_archive(entries):
    local_parts = []
    central_parts = []
    offset = 0
    for name, data in entries:
        raw_name = name.encode("ascii")
        crc = zlib.crc32(data) & 0xFFFFFFFF
        common = struct.pack("<HHHHHIII", VERSION_NEEDED, 0, 0, DOS_TIME, DOS_DATE, crc, len(data), len(data))
        local = struct.pack("<I", 0x04034B50) + common + struct.pack("<HH", len(raw_name), 0) + raw_name
        central = (struct.pack("<IH", 0x02014B50, VERSION_MADE_BY) + common
                   + struct.pack("<HHHHHII", len(raw_name), 0, 0, 0, 0, ARCHIVE_ATTRIBUTE, offset) + raw_name)
        local_parts += [local, data]
        central_parts.append(central)
        offset += len(local) + len(data)
        if offset > ZIP32_LIMIT:
            raise ValueError("the files are too large for an archive without ZIP64 records")
    central_dir = b"".join(central_parts)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central_dir), offset, 0)
    return b"".join(local_parts) + central_dir + end


def main(argv):
    if len(argv) != 3:
        print("usage: pack_skin.py SKIN_DIR OUT.zip", file=sys.stderr)
        return 2
    skin_dir, out_path = argv[1], argv[2]
    try:
        entries = list_entries(skin_dir)
        for name, _ in entries:
            if not name.isascii():
                raise ValueError(f"{name!r}: entry names must be ASCII")
        if len(entries) > 0xFFFF:
            raise ValueError("too many files for an archive without ZIP64 records")
        archive = build_archive(entries)
        # Written beside the target and renamed, so a failed run never leaves half an archive.
        partial = out_path + ".partial"
        with open(partial, "wb") as f:
            f.write(archive)
        os.replace(partial, out_path)
    except (OSError, ValueError) as error:
        print(f"pack_skin.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
