#!/usr/bin/env python3
"""Embeds the GUI tests' own pages as an asset table (Brotli entries) in namespace orvex::test_pages.
Usage: embed_pages.py <pages dir> <out.cpp>"""
import os
import subprocess
import sys


def main():
    pages, out = sys.argv[1], sys.argv[2]
    rows, arrays = [], []
    for i, name in enumerate(sorted(os.listdir(pages))):
        full = os.path.join(pages, name)
        with open(full, "rb") as f:
            size = len(f.read())
        packed = subprocess.run(["brotli", "-q", "11", "-c", full], check=True, stdout=subprocess.PIPE).stdout
        arrays.append("const std::uint8_t page_%d[] = {%s};" % (i, ",".join(str(b) for b in packed)))
        rows.append('    {"/%s", {page_%d, sizeof page_%d}, %d},' % (name, i, i, size))
    text = "\n".join([
        "// Generated from tests/gui/pages. Do not edit.",
        "#include <cstdint>",
        "#include <span>",
        '#include "shell/shell.hpp"',
        "namespace {",
        *arrays,
        "const orvex::shell::AssetEntry table[] = {",
        *rows,
        "};",
        "}  // namespace",
        "namespace orvex::test_pages {",
        "std::span<const shell::AssetEntry> asset_table() { return table; }",
        "}  // namespace orvex::test_pages",
        "",
    ])
    with open(out + ".tmp", "w") as f:
        f.write(text)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
