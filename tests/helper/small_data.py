#!/usr/bin/env python3
"""Writes a download server data folder of small product archives (python3 zipfile), each of
version 1.0:
  small-a.zip, small-b.zip  two builds of the same size (72 KiB of other random bytes each)
  text.zip                  5.8 MB of log-like text that deflates to about 1/20 of it
  liar.zip                  text.zip with one entry's recorded size a KiB smaller than its data

Usage: small_data.py OUT_DIR DATASET_JSON
"""
import hashlib
import json
import os
import random
import shutil
import struct
import sys
import zipfile

EXE = b"#!/bin/sh\necho Orvex\n"
MANIFEST = json.dumps({"Version": "1.0", "Kind": "Version"})


def write(path, entries, method):
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, (2026, 12, 1, 0, 0, 0))
            info.create_system = 3
            info.external_attr = mode << 16
            info.compress_type = method
            z.writestr(info, data)


def text():
    rng = random.Random("text")
    words = ["Orvex", "lädt", "Fahrzeug", "Strecke", "Wetter", "Runde", "Zeit", "Ziel"]
    lines = []
    size = 0
    while size < 5_800_000:
        line = "%06d %s %s %s\n" % (len(lines), rng.choice(words), rng.choice(words),
                                    "=" * rng.randrange(40, 60))
        lines.append(line)
        size += len(line.encode())
    return "".join(lines).encode()


def lie_about(path, name, less):
    """Lowers the recorded size of entry `name` by `less` bytes in both of its headers."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        with zipfile.ZipFile(path) as z:
            info = z.getinfo(name)
        local = info.header_offset
        struct.pack_into("<I", data, local + 22, info.file_size - less)
        central = struct.unpack_from("<I", data, data.rindex(b"PK\x05\x06") + 16)[0]
        while True:
            n = struct.unpack_from("<H", data, central + 28)[0]
            if data[central + 46:central + 46 + n] == name.encode():
                struct.pack_into("<I", data, central + 24, info.file_size - less)
                break
            extra, comment = struct.unpack_from("<HH", data, central + 30)
            central += 46 + n + extra + comment
        f.seek(0)
        f.write(data)


def main():
    out, dataset = sys.argv[1:3]
    folder = os.path.join(out, "files/small")
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(dataset, os.path.join(out, "dataset.json"))
    index = {}

    def publish(name, unpacked):
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        index["/files/small/" + name] = {"size": os.path.getsize(path), "sha256": sha,
                                         "uncompressed": unpacked}

    for build in ("a", "b"):
        content = random.Random("small-" + build).randbytes(72 * 1024)
        write(os.path.join(folder, "small-%s.zip" % build),
              [("Orvex.exe", EXE, 0o100755), ("Data/content.pak", content, 0o100644),
               ("orvex_manifest.json", MANIFEST, 0o100644)], zipfile.ZIP_STORED)
        publish("small-%s.zip" % build, len(EXE) + len(content))
    body = text()
    entries = [("Orvex.exe", EXE, 0o100755), ("Data/log.txt", body, 0o100644),
               ("orvex_manifest.json", MANIFEST, 0o100644)]
    write(os.path.join(folder, "text.zip"), entries, zipfile.ZIP_DEFLATED)
    publish("text.zip", len(EXE) + len(body))
    write(os.path.join(folder, "liar.zip"), entries, zipfile.ZIP_DEFLATED)
    lie_about(os.path.join(folder, "liar.zip"), "Data/log.txt", 1024)
    publish("liar.zip", len(EXE) + len(body) - 1024)

    with open(os.path.join(out, "files_index.json"), "w") as f:
        json.dump(index, f, indent=1)


if __name__ == "__main__":
    main()
