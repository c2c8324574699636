#!/usr/bin/env bash
# Installs what is needed, builds, starts the loopback testbed and then the launcher against it.
# Without a $DISPLAY the launcher runs under a fresh Xvfb and a screenshot is saved.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
build="${ORVEX_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

if [ -x "$root/testbed/run.sh" ]; then
  "$root/testbed/run.sh" "$build" &
  pids+=($!)
  sleep 1
fi

headless=0
if [ -z "${DISPLAY:-}" ]; then
  headless=1
  display=":87"
  Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY="$display"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  xcompmgr >/dev/null 2>&1 &
  pids+=($!)
fi

"$build/Orvex Launcher.exe" "$@" &
launcher=$!
pids+=($launcher)
if [ $headless = 1 ]; then
  # Wait for the first window to show, then give the page a moment to paint.
  for _ in $(seq 300); do
    xdotool search --onlyvisible --name "Orvex Launcher" >/dev/null 2>&1 && break
    sleep 0.1
  done
  sleep 3
  mkdir -p "$build/screenshots"
  shot="$build/screenshots/launcher.png"
  import -window root "$shot"
  echo "Launcher runs under Xvfb on $DISPLAY; screenshot saved to $shot (Ctrl-C ends it)."
fi
wait "$launcher"
