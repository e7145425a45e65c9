#!/usr/bin/env bash
# The API reference: doxygen over the installed public headers into
# build/docs/api/html (index.html). Exits non-zero when doxygen warns, e.g.
# about an undocumented public function, option or record field.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
command -v doxygen >/dev/null || bash "$root/scripts/deps.sh"
out="$root/build/docs"
# Configuring lists the installed headers (norva_public_headers.txt).
cmake -S "$root" -B "$out" -DNORVA_TESTS=OFF -DNORVA_BENCH=OFF >/dev/null
rm -rf "$out/api"
mkdir -p "$out/api"
{
  cat "$root/docs/Doxyfile"
  echo "INPUT = $(tr '\n' ' ' <"$out/norva_public_headers.txt")"
  echo "OUTPUT_DIRECTORY = $out/api"
  echo "WARN_LOGFILE = $out/api/warnings.txt"
} >"$out/api/Doxyfile"
doxygen "$out/api/Doxyfile"
if [ -s "$out/api/warnings.txt" ]; then
  cat "$out/api/warnings.txt"
  echo "docs.sh: $(wc -l <"$out/api/warnings.txt") doxygen warning lines" >&2
  exit 1
fi
echo "API reference: $out/api/html/index.html"
