#!/usr/bin/env bash
# Builds the request parser's libFuzzer target with clang and runs it.
#   tools/fuzz/run.sh [seconds]        (default 30; 0 only builds)
set -euo pipefail
cd "$(dirname "$0")/../.."
SECONDS_TO_RUN="${1:-30}"
OUT=build/fuzz
mkdir -p "$OUT" "$OUT/corpus"
clang++ -std=c++20 -O1 -g -DTIXML_USE_STL -I. \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  tools/fuzz/fuzz_idapply_request.cpp idservice/IdApplyProtocol.cpp \
  -ltinyxml -o "$OUT/fuzz_idapply_request"
if [ "$SECONDS_TO_RUN" -gt 0 ]; then
  # New inputs go to the build folder; the checked-in seeds stay as they are.
  "$OUT/fuzz_idapply_request" -max_total_time="$SECONDS_TO_RUN" -max_len=5119 -print_final_stats=1 \
    -artifact_prefix="$OUT/" "$OUT/corpus" tools/fuzz/corpus
fi
