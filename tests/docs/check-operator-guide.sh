#!/usr/bin/env bash
# docs/operator.md against the code: every status line the guide quotes is one the station can
# show (the text before its first placeholder is in the sources), and every fixed line the
# station writes into a window is explained in the guide. So the guide cannot drift.
set -euo pipefail
root=$1
guide=$root/docs/operator.md
export LC_ALL=C.UTF-8
mapfile -t sources < <(find "$root/station" "$root/cloud" "$root/idservice" "$root/storage" "$root/app" \
  \( -name '*.cpp' -o -name '*.h' \))
missing=0

# The guide's status table: the quoted text of each row, up to a placeholder.
while IFS= read -r quoted; do
  fixed=$(printf '%s' "$quoted" | sed -E 's/(…|\(|（|\[|第N行|原因|序列号).*//; s/[[:space:]]+$//')
  [ -n "$fixed" ] || continue
  if ! grep -qF -- "$fixed" "${sources[@]}"; then
    echo "operator.md quotes \"$quoted\", but no source has \"$fixed\"" >&2
    missing=1
  fi
done < <(grep -oP '^\| (?:弹窗 )?`\K[^`]+' "$guide")

# The lines the station writes with a fixed text: each is in the guide.
while IFS= read -r line; do
  text=$(printf '%s' "$line" | sed -E 's/[[:space:]]+$//')
  [ -n "$text" ] || continue
  if ! grep -qF -- "$text" "$guide"; then
    echo "the station shows \"$text\", but operator.md does not explain it" >&2
    missing=1
  fi
done < <(cat "$root"/station/*.cpp | grep -oP '(?:AppendStatus\(\w+(?:\.\w+|->\w+)?|Unusable\([^"]*), "\K[^"]*' |
  grep -P '[\x{4e00}-\x{9fff}]' | sort -u)

if [ "$missing" -ne 0 ]; then
  exit 1
fi
echo "operator.md and the station's status lines agree"
