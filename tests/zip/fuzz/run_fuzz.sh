#!/usr/bin/env bash
# Builds the reader's fuzz target with clang and runs it for a bounded time.
#   run_fuzz.sh SOURCE_ROOT WORK_DIR [SECONDS]
set -euo pipefail
src="$1"
work="$2"
seconds="${3:-60}"
here="$src/tests/zip/fuzz"
mkdir -p "$work"
{
  cmake -S "$here" -B "$work/build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DORVEX_SOURCE="$src" && cmake --build "$work/build"
} >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
rm -rf "$work/seeds"
python3 "$here/seeds.py" "$work/seeds"
mkdir -p "$work/corpus" "$work/artifacts"
# Not a leak check: the target keeps per-thread codec state alive on purpose.
"$work/build/unzip_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -detect_leaks=0 -print_final_stats=1 -dict="$here/zip.dict" -artifact_prefix="$work/artifacts/" \
  "$work/corpus" "$work/seeds"
