#!/usr/bin/env python3
"""Builds the testbed's data folder: the served data set and every archive the download server
offers (product versions, patch steps, nightlies), deterministically, from dataset.in.json.

Usage: gen_dataset.py SOURCE_JSON OUT_DIR PRODUCT_EXE [UPDATER_EXE]
"""
import hashlib
import json
import os
import random
import shutil
import sys
import zipfile

STAMP = (2026, 12, 1, 0, 0, 0)
CONTENT_SIZE = 640 * 1024  # per-version bytes that do not compress, so archives stay near 1 MB
PBKDF2_ROUNDS = 20000


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def content_for(label, size):
    return random.Random("orvex-content-" + label).randbytes(size)


def product_files(label, version_text, exe_bytes, with_old):
    files = {
        "Orvex.exe": exe_bytes,
        "Data/content.pak": content_for(label, CONTENT_SIZE),
        "Data/version.txt": version_text.encode(),
        "Data/common.txt": b"Gemeinsame Daten aller Versionen.\n",
    }
    if with_old:
        files["Data/old.txt"] = ("nur bis " + version_text + "\n").encode()
    return files


def manifest_for(version_text, kind, files):
    return {
        "Version": version_text,
        "UncompressedSize": sum(len(b) for b in files.values()),
        "Kind": kind,
        "Files": [{"Path": p, "Size": len(b), "Sha256": sha256(b)} for p, b in sorted(files.items())],
    }


def write_zip(path, entries):
    """entries: list of (name, bytes, executable)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path + ".tmp", "w") as z:
        for name, data, executable in entries:
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = (0o100755 if executable else 0o100644) << 16
            z.writestr(info, data)
    os.replace(path + ".tmp", path)


def archive_entries(files, manifest):
    entries = [(p, b, p == "Orvex.exe") for p, b in sorted(files.items())]
    entries.append(("orvex_manifest.json", json.dumps(manifest, indent=1).encode(), False))
    return entries


def hash_password(password, user_id):
    salt = hashlib.sha256(("orvex-testbed-salt-%d" % user_id).encode()).digest()[:16]
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, PBKDF2_ROUNDS)
    return "pbkdf2-sha256$%d$%s$%s" % (PBKDF2_ROUNDS, salt.hex(), digest.hex())


def main():
    source, out, product = sys.argv[1:4]
    updater = sys.argv[4] if len(sys.argv) > 4 else None
    with open(source, encoding="utf-8") as f:
        src = json.load(f)
    with open(product, "rb") as f:
        exe = f.read()
    files_dir = os.path.join(out, "files")
    if os.path.isdir(files_dir):
        shutil.rmtree(files_dir)
    index = {}

    def publish(rel, path, uncompressed):
        with open(path, "rb") as f:
            data = f.read()
        digest = sha256(data)
        with open(path + ".sha256", "w") as f:
            f.write(digest + "\n")
        index["/" + rel] = {"size": len(data), "sha256": digest, "uncompressed": uncompressed}
        return len(data), digest

    # Product versions. Versions before 1.10 carry Data/old.txt, so a patch also removes a file.
    contents = {}
    versions = []
    for v in src["versions"]:
        text = v["version"]
        old = not text.startswith("1.1")
        files = product_files(text, text, exe, old)
        manifest = manifest_for(text, "Version", files)
        contents[text] = (files, manifest)
        rel = "files/orvex/%s/orvex-%s.zip" % (text, text)
        write_zip(os.path.join(out, rel), archive_entries(files, manifest))
        publish(rel, os.path.join(out, rel), manifest["UncompressedSize"])
        versions.append(dict(v, downloadPath="/" + rel))

    # Patch steps: whole changed files, the files to remove, and the to-version's manifest.
    patches = []
    for p in src["patches"]:
        old_files, old_manifest = contents[p["from"]]
        new_files, new_manifest = contents[p["to"]]
        put = sorted(k for k in new_files if old_files.get(k) != new_files[k])
        remove = sorted(k for k in old_files if k not in new_files)
        require = sorted(k for k in old_files if k in put or k in remove)
        info = {
            "FromVersion": p["from"],
            "ToVersion": p["to"],
            "Require": [{"Path": k, "Sha256": sha256(old_files[k])} for k in require],
            "Remove": remove,
            "Put": [{"Path": k, "Size": len(new_files[k]), "Sha256": sha256(new_files[k])} for k in put],
            "Manifest": new_manifest,
        }
        entries = [("orvex_patch.json", json.dumps(info, indent=1).encode(), False)]
        entries += [("files/" + k, new_files[k], k == "Orvex.exe") for k in put]
        rel = "files/orvex/patches/%s-%s.zip" % (p["from"], p["to"])
        write_zip(os.path.join(out, rel), entries)
        size, digest = publish(rel, os.path.join(out, rel), 0)
        patches.append({"FromVersion": p["from"], "ToVersion": p["to"], "DownloadPath": "/" + rel,
                        "CompressedSize": size, "Sha256": digest})

    # Nightlies: product archives of their own with a build text as Version.
    branches = {pr["id"]: pr["branch"] for pr in src["projects"]}
    nightlies = []
    for n in src["nightlies"]:
        branch = branches[n["projectId"]]
        text = "1.11.0-nightly." + n["build"]
        files = product_files(branch + n["build"], text, exe, False)
        manifest = manifest_for(text, "Nightly", files)
        rel = "files/nightly/%s/%s.zip" % (branch, n["build"])
        write_zip(os.path.join(out, rel), archive_entries(files, manifest))
        size, _ = publish(rel, os.path.join(out, rel), manifest["UncompressedSize"])
        nightlies.append({"id": n["id"], "projectId": n["projectId"], "pubDate": n["pubDate"],
                          "compressedSize": size, "downloadPath": "/" + rel})

    if updater:
        rel = "launcher/releases/orvex-launcher-updater.exe"
        os.makedirs(os.path.join(out, os.path.dirname(rel)), exist_ok=True)
        shutil.copyfile(updater, os.path.join(out, rel))
        os.chmod(os.path.join(out, rel), 0o644)
        publish(rel, os.path.join(out, rel), 0)

    users = []
    for u in src["users"]:
        user = {k: v for k, v in u.items() if k != "password"}
        user["passwordHash"] = hash_password(u["password"], u["id"])
        users.append(user)

    dataset = {
        "jwt_secret": src["jwt_secret"],
        "users": users,
        "versions": versions,
        "patches": patches,
        "reinstallFrom": src["reinstallFrom"],
        "projects": src["projects"],
        "nightlies": nightlies,
        "news": src["news"],
        "launcher": src["launcher"],
    }
    os.makedirs(out, exist_ok=True)
    for name, value in (("dataset.json", dataset), ("files_index.json", index)):
        with open(os.path.join(out, name + ".tmp"), "w", encoding="utf-8") as f:
            json.dump(value, f, indent=1, ensure_ascii=False)
        os.replace(os.path.join(out, name + ".tmp"), os.path.join(out, name))


if __name__ == "__main__":
    main()
