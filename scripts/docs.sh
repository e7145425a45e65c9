#!/usr/bin/env bash
# The API reference: doxygen over the installed public headers into
# build/docs/api/html (index.html), with docs/mainpage.md as the main page.
# Exits non-zero when doxygen warns, e.g. about an undocumented public
# function, option or record field, or a function whose parameters or
# result are not described.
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
  echo "INPUT = $root/docs/mainpage.md $root/docs/porting.md $root/docs/examples.dox $(tr '\n' ' ' <"$out/norva_public_headers.txt")"
  echo "USE_MDFILE_AS_MAINPAGE = $root/docs/mainpage.md"
  echo "EXAMPLE_PATH = $root/examples"
  echo "OUTPUT_DIRECTORY = $out/api"
  echo "WARN_LOGFILE = $out/api/warnings.txt"
} >"$out/api/Doxyfile"
doxygen "$out/api/Doxyfile"
# Doxygen leaves out, without a warning, the functions of a header that has
# no @file block.
while read -r header; do
  [ -n "$header" ] && ! grep -q '[@\\]file' "$header" &&
    echo "$header:1: warning: installed header without @file" >>"$out/api/warnings.txt"
done <"$out/norva_public_headers.txt"
if [ -s "$out/api/warnings.txt" ]; then
  cat "$out/api/warnings.txt"
  echo "docs.sh: $(wc -l <"$out/api/warnings.txt") doxygen warning lines" >&2
  exit 1
fi
echo "API reference: $out/api/html/index.html"
