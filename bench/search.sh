#!/usr/bin/env bash
# Web search against a local fake Brave API (bench/fake_brave.py, 20 results): tolvan-web beside
# `curl -s` of the same request and beside `curl -s | jq -r` printing the same lines. Prints wall
# times (hyperfine) and peak memory (/usr/bin/time -f %M).
#
# Usage: bench/search.sh [TESTBASE_BINARY]
# Without an argument it builds the test-only binary (whose Brave base comes from
# TOLVAN_WEB_TEST_BRAVE_BASE) in Release mode into build-bench/.
set -euo pipefail

. "$(dirname "$0")/common.sh"
require_tools python3 curl jq hyperfine /usr/bin/time
bin=${1:-$(release_binary tolvan-web-testbase modules/web/tests/tolvan-web-testbase)}

python3 "$root/bench/fake_brave.py" 20 >"$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

key=BSA-bench-key-0000
base=http://127.0.0.1:$port/res/v1
url="$base/web/search?q=rust%20borrow%20checker&count=20"
export HOME=$work BRAVE_SEARCH_API_KEY=$key TOLVAN_WEB_TEST_BRAVE_BASE=$base

# The same text lines as tolvan-web: tags dropped, seven entities decoded, whitespace folded,
# no third field for an empty description.
cat >"$work/lines.jq" <<'JQ'
def clean: gsub("<[^>]*>"; "") | gsub("&amp;"; "&") | gsub("&lt;"; "<") | gsub("&gt;"; ">")
  | gsub("&quot;"; "\"") | gsub("&#39;"; "'") | gsub("&apos;"; "'") | gsub("&nbsp;"; " ")
  | gsub("\\s+"; " ") | gsub("^ | $"; "");
.web.results[] | select(.url | type == "string")
  | ((.title // "") | clean) as $t | ((.description // "") | clean) as $d
  | if $d == "" then "\($t)\t\(.url)" else "\($t)\t\(.url)\t\($d)" end
JQ

tolvan="'$bin' 'rust borrow checker' -n 20"
curl_only="curl -s -H 'Accept: application/json' -H 'X-Subscription-Token: $key' '$url'"
curl_jq="$curl_only | jq -r -f '$work/lines.jq'"

eval "$tolvan" >"$work/tolvan.out"
eval "$curl_jq" >"$work/jq.out"
eval "$curl_only" >"$work/reply.json"
echo "reply: $(wc -c <"$work/reply.json") bytes, $(wc -l <"$work/tolvan.out") lines from tolvan-web"
if cmp -s "$work/tolvan.out" "$work/jq.out"; then
  echo "tolvan-web and curl | jq print the same lines"
else
  echo "tolvan-web and curl | jq differ:" >&2
  diff "$work/tolvan.out" "$work/jq.out" >&2 || true
  exit 1
fi
echo

hyperfine --warmup 10 --min-runs 100 --style basic --export-json "$work/times.json" \
  -n tolvan-web "$tolvan" -n "curl -s" "$curl_only" -n "curl -s | jq -r" "$curl_jq"

echo
echo "each as a multiple of tolvan-web (mean wall time; user+system CPU, which a loaded machine disturbs less):"
jq -r '(.results[0]) as $t | .results[] |
  "  \(.command): wall \(.mean * 1000 * 100 | round / 100) ms (\(.mean / $t.mean * 1000 | round / 1000)x)," +
  " cpu \((.user + .system) * 1000 * 100 | round / 100) ms (\((.user + .system) / ($t.user + $t.system) * 1000 | round / 1000)x)"' \
  "$work/times.json"
echo "  targets: tolvan-web within 1.1x of curl -s alone, and faster than curl -s | jq -r"
echo "  load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "peak memory (max RSS of 5 runs):"
t=$(peak "$bin" "rust borrow checker" -n 20)
c=$(peak curl -s -H "Accept: application/json" -H "X-Subscription-Token: $key" "$url")
j=$(peak jq -r -f "$work/lines.jq" "$work/reply.json")
printf '  tolvan-web      %6d KiB (%.1f MiB; target under 16 MiB)\n' "$t" "$(awk "BEGIN { print $t / 1024 }")"
printf '  curl -s         %6d KiB\n' "$c"
printf '  jq -r (alone)   %6d KiB\n' "$j"
