#!/usr/bin/env python3
"""Seed archives for the fuzzer: stored, Deflate, bzip2 and Zstandard entries, folders, ZIP64."""
import os
import struct
import subprocess
import sys
import zipfile
import zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
files = {"Lage.json": b'{"units":[1,2,3]}' * 20, "ScenarioSaveData/a.sav": bytes(range(256)) * 4,
         "ScenarioSaveData/": b""}
for name, kind in [("stored", zipfile.ZIP_STORED), ("deflate", zipfile.ZIP_DEFLATED),
                   ("bzip2", zipfile.ZIP_BZIP2)]:
    with zipfile.ZipFile(os.path.join(out, name + ".zip"), "w", compression=kind) as z:
        for n, d in files.items():
            z.writestr(n, d)
with zipfile.ZipFile(os.path.join(out, "zip64.zip"), "w", compression=zipfile.ZIP_DEFLATED) as z:
    with z.open("Lage.json", "w", force_zip64=True) as w:
        w.write(files["Lage.json"])

# A Zstandard entry around the zstd tool's output.
data = files["Lage.json"]
comp = subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout
name = b"Lage.json"
crc = zlib.crc32(data)
local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 93, 0, 0x21, crc, len(comp), len(data), len(name), 0)
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, 0, 93, 0, 0x21, crc, len(comp),
                      len(data), len(name), 0, 0, 0, 0, 0x81A40000, 0)
body = local + name + comp
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central) + len(name), len(body), 0)
with open(os.path.join(out, "zstd.zip"), "wb") as f:
    f.write(body + central + name + end)

# Names that must be refused before anything is written: parts that cancel out, a file in the
# place of the save-data folder. An odd size: the target then holds no scenario yet (see the
# target's use of the size).
for i, names in enumerate([["ScenarioSaveData/..", "Lage.json"], ["Lage.json", "ScenarioSaveData/."],
                           ["Lage.json", "ScenarioSaveData/x/.."], ["Lage.json", "ScenarioSaveData"]]):
    path = os.path.join(out, "names%d.zip" % i)
    for comment in [b"", b"x"]:
        with zipfile.ZipFile(path, "w") as z:
            z.comment = comment
            for n in names:
                z.writestr(n, b"x")
        if os.path.getsize(path) % 2 == 1:
            break

# Valid names with "." parts: they name the paths they resolve to and must be unpacked there.
with zipfile.ZipFile(os.path.join(out, "dots.zip"), "w") as z:
    z.writestr("./Lage.json", b"{}")
    z.writestr("./ScenarioSaveData/a.sav", b"save")
