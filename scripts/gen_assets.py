#!/usr/bin/env python3
"""Turns the interface's build output into the launcher's asset table.

Each file is stored Brotli-compressed (quality 11) and embedded with .incbin; the table names it by
its path below the output folder. Also computes the global script hash of the script bundle.
Usage: gen_assets.py <dist dir> <out.cpp>
"""
import base64
import hashlib
import os
import subprocess
import sys


def main():
    dist, out_cpp = sys.argv[1], sys.argv[2]
    blob_dir = os.path.join(os.path.dirname(out_cpp), "asset_blobs")
    os.makedirs(blob_dir, exist_ok=True)
    entries = []
    script_hash = ""
    for root, _, files in os.walk(dist):
        for name in sorted(files):
            full = os.path.join(root, name)
            rel = "/" + os.path.relpath(full, dist).replace(os.sep, "/")
            with open(full, "rb") as f:
                data = f.read()
            packed = subprocess.run(["brotli", "-q", "11", "-c", full], check=True,
                                    stdout=subprocess.PIPE).stdout
            blob = os.path.join(blob_dir, "%d.br" % len(entries))
            with open(blob, "wb") as f:
                f.write(packed)
            entries.append((rel, blob, len(data)))
            if rel.startswith("/assets/index.") and rel.endswith(".js"):
                digest = base64.b64encode(hashlib.sha256(data).digest()).decode()
                script_hash = "'sha256-%s'" % digest
    lines = [
        "// Generated from the interface's build output. Do not edit.",
        '#include "main/asset_table.hpp"',
        "#include <cstdint>",
        "",
        "namespace {",
    ]
    for i, (_, blob, _) in enumerate(entries):
        sym = "orvex_asset_%d" % i
        lines.append('__asm__(".section .rodata\\n.balign 16\\n.global %s\\n%s:\\n.incbin \\"%s\\"\\n'
                     '.global %s_end\\n%s_end:\\n.previous\\n");' % (sym, sym, blob, sym, sym))
    lines.append("}  // namespace")
    lines.append('extern "C" {')
    for i in range(len(entries)):
        lines.append("extern const std::uint8_t orvex_asset_%d[];" % i)
        lines.append("extern const std::uint8_t orvex_asset_%d_end[];" % i)
    lines.append("}")
    lines.append("namespace orvex::assets {")
    lines.append("std::span<const shell::AssetEntry> asset_table() {")
    lines.append("    static const shell::AssetEntry table[] = {")
    for i, (rel, _, size) in enumerate(entries):
        lines.append('        {"%s", {orvex_asset_%d, static_cast<std::size_t>(orvex_asset_%d_end - orvex_asset_%d)}, %d},'
                     % (rel, i, i, i, size))
    lines.append("    };")
    lines.append("    return table;")
    lines.append("}")
    lines.append('std::string_view global_script_hash() { return "%s"; }' % script_hash)
    lines.append("}  // namespace orvex::assets")
    with open(out_cpp + ".tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(out_cpp + ".tmp", out_cpp)


if __name__ == "__main__":
    main()
