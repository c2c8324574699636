#!/usr/bin/env python3
"""Archives made by python's zipfile for the reader tests.

pyzip OUT METHOD BASE NAME...  files below BASE, stored under their names
                               (METHOD: stored, deflate, bzip2, lzma; add ":zip64" to force the
                               ZIP64 local headers)
many OUT COUNT                 COUNT small save-data entries beside Lage.json (ZIP64 end records)
"""
import io
import os
import sys
import zipfile

METHODS = {
    "stored": zipfile.ZIP_STORED,
    "deflate": zipfile.ZIP_DEFLATED,
    "bzip2": zipfile.ZIP_BZIP2,
    "lzma": zipfile.ZIP_LZMA,
}


def pyzip(out, method, base, names):
    force = method.endswith(":zip64")
    kind = METHODS[method.split(":")[0]]
    with zipfile.ZipFile(out, "w", compression=kind) as z:
        for name in names:
            with open(os.path.join(base, name), "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 17, 12, 30, 0))
            info.compress_type = kind
            with z.open(info, "w", force_zip64=force) as w:
                w.write(data)


def many(out, count):
    # Built in memory: a file object costs several system calls per entry.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("Lage.json", "{}")
        for i in range(count):
            z.writestr("ScenarioSaveData/f%05d.sav" % i, "save %d" % i)
    with open(out, "wb") as f:
        f.write(buf.getvalue())


def main():
    cmd = sys.argv[1]
    if cmd == "pyzip":
        pyzip(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    elif cmd == "many":
        many(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
