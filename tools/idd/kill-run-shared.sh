#!/usr/bin/env bash
# Reliability run on the shared pool: two benchmate-idd on one PostgreSQL database (a private
# server this script starts and stops) answer idapply's loads for P2P IDs (TUYA) and MAC
# addresses, and one of them, in turn, is killed with SIGKILL at a random moment and started
# again. Every round asks again for the cameras of the earlier rounds, at both daemons. After
# each kill and at the end, SQL checks each type: every imported identity in the pool or the
# history and never in both, none recorded twice, no camera with two.
#
#   tools/idd/kill-run-shared.sh [build folder] [kills] [pool size]      (defaults: build 20 5000)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build}"
KILLS="${2:-20}"
POOL="${3:-5000}"
IDD="$BUILD/tools/idd/benchmate-idd"
IDAPPLY="$BUILD/tools/idapply/idapply"
POOLTOOL="$BUILD/tools/pool/benchmate-pool"
PGBIN=/usr/lib/postgresql/15/bin
WORK="$(mktemp -d)"
PGDIR="$WORK/pg"
SERVER_PID=""

# PostgreSQL refuses to run as root: the server runs as "postgres" then.
as_server() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
cleanup() {
  [ -n "${IDD_PIDS:-}" ] && kill -KILL $IDD_PIDS 2>/dev/null || true
  [ -n "$SERVER_PID" ] && as_server "$PGBIN/pg_ctl" stop -D "$PGDIR/data" -m fast >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$PGDIR"
if [ "$(id -u)" = 0 ]; then chmod 711 "$WORK"; chown postgres "$PGDIR"; fi
as_server "$PGBIN/initdb" -D "$PGDIR/data" -U benchmate -A trust -E UTF8 --locale=C --no-sync >"$WORK/initdb.log" 2>&1 ||
  { cat "$WORK/initdb.log"; exit 1; }
PGPORT=$((30000 + RANDOM % 20000))
as_server "$PGBIN/postgres" -D "$PGDIR/data" -k "$PGDIR" -p "$PGPORT" -c listen_addresses= -c fsync=on \
  >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
PSQL=(psql -X -A -t -q -v ON_ERROR_STOP=1 -h "$PGDIR" -p "$PGPORT" -U benchmate)
for _ in $(seq 1 200); do "${PSQL[@]}" -d postgres -c "SELECT 1" >/dev/null 2>&1 && break; sleep 0.1; done
"${PSQL[@]}" -d postgres -c "CREATE DATABASE pool"
export BENCHMATE_POOL_URL="postgresql:///pool?host=$PGDIR&port=$PGPORT&user=benchmate"
"$POOLTOOL" --documents "$WORK/tool" pg-init
sql() { "${PSQL[@]}" -d pool -c "$1"; }
sql "INSERT INTO benchmate_pool (id_type, p2pid, p2pdata)
       SELECT 5, convert_to(id, 'UTF8'), convert_to(encode(convert_to(id, 'UTF8'), 'hex'), 'UTF8')
       FROM (SELECT 'TUYA' || lpad(i::text, 8, '0') AS id FROM generate_series(1, $POOL) i) s;
     INSERT INTO benchmate_pool (id_type, p2pid, p2pdata)
       SELECT 4607, convert_to(id, 'UTF8'), convert_to(encode(convert_to(id, 'UTF8'), 'hex'), 'UTF8')
       FROM (SELECT format('MAC=00:1A:%s:%s:%s,0', lpad(to_hex(i / 65536), 2, '0'), lpad(to_hex((i / 256) % 256), 2, '0'),
                           lpad(to_hex(i % 256), 2, '0')) AS id FROM generate_series(1, $POOL) i) s;"

declare -a PIDS P2P MAC
start_idd() { # index
  local out="$WORK/idd$1.out" before
  before=$(grep -c 'MAC address service listening' "$out" 2>/dev/null || true)
  BENCHMATE_POOL_STATION="S$1" "$IDD" --documents "$WORK/d$1" --p2p-port 0 --mac-port 0 >>"$out" 2>&1 &
  PIDS[$1]=$!
  for _ in $(seq 1 300); do
    if [ "$(grep -c 'MAC address service listening' "$out" || true)" -gt "${before:-0}" ]; then
      P2P[$1]=$(grep 'P2P ID service listening' "$out" | tail -1 | awk '{print $NF}')
      MAC[$1]=$(grep 'MAC address service listening' "$out" | tail -1 | awk '{print $NF}')
      IDD_PIDS="${PIDS[*]}"
      return 0
    fi
    if ! kill -0 "${PIDS[$1]}" 2>/dev/null; then echo "benchmate-idd $1 ended early"; cat "$out"; exit 1; fi
    sleep 0.05
  done
  echo "benchmate-idd $1 did not start"; exit 1
}

check() { # type name prefix [final]
  local r
  r=$(sql "SELECT (SELECT count(*) FROM benchmate_pool WHERE id_type = $1) || ' ' ||
                  (SELECT count(*) FROM benchmate_history WHERE id_type = $1) || ' ' ||
                  (SELECT count(*) FROM (SELECT p2pid FROM benchmate_pool WHERE id_type = $1
                                         UNION SELECT p2pid FROM benchmate_history WHERE id_type = $1) u) || ' ' ||
                  (SELECT count(*) FROM benchmate_pool p JOIN benchmate_history h USING (id_type, p2pid_fold)
                   WHERE p.id_type = $1) || ' ' ||
                  (SELECT count(*) FROM (SELECT 1 FROM benchmate_history WHERE id_type = $1
                                         GROUP BY p2pid_fold HAVING count(*) > 1) d) || ' ' ||
                  (SELECT count(*) FROM (SELECT 1 FROM benchmate_history WHERE id_type = $1
                                         GROUP BY serial_no HAVING count(*) > 1) d) || ' ' ||
                  (SELECT count(*) FROM benchmate_history WHERE id_type = $1
                   AND encode(p2pid, 'escape') NOT LIKE '$3%')")
  read -r inpool inhistory distinct both twice cameras strangers <<<"$r"
  echo "$2: imported $POOL, pool $inpool, history $inhistory, distinct $distinct, in both $both," \
       "recorded twice $twice, cameras with two $cameras, not imported $strangers"
  [ "$distinct" -eq "$POOL" ] && [ "$((inpool + inhistory))" -eq "$POOL" ] && [ "$both" -eq 0 ] &&
    [ "$twice" -eq 0 ] && [ "$cameras" -eq 0 ] && [ "$strangers" -eq 0 ]
}

start_idd 0
start_idd 1
status=0
for round in $(seq 1 "$KILLS"); do
  victim=$((round % 2))
  cameras=$((100 + 60 * round))
  loads=()
  for i in 0 1; do
    "$IDAPPLY" --load "$cameras" --concurrency 32 --reask 20 --timeout 500 --prefix KILL- \
      --port "${P2P[$i]}" --type TUYA >"$WORK/load-p2p$i.out" 2>&1 & loads+=($!)
    "$IDAPPLY" --load "$cameras" --concurrency 32 --reask 20 --timeout 500 --prefix KILL- \
      --port "${MAC[$i]}" --type MACADDR >"$WORK/load-mac$i.out" 2>&1 & loads+=($!)
  done
  delay="$((RANDOM % 2)).$((RANDOM % 9 + 1))"
  sleep "$delay"
  kill -KILL "${PIDS[$victim]}"; wait "${PIDS[$victim]}" 2>/dev/null || true
  wait "${loads[@]}" 2>/dev/null || true
  if grep -q "went to\|instead of" "$WORK"/load-*.out; then
    echo "round $round: idapply saw a duplicate or a changed answer"; cat "$WORK"/load-*.out; status=1
  fi
  echo "kill $round (daemon $victim after ${delay}s):"
  check 5 "  TUYA" TUYA || status=1
  check 4607 "  MAC " MAC= || status=1
  start_idd "$victim"
done

echo "final load, every camera of every round asking again at both daemons:"
for i in 0 1; do
  "$IDAPPLY" --load $((100 + 60 * KILLS)) --concurrency 32 --reask 0 --prefix KILL- --port "${P2P[$i]}" --type TUYA |
    grep -E "new hand-outs|duplicate|changed|checks" || status=1
  "$IDAPPLY" --load $((100 + 60 * KILLS)) --concurrency 32 --reask 0 --prefix KILL- --port "${MAC[$i]}" --type MACADDR |
    grep -E "new hand-outs|duplicate|changed|checks" || status=1
done
recorded=$(sql "SELECT count(*) FROM benchmate_history")
[ "$recorded" -eq $((2 * (100 + 60 * KILLS))) ] || { echo "history holds $recorded records"; status=1; }
kill -TERM "${PIDS[@]}"; wait "${PIDS[@]}" 2>/dev/null || true
IDD_PIDS=""
echo "after $KILLS kills:"
check 5 "TUYA" TUYA || status=1
check 4607 "MAC " MAC= || status=1
[ "$status" -eq 0 ] && echo "SHARED-POOL RELIABILITY RUN PASSED" || echo "SHARED-POOL RELIABILITY RUN FAILED"
exit "$status"
