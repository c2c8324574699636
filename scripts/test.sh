#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test (native, GUI, interface), then
# checks that the C++ follows .clang-format.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh || exit 1

build="${ORVEX_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo || exit 1
cmake --build "$build" -j "$(nproc)" || exit 1

status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 900) || status=1
if [ -f "$root/ui/package.json" ] && grep -q '"test"' "$root/ui/package.json"; then
  (cd "$root/ui" && npm test --silent) || status=1
fi
bash "$root/scripts/check-format.sh" || status=1
exit $status
