#!/usr/bin/env bash
# Runs a program on an X server of its own, with Qt on it (xcb): Xvfb takes the first free
# display number and tells it (-displayfd), so runs beside each other or beside a demo never
# share a display. The server ends with the program.
#   on-own-x-server.sh PROGRAM [ARGS...]
set -euo pipefail
dir=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
# 24-bit TrueColor: the test reads the players' colours back as they were drawn.
: >"$dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
for _ in $(seq 200); do
  if [ "$(wc -l <"$dir/display")" -ge 1 ]; then
    break
  fi
  if ! kill -0 "$xvfb" 2>/dev/null; then
    break
  fi
  sleep 0.05
done
number=$(head -n 1 "$dir/display")
if [ -z "$number" ]; then
  echo "Xvfb gave no display number:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
status=0
DISPLAY=":$number" QT_QPA_PLATFORM=xcb "$@" || status=$?
exit "$status"
