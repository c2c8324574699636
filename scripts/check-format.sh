#!/usr/bin/env bash
# The C and C++ sources follow .clang-format: names every file that does not and fails then
# (`clang-format -i FILE` mends one).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# Without the tool nothing is checked: that is a failure, never a pass.
if ! command -v clang-format >/dev/null 2>&1; then
  echo "format: clang-format is not installed; nothing was checked" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list() { git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c'; }
else
  list() { find src helper testbed tests bench \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \) -print0; }
fi
# One run over all files; each difference is reported as "FILE:LINE:COL: error: ...".
bad=$(list | xargs -0 -r clang-format --dry-run --Werror 2>&1 | grep -oE '^[^:]+:[0-9]+:[0-9]+: error' |
  cut -d: -f1 | sort -u)
if [ -n "$bad" ]; then
  printf 'not formatted as .clang-format says:\n' >&2
  printf '  %s\n' $bad >&2
  exit 1
fi
echo "format: every C and C++ file follows .clang-format"
