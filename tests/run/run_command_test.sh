#!/usr/bin/env bash
# The run command as a new user meets it: `bash scripts/run.sh --throttle N` without a display,
# with fresh home folders, on one processor core (a slow machine: the login page paints late). It must save a picture of the painted login page, name the testbed's
# accounts and the folder of the mail sink, start a mail sink that the launcher trusts and that
# saves what it gets, and throttle the download server.
#   run_command_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src="$1"
build="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/orvex-run-test.XXXXXX")"
fail=0
mails=""
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; return 1; fi; }

out="$work/run.out"
shot="$build/screenshots/launcher.png"
rm -f "$shot"
mkdir -p "$work/config" "$work/data" "$work/runtime" "$work/tmp"
chmod 700 "$work/runtime"
# Its own session, so everything run.sh started can be ended by the group id at the end.
env -u DISPLAY -u WAYLAND_DISPLAY ORVEX_BUILD_DIR="$build" XDG_CONFIG_HOME="$work/config" \
  XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work/tmp" \
  setsid taskset -c 0 bash "$src/scripts/run.sh" --throttle 123456 >"$out" 2>&1 &
group=$!
finish() {
  kill -TERM -- "-$group" 2>/dev/null
  for _ in $(seq 50); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$group" 2>/dev/null
  rm -rf "$work" ${mails:+"$mails"}
}
trap finish EXIT

for _ in $(seq 1200); do
  grep -q 'Ctrl-C ends it' "$out" && break
  kill -0 "$group" 2>/dev/null || break
  sleep 0.25
done
summary="$(sed -n '/^Orvex Launcher runs against/,$p' "$out")"
check "run.sh reached its summary" '[ -n "$summary" ]' || { tail -40 "$out"; exit 1; }
echo "$summary"

# Every account of the data set, with its password.
while IFS=$'\t' read -r email password; do
  check "account $email is named" 'grep -qF "$email / $password" <<<"$summary"'
done < <(python3 -c '
import json, sys
for u in json.load(open(sys.argv[1]))["users"]: print(u["email"] + "\t" + u["password"])
' "$src/testbed/dataset/dataset.in.json")

# The picture shows the painted login page: its part where `main` stands is the window as it shows
# now (a few seconds later, the page long painted), not the splash page or an empty surface.
check "a screenshot was saved" '[ -s "$shot" ]'
launcher="$(pgrep -s "$group" -x 'Orvex Launcher.' | head -1)"
# What follows looks at the launcher's windows: without a running launcher it would only fail again.
check "the launcher runs" '[ -n "$launcher" ]' || { tail -40 "$out"; exit 1; }
export DISPLAY="$(tr '\0' '\n' <"/proc/$launcher/environ" | sed -n 's/^DISPLAY=//p')"
main="$(xdotool search --onlyvisible --name '^Orvex Launcher$' | head -1)"
check "the main window is shown" '[ -n "$main" ]' || { tail -40 "$out"; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$main")"
check "the main window is the visible one" '[ "$HEIGHT" -gt "$WIDTH" ]'
crop="${WIDTH}x${HEIGHT}+${X}+${Y}"
sleep 2
import -window root -crop "$crop" +repage "$work/now.png"
convert "$shot" -crop "$crop" +repage "$work/saved.png"
difference="$(compare -metric RMSE "$work/saved.png" "$work/now.png" null: 2>&1 | sed 's/.*(\(.*\))/\1/')"
colours="$(identify -format '%k' "$work/now.png")"
echo "main window $crop: $colours colours; saved picture differs by $difference (RMSE)"
check "the window shows a painted page" '[ "$colours" -ge 200 ]'
check "the saved picture is that page" 'python3 -c "import sys; sys.exit(float(sys.argv[1]) > 0.02)" "$difference"'

# The mail sink: the folder is named, the launcher trusts the sink's CA, the sink takes the build
# settings' account and saves the mail in that folder.
mails="$(sed -n 's/^  Error reports (e-mail) are saved to //p' <<<"$summary")"
check "the mail folder is named and exists" '[ -n "$mails" ] && [ -d "$mails" ]'
ca="$(tr '\0' '\n' <"/proc/$launcher/environ" | sed -n 's/^ORVEX_TEST_SMTP_CA_FILE=//p')"
check "the launcher is given the sink's CA" '[ -f "$ca" ]'
smtp() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["smtp"][sys.argv[2]])' "$src/settings/testbed.json" "$1"; }
printf 'From: <%s>\r\nTo: <%s>\r\nSubject: run test\r\n\r\nHallo\r\n' "$(smtp from)" "$(smtp to)" >"$work/mail.txt"
curl -sS --cacert "$ca" --url smtps://127.0.0.1:465 --user "$(smtp user):$(smtp password)" \
  --mail-from "$(smtp from)" --mail-rcpt "$(smtp to)" --upload-file "$work/mail.txt"
check "the sink saved the mail as received" 'grep -q "Subject: run test" "$mails/mail-1.eml"'

check "downloads are throttled as asked" \
  '[ "$(curl -fsS http://127.0.0.1:18711/testbed/stats | python3 -c "import json,sys; print(json.load(sys.stdin)[\"server_throttle\"])")" = 123456 ]'
check "the summary says so" 'grep -q "throttled to 123456 bytes per second" <<<"$summary"'
exit $fail
