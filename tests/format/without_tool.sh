#!/usr/bin/env bash
# Runs scripts/check-format.sh with a PATH that holds every tool it uses but clang-format: it must
# fail and say why.
set -uo pipefail
root="$1"
bin="$(mktemp -d)"
trap 'rm -rf "$bin"' EXIT
for tool in bash git xargs grep cut sort dirname find printf; do
  found="$(command -v "$tool")" && [ -x "$found" ] && ln -s "$found" "$bin/$tool"
done
out="$(PATH="$bin" bash "$root/scripts/check-format.sh" 2>&1)"
rc=$?
if [ "$rc" -eq 0 ]; then
  echo "the format check passed without clang-format: $out" >&2
  exit 1
fi
case "$out" in
  *"clang-format is not installed"*) echo "fails without its tool: $out" ;;
  *) echo "failed for another reason: $out" >&2; exit 1 ;;
esac
