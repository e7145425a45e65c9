#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (default 30) from its seed corpus under fuzz/<name>/corpus, if any.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${FUZZ_SECONDS:-30}
dir="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DNORVA_SANITIZE=fuzzer \
  -DNORVA_FUZZ=ON -DNORVA_TESTS=OFF -DNORVA_BENCH=OFF -DNORVA_WERROR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)"
status=0
for bin in $(find "$dir/fuzz" -maxdepth 2 -type f -name 'fuzz_*' -perm -u+x | sort); do
  name=$(basename "$bin"); name=${name#fuzz_}
  work=$(mktemp -d)
  seeds=()
  [ -d "$root/fuzz/$name/corpus" ] && seeds=("$root/fuzz/$name/corpus")
  echo "--- fuzz_$name for ${secs}s"
  if "$bin" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    grep -E 'stat::number_of_executed_units|Done' "$work/log" | tail -2
  else
    tail -40 "$work/log"; status=1
  fi
  rm -rf "$work"
done
exit $status
