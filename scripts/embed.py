#!/usr/bin/env python3
"""Turns files into C++ sources: the one embedder of the build.

  embed.py table <dir> <out.cpp> --namespace NS --include HEADER --comment TEXT
                 [--symbol PREFIX] [--script-hash]
      An asset table (std::span<const shell::AssetEntry> NS::asset_table()) of every file below
      <dir>, each named by its path below <dir>, stored Brotli-compressed (quality 11) and
      embedded with .incbin from asset_blobs/ beside <out.cpp>. With --script-hash, also
      NS::global_script_hash(): the hash of the script bundle /assets/index.*.js.
  embed.py text <file> <out.cpp> --symbol NAME --comment TEXT [--delimiter WORD]
      A C string constant NAME holding the file's text as it is, in a raw string literal
      delimited by WORD.

Outputs are written to a temporary file and renamed, so a failed run leaves no half source.
"""
import argparse
import base64
import hashlib
import os
import subprocess


def write_atomically(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def table(args):
    blob_dir = os.path.join(os.path.dirname(args.out), "asset_blobs")
    os.makedirs(blob_dir, exist_ok=True)
    entries = []
    script_hash = ""
    for root, _, files in os.walk(args.source):
        for name in sorted(files):
            full = os.path.join(root, name)
            rel = "/" + os.path.relpath(full, args.source).replace(os.sep, "/")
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
        "// %s" % args.comment,
        '#include "%s"' % args.include,
        "#include <cstdint>",
        "",
        "namespace {",
    ]
    for i, (_, blob, _) in enumerate(entries):
        sym = "%s_%d" % (args.symbol, i)
        lines.append('__asm__(".section .rodata\\n.balign 16\\n.global %s\\n%s:\\n.incbin \\"%s\\"\\n'
                     '.global %s_end\\n%s_end:\\n.previous\\n");' % (sym, sym, blob, sym, sym))
    lines.append("}  // namespace")
    lines.append('extern "C" {')
    for i in range(len(entries)):
        lines.append("extern const std::uint8_t %s_%d[];" % (args.symbol, i))
        lines.append("extern const std::uint8_t %s_%d_end[];" % (args.symbol, i))
    lines.append("}")
    lines.append("namespace %s {" % args.namespace)
    lines.append("std::span<const shell::AssetEntry> asset_table() {")
    lines.append("    static const shell::AssetEntry table[] = {")
    for i, (rel, _, size) in enumerate(entries):
        sym = "%s_%d" % (args.symbol, i)
        lines.append('        {"%s", {%s, static_cast<std::size_t>(%s_end - %s)}, %d},'
                     % (rel, sym, sym, sym, size))
    lines.append("    };")
    lines.append("    return table;")
    lines.append("}")
    if args.script_hash:
        lines.append('std::string_view global_script_hash() { return "%s"; }' % script_hash)
    lines.append("}  // namespace %s" % args.namespace)
    write_atomically(args.out, "\n".join(lines) + "\n")


def text(args):
    with open(args.source, "rb") as f:
        content = f.read().decode("utf-8")
    end = ")%s\"" % args.delimiter
    if end in content:
        raise SystemExit("embed.py: %s holds the raw string's end %s" % (args.source, end))
    write_atomically(args.out, "// %s\nextern const char* const %s;\nconst char* const %s = R\"%s(%s%s;\n"
                     % (args.comment, args.symbol, args.symbol, args.delimiter, content, end))


def main():
    parser = argparse.ArgumentParser(description="Turns files into C++ sources.")
    modes = parser.add_subparsers(dest="mode", required=True)
    t = modes.add_parser("table", help="an asset table of a folder's files")
    t.add_argument("source")
    t.add_argument("out")
    t.add_argument("--namespace", required=True)
    t.add_argument("--include", required=True, help="the header that declares shell::AssetEntry")
    t.add_argument("--comment", required=True)
    t.add_argument("--symbol", default="orvex_asset", help="prefix of the blobs' symbols")
    t.add_argument("--script-hash", action="store_true")
    t.set_defaults(run=table)
    s = modes.add_parser("text", help="a file's text as a C string constant")
    s.add_argument("source")
    s.add_argument("out")
    s.add_argument("--symbol", required=True)
    s.add_argument("--comment", required=True)
    s.add_argument("--delimiter", default="ORVEXEMBED", help="the raw string literal's delimiter")
    s.set_defaults(run=text)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
