#!/usr/bin/env python3
"""Checks the ad-hoc code signature of an arm64 Mach-O executable, thin or inside a universal file:
every page hash of its CodeDirectory must match the file, as macOS checks before it runs an
arm64 program (it kills one whose signature does not match).
    check-signature.py FILE
"""
import hashlib
import struct
import sys

FAT_MAGIC = 0xCAFEBABE
MH_MAGIC_64 = 0xFEEDFACF
CPU_TYPE_ARM64 = 0x0100000C
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
HASHES = {1: hashlib.sha1, 2: hashlib.sha256}


def arm64_slice(data):
    if struct.unpack(">I", data[:4])[0] == FAT_MAGIC:
        count = struct.unpack(">I", data[4:8])[0]
        for i in range(count):
            cputype, _, offset, size, _ = struct.unpack(">iiIII", data[8 + 20 * i:28 + 20 * i])
            if cputype == CPU_TYPE_ARM64:
                return data[offset:offset + size]
        sys.exit("no arm64 slice")
    return data


def main(path):
    with open(path, "rb") as f:
        macho = arm64_slice(f.read())
    magic, cputype, _, _, ncmds = struct.unpack("<IiiII", macho[:20])
    if magic != MH_MAGIC_64 or cputype != CPU_TYPE_ARM64:
        sys.exit(f"{path}: not an arm64 Mach-O file")
    offset, signature = 32, None
    for _ in range(ncmds):
        cmd, size = struct.unpack("<II", macho[offset:offset + 8])
        if cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack("<II", macho[offset + 8:offset + 16])
        offset += size
    if signature is None:
        sys.exit(f"{path}: unsigned")
    start, _ = signature
    magic, _, count = struct.unpack(">III", macho[start:start + 12])
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        sys.exit(f"{path}: no embedded signature")
    checked = 0
    for i in range(count):
        _, blob = struct.unpack(">II", macho[start + 12 + 8 * i:start + 20 + 8 * i])
        cd = start + blob
        if struct.unpack(">I", macho[cd:cd + 4])[0] != CSMAGIC_CODEDIRECTORY:
            continue
        (hash_offset, _, _, code_slots, code_limit, hash_size, hash_type, _, page_shift) = struct.unpack(
            ">IIIIIBBBB", macho[cd + 16:cd + 40])
        page = 1 << page_shift
        digest = HASHES[hash_type]
        for slot in range(code_slots):
            want = macho[cd + hash_offset + slot * hash_size:cd + hash_offset + (slot + 1) * hash_size]
            got = digest(macho[slot * page:min((slot + 1) * page, code_limit)]).digest()[:hash_size]
            if want != got:
                sys.exit(f"{path}: page {slot} does not match its signature")
        if code_slots * page < code_limit:
            sys.exit(f"{path}: the signature covers {code_slots * page} of {code_limit} bytes")
        checked += 1
    if not checked:
        sys.exit(f"{path}: no code directory")
    print(f"{path}: arm64 signature matches")


if __name__ == "__main__":
    main(sys.argv[1])
