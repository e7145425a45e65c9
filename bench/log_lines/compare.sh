#!/usr/bin/env bash
# compare.sh [old commit] [lines] [rounds]: CPU per log line, old against new.
# Builds bench/log_lines/log_lines.cpp twice with the same compiler flags:
# once with the log sources of the working tree, once with those of the old
# commit (default 34e21e6, taken with git show), then runs the two binaries
# in turn, round after round, on the same machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
old=${1:-34e21e6}
lines=${2:-200000}
rounds=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/old" "$work/new"
for f in $(git -C "$root" ls-tree --name-only "$old" src/common/utils/log/); do
  git -C "$root" show "$old:$f" > "$work/old/$(basename "$f")"
done
cp "$root"/src/common/utils/log/*.cpp "$root"/src/common/utils/log/*.h "$work/new/"
flags=(-std=c++17 -O2 -g -DNDEBUG -pthread)
for v in old new; do
  ${CXX:-g++} "${flags[@]}" -I"$work/$v" "$root/bench/log_lines/log_lines.cpp" "$work/$v"/*.cpp \
    -o "$work/bench_$v"
done
for ((r = 1; r <= rounds; r++)); do
  "$work/bench_old" "$lines" "old $old"
  "$work/bench_new" "$lines" "new"
done
