#!/usr/bin/env bash
# Fails when a camera library exports more than its C interface (and, for the network library,
# the timings our tests set), or has no soname "lib<name>.so.1".
set -euo pipefail
lib=$1
case "$(basename "$lib")" in
  libtqnetsdk.so*) allowed='^(TQ_NETSDK_[A-Za-z0-9_]+|_Z16SetNetSdkTimingsRK13NetSdkTimings|_Z16GetNetSdkTimingsv)$' ;;
  libtqrtspclient.so*) allowed='^TQ_RTSP_CLINET_LIB_[A-Za-z0-9_]+$' ;;
  libtqplayer.so*) allowed='^TQ_PLAYER_[A-Za-z0-9_]+$' ;;
  *) echo "unknown library $lib" >&2; exit 2 ;;
esac
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
expected="$(basename "$lib" | sed 's/\.so.*//').so.1"
if [ "$soname" != "$expected" ]; then
  echo "soname '$soname', expected '$expected'" >&2
  exit 1
fi
exported=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | sort)
count=$(grep -cE "$allowed" <<<"$exported" || true)
extra=$(grep -vE "$allowed" <<<"$exported" || true)
if [ -n "$extra" ]; then
  echo "exported beyond the interface:" >&2
  echo "$extra" >&2
  exit 1
fi
if [ "$count" -lt 5 ]; then
  echo "only $count interface functions exported" >&2
  exit 1
fi
echo "$(basename "$lib"): $count functions, soname $soname"
