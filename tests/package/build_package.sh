#!/usr/bin/env bash
# Makes the user package: a build without tests (what users get), packed by CPack.
#   build_package.sh SOURCE_DIR USER_BUILD_DIR
set -euo pipefail
cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$2" -j "${ORVEX_PACKAGE_JOBS:-$(nproc)}"
rm -f "$2"/*.deb
(cd "$2" && cpack -G DEB)
