#!/usr/bin/env python3
"""Writes a download server data folder whose files keep the helper long in one step: a product
whose unpacking writes 256 MiB, a patch step that writes 256 MiB into the staged copy, and a 1 GiB
file (sparse, no archive) whose check reads 1 GiB. The large entries are zeros, deflated once per
MiB and repeated, so the folder is written in a moment; the same 256 MiB stored (one piece for
the reader, left as a hole in the archive) for a product and a patch step. Beside them two builds
of a nightly of the same size (stored, not deflated), as when a build is replaced under its
address.

Usage: guard_data.py OUT_DIR DATASET_JSON
"""
import hashlib
import json
import os
import random
import shutil
import struct
import sys
import zlib

MIB = 1 << 20
ZEROS_MIB = 256
# Of 256 MiB of zero bytes; the unpacking checks the CRC and the patch step the SHA-256, so a wrong
# value fails the tests that use them.
ZEROS_CRC32 = 0x2A0E7DBB
ZEROS_SHA256 = "a6d72ac7690f53be6ae46ba88506bd97302a093f7108472bd9efc3cefda06484"
CHECK_SIZE = 1 << 30


def zeros_deflated():
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    # A full flush ends the piece on a byte and refers back to nothing before it: pieces chain.
    piece = c.compress(bytes(MIB)) + c.flush(zlib.Z_FULL_FLUSH)
    return piece * ZEROS_MIB + b"\x03\x00"  # an empty final block


def deflated(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def write_zip(path, entries):
    """entries: (name, method (0 stored, 8 deflated), raw bytes or a count of zero bytes, crc32,
    size, mode)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    central = b""
    with open(path, "wb") as f:
        for name, method, raw, crc, size, mode in entries:
            n = name.encode()
            offset = f.tell()
            length = raw if isinstance(raw, int) else len(raw)
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x5B81, crc, length,
                                size, len(n), 0) + n)
            if isinstance(raw, int):
                f.seek(raw, os.SEEK_CUR)
            else:
                f.write(raw)
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 20, 0, method, 0, 0x5B81,
                                   crc, length, size, len(n), 0, 0, 0, 0, mode << 16, offset) + n
        start = f.tell()
        f.write(central)
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries),
                            len(central), start, 0))


def small(name, data, mode=0o100644):
    return (name, 8, deflated(data), zlib.crc32(data), len(data), mode)


def stored(name, data, mode=0o100644):
    return (name, 0, data, zlib.crc32(data), len(data), mode)


def main():
    out, dataset = sys.argv[1:3]
    os.makedirs(out, exist_ok=True)
    shutil.copyfile(dataset, os.path.join(out, "dataset.json"))
    zeros = ("Data/zeros.pak", 8, zeros_deflated(), ZEROS_CRC32, ZEROS_MIB * MIB, 0o100644)
    exe = small("Orvex.exe", b"#!/bin/sh\necho Orvex\n", 0o100755)
    index = {}

    def publish(rel, uncompressed, sha=None):
        path = os.path.join(out, rel)
        if sha is None:
            with open(path, "rb") as f:
                sha = hashlib.sha256(f.read()).hexdigest()
        index["/" + rel] = {"size": os.path.getsize(path), "sha256": sha,
                            "uncompressed": uncompressed}

    manifest = json.dumps({"Version": "1.0", "Kind": "Version"}).encode()
    write_zip(os.path.join(out, "files/guard/unpack-1.0.zip"),
              [exe, zeros, small("orvex_manifest.json", manifest)])
    publish("files/guard/unpack-1.0.zip", ZEROS_MIB * MIB + 64)
    stored_zeros = ("Data/stored.pak", 0, ZEROS_MIB * MIB, ZEROS_CRC32, ZEROS_MIB * MIB, 0o100644)
    write_zip(os.path.join(out, "files/guard/stored-1.0.zip"),
              [exe, stored_zeros, small("orvex_manifest.json", manifest)])
    publish("files/guard/stored-1.0.zip", ZEROS_MIB * MIB + 64)

    # Whole and as published, but one entry's recorded CRC is wrong: only the unpacking finds out.
    broken = list(small("Data/content.pak", b"content " * 512))
    broken[3] ^= 0xFFFFFFFF
    write_zip(os.path.join(out, "files/guard/broken-1.0.zip"),
              [exe, tuple(broken), small("orvex_manifest.json", manifest)])
    publish("files/guard/broken-1.0.zip", 4096 + 64)

    patch = {"FromVersion": "1.0", "ToVersion": "2.0", "Require": [], "Remove": [],
             "Put": [{"Path": "Data/zeros.pak", "Size": ZEROS_MIB * MIB, "Sha256": ZEROS_SHA256}],
             "Manifest": {"Version": "2.0", "Kind": "Version"}}
    step = list(zeros)
    step[0] = "files/Data/zeros.pak"
    write_zip(os.path.join(out, "files/guard/patch-1.0-2.0.zip"),
              [small("orvex_patch.json", json.dumps(patch).encode()), tuple(step)])
    publish("files/guard/patch-1.0-2.0.zip", 0)
    patch["Put"][0]["Path"] = "Data/stored.pak"
    step = list(stored_zeros)
    step[0] = "files/Data/stored.pak"
    write_zip(os.path.join(out, "files/guard/patch-stored-1.0-2.0.zip"),
              [small("orvex_patch.json", json.dumps(patch).encode()), tuple(step)])
    publish("files/guard/patch-stored-1.0-2.0.zip", 0)

    for build in ("a", "b"):
        text = "2.1.0-nightly-" + build
        content = random.Random("guard-" + build).randbytes(MIB)
        nightly = json.dumps({"Version": text, "Kind": "Nightly"}).encode()
        rel = "files/guard/nightly-%s.zip" % build
        write_zip(os.path.join(out, rel),
                  [stored("Orvex.exe", b"#!/bin/sh\necho Orvex\n", 0o100755),
                   stored("Data/content.pak", content), stored("orvex_manifest.json", nightly)])
        publish(rel, MIB + 64)

    # Never fetched: a continued download finds it complete on disk and checks it.
    with open(os.path.join(out, "files/guard/check.zip"), "wb") as f:
        f.truncate(CHECK_SIZE)
    publish("files/guard/check.zip", 4096, "a" * 64)

    with open(os.path.join(out, "files_index.json"), "w") as f:
        json.dump(index, f, indent=1)


if __name__ == "__main__":
    main()
