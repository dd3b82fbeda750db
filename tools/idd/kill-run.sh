#!/usr/bin/env bash
# Reliability run: benchmate-idd is killed with SIGKILL at random moments while idapply's load
# mode asks it for P2P IDs (TUYA) and MAC addresses, and restarted each time. Every round asks
# again for the cameras of the earlier rounds. At the end each pool plus its history must hold
# exactly what was imported: no identity lost, none recorded twice, no camera with two.
#
#   tools/idd/kill-run.sh [build folder] [kills] [pool size]      (defaults: build 20 5000)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build}"
KILLS="${2:-20}"
POOL="${3:-5000}"
IDD="$BUILD/tools/idd/benchmate-idd"
IDAPPLY="$BUILD/tools/idapply/idapply"
DOCS="$(mktemp -d)"
DB="$DOCS/crv/db"
P2P_PORT=$((20000 + RANDOM % 20000))
MAC_PORT=$((P2P_PORT + 1))
AVAIL=$'\xe5\x8f\xaf\xe7\x94\xa8' # the pool table's name as the file holds it
trap 'rm -rf "$DOCS"' EXIT

IDD_PID=""
start_idd() {
  "$IDD" --documents "$DOCS" --p2p-port "$P2P_PORT" --mac-port "$MAC_PORT" >>"$DOCS/idd.out" 2>&1 &
  IDD_PID=$!
  for _ in $(seq 1 200); do
    if [ "$(grep -c 'MAC address service listening' "$DOCS/idd.out" || true)" -ge "$1" ]; then return 0; fi
    if ! kill -0 "$IDD_PID" 2>/dev/null; then echo "benchmate-idd ended early"; cat "$DOCS/idd.out"; exit 1; fi
    sleep 0.05
  done
  echo "benchmate-idd did not start"; exit 1
}

# The first start creates the pool files; then the pools are filled as an import would.
starts=1
start_idd $starts
kill -TERM "$IDD_PID"; wait "$IDD_PID" || true
sqlite3 "$DB/tuya_avail.db" "INSERT INTO \"$AVAIL\" (P2PID, P2PDATA, ImportTime) WITH RECURSIVE c(i) AS
  (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < $POOL)
  SELECT printf('TUYA%08d', i), lower(hex(printf('TUYA%08d', i))), '2026-01-01 00:00:00' FROM c;"
sqlite3 "$DB/macaddr_avail.db" "INSERT INTO \"$AVAIL\" (P2PID, P2PDATA, ImportTime) WITH RECURSIVE c(i) AS
  (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < $POOL)
  SELECT printf('MAC=00:1A:%02X:%02X:%02X,0', i / 65536, (i / 256) % 256, i % 256),
         lower(hex(printf('MAC=00:1A:%02X:%02X:%02X,0', i / 65536, (i / 256) % 256, i % 256))),
         '2026-01-01 00:00:00' FROM c;"

count() { sqlite3 "$1" "$2"; }
check() { # name pool history prefix
  local pool="$DB/$2" history="$DB/$3"
  local inpool inhistory union both twice cameras strangers
  inpool=$(count "$pool" "SELECT COUNT(*) FROM \"$AVAIL\";")
  inhistory=$(count "$history" "SELECT COUNT(*) FROM history;")
  union=$(count "$pool" "ATTACH '$history' AS h; SELECT COUNT(*) FROM (SELECT P2PID FROM \"$AVAIL\" UNION SELECT P2PID FROM h.history);")
  both=$(count "$pool" "ATTACH '$history' AS h; SELECT COUNT(*) FROM \"$AVAIL\" WHERE P2PID IN (SELECT P2PID FROM h.history);")
  twice=$(count "$history" "SELECT COUNT(*) FROM (SELECT P2PID FROM history GROUP BY P2PID HAVING COUNT(*) > 1);")
  cameras=$(count "$history" "SELECT COUNT(*) FROM (SELECT SerialNo FROM history GROUP BY SerialNo HAVING COUNT(*) > 1);")
  strangers=$(count "$history" "SELECT COUNT(*) FROM history WHERE P2PID NOT LIKE '$4%';")
  echo "$1: imported $POOL, pool $inpool, history $inhistory, pool+history $((inpool + inhistory)), distinct $union," \
       "in both $both, recorded twice $twice, cameras with two $cameras, not imported $strangers"
  [ "$union" -eq "$POOL" ] && [ "$twice" -eq 0 ] && [ "$cameras" -eq 0 ] && [ "$strangers" -eq 0 ] || return 1
  if [ "${5:-}" = final ]; then [ "$((inpool + inhistory))" -eq "$POOL" ] || return 1; fi
}

status=0
for round in $(seq 1 "$KILLS"); do
  starts=$((starts + 1))
  start_idd $starts
  cameras=$((100 + 60 * round))
  "$IDAPPLY" --load "$cameras" --concurrency 32 --reask 20 --timeout 500 --prefix KILL- \
    --port "$P2P_PORT" --type TUYA >"$DOCS/load-p2p.out" 2>&1 &
  P2P_LOAD=$!
  "$IDAPPLY" --load "$cameras" --concurrency 32 --reask 20 --timeout 500 --prefix KILL- \
    --port "$MAC_PORT" --type MACADDR >"$DOCS/load-mac.out" 2>&1 &
  MAC_LOAD=$!
  delay="$((RANDOM % 3)).$((RANDOM % 9 + 1))"
  sleep "$delay"
  kill -KILL "$IDD_PID"; wait "$IDD_PID" 2>/dev/null || true
  kill -TERM "$P2P_LOAD" "$MAC_LOAD" 2>/dev/null || true
  wait "$P2P_LOAD" "$MAC_LOAD" 2>/dev/null || true
  if grep -q "went to\|instead of" "$DOCS"/load-*.out; then
    echo "round $round: idapply saw a duplicate or a changed answer"; cat "$DOCS"/load-*.out; status=1
  fi
  echo "kill $round after ${delay}s:"
  check "  TUYA" tuya_avail.db tuya_history.db TUYA || status=1
  check "  MAC " macaddr_avail.db macaddr_history.db MAC= || status=1
done

# A clean start finishes hand-outs cut between their commits; then every camera asks once more
# and must get what it had.
starts=$((starts + 1))
start_idd $starts
echo "final load, every camera of every round asking again:"
"$IDAPPLY" --load $((100 + 60 * KILLS)) --concurrency 32 --reask 0 --prefix KILL- --port "$P2P_PORT" --type TUYA | grep -E "new hand-outs|duplicate|changed|checks" || status=1
"$IDAPPLY" --load $((100 + 60 * KILLS)) --concurrency 32 --reask 0 --prefix KILL- --port "$MAC_PORT" --type MACADDR | grep -E "new hand-outs|duplicate|changed|checks" || status=1
kill -TERM "$IDD_PID"; wait "$IDD_PID" || true
echo "after $KILLS kills and a clean restart:"
check "TUYA" tuya_avail.db tuya_history.db TUYA final || status=1
check "MAC " macaddr_avail.db macaddr_history.db MAC= final || status=1
[ "$status" -eq 0 ] && echo "RELIABILITY RUN PASSED" || echo "RELIABILITY RUN FAILED"
exit "$status"
