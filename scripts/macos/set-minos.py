#!/usr/bin/env python3
"""Sets the oldest macOS a thin 64-bit Mach-O executable runs on (its LC_BUILD_VERSION's minos).

Zig 0.11 links against the C library of macOS 11 and later, and writes 11.0; the x86_64
executable uses nothing newer than 10.15 has, and is marked for it here, as a build with a newer
SDK than its deployment target would be. Only an unsigned executable may be changed so: a
signature covers the header.
    set-minos.py FILE 10.15
"""
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
LC_BUILD_VERSION = 0x32
LC_CODE_SIGNATURE = 0x1D


def main(path, version):
    major, minor = (int(part) for part in version.split("."))
    with open(path, "r+b") as f:
        header = f.read(32)
        magic, _, _, _, ncmds, _, _, _ = struct.unpack("<IiiIIIII", header)
        if magic != MH_MAGIC_64:
            sys.exit(f"{path}: not a thin 64-bit Mach-O file")
        offset = 32
        found = None
        for _ in range(ncmds):
            f.seek(offset)
            cmd, size = struct.unpack("<II", f.read(8))
            if cmd == LC_CODE_SIGNATURE:
                sys.exit(f"{path}: signed; its header cannot be changed")
            if cmd == LC_BUILD_VERSION:
                found = offset
            offset += size
        if found is None:
            sys.exit(f"{path}: no LC_BUILD_VERSION")
        f.seek(found + 12)  # after cmd, cmdsize and platform
        f.write(struct.pack("<I", major << 16 | minor << 8))

if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
