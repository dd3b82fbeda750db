#!/usr/bin/env bash
# Fails when PROGRAM binds a camera library function strongly that is not in LIST: with a
# maker's library that lacks it the dynamic linker would refuse the program (or end it at the
# first call). Prints the program's strong and weak TQ_ bindings.
set -euo pipefail
program=$1
list=$2
required=$(grep -vE '^(#|$)' "$list" | sort -u)
strong=$(nm -D --undefined-only "$program" | awk '$1 == "U" && $2 ~ /^TQ_/ { print $2 }' | sort -u)
weak=$(nm -D --undefined-only "$program" | awk '$1 == "w" && $2 ~ /^TQ_/ { print $2 }' | sort -u)
extra=$(comm -23 <(echo "$strong") <(echo "$required"))
if [ -n "$extra" ]; then
  echo "$(basename "$program") binds strongly beyond $(basename "$list"):" >&2
  echo "$extra" >&2
  exit 1
fi
if [ -z "$strong" ]; then
  echo "$(basename "$program") binds no camera library function: not the station?" >&2
  exit 1
fi
echo "$(basename "$program"): $(wc -l <<<"$strong") required functions bound; weakly bound: $(echo $weak)"
