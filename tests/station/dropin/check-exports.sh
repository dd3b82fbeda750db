#!/usr/bin/env bash
# Fails unless the stand-in library LIB exports exactly the functions of LIST (sdk/
# required-functions.txt) that begin with PREFIX: nothing of ours beyond what every maker's
# library has, and nothing missing.
#   check-exports.sh LIB LIST PREFIX
set -euo pipefail
lib=$1
list=$2
prefix=$3
wanted=$(grep -E "^${prefix}" "$list" | sort -u)
# the linker's own section markers are in every library and carry no interface
exported=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | grep -vxE '__bss_start|_edata|_end|_init|_fini' |
  sort -u)
if [ -z "$wanted" ]; then
  echo "no function of $(basename "$list") begins with $prefix" >&2
  exit 2
fi
extra=$(comm -13 <(echo "$wanted") <(echo "$exported"))
missing=$(comm -23 <(echo "$wanted") <(echo "$exported"))
if [ -n "$extra" ] || [ -n "$missing" ]; then
  [ -z "$extra" ] || { echo "$(basename "$lib") exports beyond $(basename "$list"):"; echo "$extra"; } >&2
  [ -z "$missing" ] || { echo "$(basename "$lib") lacks:"; echo "$missing"; } >&2
  exit 1
fi
echo "$(basename "$lib"): exactly the $(wc -l <<<"$wanted") ${prefix} functions of $(basename "$list")"
