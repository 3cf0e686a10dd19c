#!/usr/bin/env bash
# Runs the load harness: the agent beside haproxy, socat and a direct loopback
# connection, in one run on this machine. Writes bench/results.json and replaces the
# generated table of docs/performance.md (between its relay_load markers); the rest of
# that page is left as it is. Extra arguments go to the harness (e.g. --measure-ms 1000).
#
# It loads both cores for about three minutes: run it on an otherwise quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
CRV_BENCH_DEPS=1 bash scripts/install-deps.sh
build=${CRV_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target corvane-relay-agent relay_load

table=$(mktemp)
page=$(mktemp)
trap 'rm -f "$table" "$page"' EXIT
"$build/bench/relay_load" --agent "$build/corvane-relay-agent" --json bench/results.json --markdown "$table" "$@"

doc=docs/performance.md
if ! grep -q '<!-- relay_load:begin -->' "$doc"; then
  printf '\n<!-- relay_load:begin -->\n<!-- relay_load:end -->\n' >>"$doc"
fi
awk -v table="$table" '
  /<!-- relay_load:begin -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
  /<!-- relay_load:end -->/ { skip = 0 }
  !skip { print }
' "$doc" >"$page"
cat "$page" >"$doc"
echo "wrote bench/results.json and the table in $doc" >&2
