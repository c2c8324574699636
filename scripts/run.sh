#!/usr/bin/env bash
# Installs what is needed, builds, starts the loopback testbed (product and download server, a
# mail sink for error reports) and then the launcher against it.
#   bash scripts/run.sh [--throttle BYTES_PER_SECOND] [launcher options...]
# --throttle holds the testbed's download server to that rate, all connections together (25000:
# a version of about 730 KB takes about half a minute), so the progress bar, pause and cancel can
# be watched. Without a $DISPLAY the launcher runs under a fresh Xvfb and a screenshot of its
# login page is saved.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

throttle=0
launcher_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --throttle)
      if [ $# -lt 2 ] || ! [[ "$2" =~ ^[1-9][0-9]{0,11}$ ]]; then
        echo "run.sh: --throttle needs a rate in bytes per second (a whole number above 0)" >&2
        exit 2
      fi
      throttle="$2"; shift 2 ;;
    *) launcher_args+=("$1"); shift ;;
  esac
done

bash scripts/install-deps.sh
build="${ORVEX_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

# Product server (18710) and download server (18711).
"$root/testbed/run.sh" "$build" &
pids+=($!)
download_server="http://127.0.0.1:18711"
for _ in $(seq 100); do
  curl -fsS -o /dev/null "$download_server/testbed/stats" 2>/dev/null && break
  kill -0 "${pids[0]}" 2>/dev/null || { echo "run.sh: the testbed did not start" >&2; exit 1; }
  sleep 0.1
done
if [ "$throttle" != 0 ]; then
  curl -fsS -o /dev/null -X POST -d "{\"server_throttle\":$throttle}" "$download_server/testbed/switches"
fi

# Mail sink for the error report: SMTP with TLS on 127.0.0.1:465, the account of the build
# settings, a throw-away CA that only this launcher run trusts. Each mail is saved twice in the
# folder: mail-N.eml as received, mail-N.json as parsed.
run_dir="$build/run"
tls="$run_dir/mail-tls"
if [ ! -f "$tls/server.pem" ]; then
  mkdir -p "$tls"
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$tls/ext.cnf"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 3650 \
    -subj /CN=Orvex-Testbed-CA 2>/dev/null
  openssl req "${ec[@]}" -keyout "$tls/server.key" -out "$tls/server.csr" -subj /CN=127.0.0.1 2>/dev/null
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -out "$tls/server.pem" -days 3650 -extfile "$tls/ext.cnf" 2>/dev/null
fi
mails="$run_dir/mails/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$mails"
settings_value() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["smtp"][sys.argv[2]])' \
  "$root/settings/testbed.json" "$1"; }
SMTP_TEST_USER="$(settings_value user)" SMTP_TEST_PASSWORD="$(settings_value password)" \
  node "$root/tests/app_features/node/server.js" "$tls/server.pem" "$tls/server.key" "$mails" 465 \
  >"$run_dir/mail-sink.out" 2>&1 &
pids+=($!)
mail_state="Error reports (e-mail) are saved to $mails"
for _ in $(seq 100); do
  grep -q '^READY' "$run_dir/mail-sink.out" && break
  if ! kill -0 "${pids[-1]}" 2>/dev/null; then
    mail_state="No mail sink: $(cat "$run_dir/mail-sink.out") (error reports will fail to send)"
    break
  fi
  sleep 0.1
done
export ORVEX_TEST_SMTP_CA_FILE="$tls/ca.pem"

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

"$build/Orvex Launcher.exe" ${launcher_args[@]+"${launcher_args[@]}"} &
launcher=$!
pids+=($launcher)

shot_state=""
if [ $headless = 1 ]; then
  # The picture is taken once the page the user sees has painted: the splash window (square) has
  # handed over to `main` (taller than wide) and the window shows more than a blank surface.
  main_window() {
    local w
    for w in $(xdotool search --onlyvisible --name '^Orvex Launcher$' 2>/dev/null); do
      eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
      [ "${HEIGHT:-0}" -gt "${WIDTH:-0}" ] && { echo "$w"; return 0; }
    done
    return 1
  }
  colours() { import -window "$1" png:- 2>/dev/null | identify -format '%k' - 2>/dev/null || echo 0; }
  painted=0
  for _ in $(seq 600); do
    kill -0 "$launcher" 2>/dev/null || break
    if w="$(main_window)" && [ "$(colours "$w")" -ge 64 ]; then painted=1; break; fi
    sleep 0.1
  done
  mkdir -p "$build/screenshots"
  shot="$build/screenshots/launcher.png"
  if [ $painted = 1 ]; then
    sleep 0.5  # fonts and the logo settle
    import -window root "$shot"
    shot_state="Screenshot of the login page saved to $shot"
  else
    shot_state="The login page did not show within 60 s; no screenshot"
  fi
fi

accounts="$(python3 -c '
import json, sys
for u in json.load(open(sys.argv[1]))["users"]:
    notes = ["tester, nightlies" if u.get("role") == 1 else ""]
    if u.get("tokenSeconds", 3600) < 3600: notes.append("token of %d s" % u["tokenSeconds"])
    notes = ", ".join(n for n in notes if n)
    print("    %s / %s%s" % (u["email"], u["password"], " (" + notes + ")" if notes else ""))
' "$root/testbed/dataset/dataset.in.json")"
echo
echo "Orvex Launcher runs against the loopback testbed${DISPLAY:+ on display $DISPLAY}."
echo "  Log in with one of the testbed's accounts (e-mail / password):"
echo "$accounts"
echo "  $mail_state"
if [ "$throttle" != 0 ]; then echo "  Downloads are throttled to $throttle bytes per second in all."; fi
if [ -n "$shot_state" ]; then echo "  $shot_state"; fi
echo "  Ctrl-C ends it."
wait "$launcher"
