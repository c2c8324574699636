#!/usr/bin/env bash
# Starts the testbed (product server and download server) on loopback and prints where.
#   testbed/run.sh [BUILD_DIR] [orvex-testbed options...]
# BUILD_DIR defaults to $ORVEX_BUILD_DIR, else <repo>/build. Ends with Ctrl+C.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVEX_BUILD_DIR:-$here/build}"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build="$1"; shift; fi
bin="$build/testbed/orvex-testbed"
data="$build/testbed/data"
if [ ! -x "$bin" ] || [ ! -f "$data/dataset.json" ]; then
  echo "testbed not built in $build (cmake --build $build --target orvex_testbed)" >&2
  exit 1
fi
echo "Test accounts: tester@orvex.test / Tester-2026 (tester, nightlies), nutzer@orvex.test / Nutzer-2026, kurz@orvex.test / Kurz-2026 (token of 120 s)"
# Page script of the launcher's own scheme, and of the interface's development server.
exec "$bin" --data "$data" --product-port 18710 --download-port 18711 \
  --origin orvex://localhost --origin http://127.0.0.1:5173 --origin http://localhost:5173 "$@"
