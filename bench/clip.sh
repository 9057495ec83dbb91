#!/usr/bin/env bash
# Clipping against a local page server and a local Joplin fake (bench/fake_joplin.py):
#  1. a 16 MiB page (mostly ASCII HTML) clipped with `tolvan-web clip`, beside `curl` fetching
#     the page plus `curl` posting an equivalent JSON note body (prepared beforehand);
#  2. a notebook lookup that walks 50 pages of 100 folders, beside one `curl` fetching the same
#     50 pages, and the number of TCP connections the clip opened to the Joplin fake.
# Prints wall times (hyperfine) and peak memory (/usr/bin/time -f %M) side by side.
# Targets: clip wall within 1.2x of the two curl calls; clip peak memory at most 3x the page
# plus 8 MiB; one connection for the whole 50-page lookup.
#
# Usage: bench/clip.sh [TOLVAN_WEB_BINARY]
# Without an argument it builds tolvan-web in Release mode into build-bench/.
set -euo pipefail

. "$(dirname "$0")/common.sh"
require_tools python3 curl jq hyperfine /usr/bin/time
bin=${1:-$(release_binary tolvan-web modules/web/tolvan-web)}

page_bytes=$((16 * 1024 * 1024))
token=bench-joplin-token-0000

# The page: an article of many paragraphs, mostly ASCII with some non-ASCII words and
# attributes, exactly 16 MiB.
python3 - "$work/page.html" "$page_bytes" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
head = ('<!doctype html><html lang="en"><head><meta charset="utf-8">'
        '<title>Benchmark article &amp; its notes</title>'
        '<style>p { margin: 0 0 1em } .note { color: #333 }</style></head><body><article>\n')
tail = '</article></body></html>\n'
para = ('<p class="note" id="p{n}">Paragraph {n}: the quick brown fox jumps over the lazy dog; '
        'see <a href="https://example.org/articles/{n}?ref=bench&amp;x=1">the source</a> '
        'and the profile: settings. Caf\u00e9 cr\u00e8me, na\u00efve r\u00e9sum\u00e9. '
        'Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor '
        'incididunt ut labore et dolore magna aliqua.</p>\n')
out = bytearray(head.encode())
n = 0
while len(out) + 1024 < size - len(tail):
    out += para.format(n=n).encode()
    n += 1
out += b'<p>' + b'x' * (size - len(out) - len(tail) - len('<p></p>\n')) + b'</p>\n'
out += tail.encode()
assert len(out) == size
open(path, 'wb').write(out)
PY

python3 "$root/bench/fake_joplin.py" "$work/page.html" 5000 "$work/connections" >"$work/ports" &
server=$!
for _ in $(seq 200); do [ -s "$work/ports" ] && break; sleep 0.05; done
read -r page_port joplin_port <"$work/ports"
page_url=http://127.0.0.1:$page_port/page
small_url=http://127.0.0.1:$page_port/small
joplin=http://127.0.0.1:$joplin_port
export HOME=$work JOPLIN_TOKEN=$token JOPLIN_BASE_URL=$joplin

# The note body tolvan-web sends: compact JSON, non-ASCII as \u escapes.
python3 - "$work/page.html" "$page_url" "$work/body.json" <<'PY'
import json, sys
page = open(sys.argv[1], encoding='utf-8').read()
body = {"title": "Benchmark article & its notes", "body_html": page, "source_url": sys.argv[2]}
open(sys.argv[3], 'w').write(json.dumps(body, ensure_ascii=True, separators=(',', ':')))
PY

echo "page: $(wc -c <"$work/page.html") bytes; note body: $(wc -c <"$work/body.json") bytes"
printf 'clip: %s\n' "$("$bin" clip "$page_url" --timeout 120)"
before=$(cat "$work/connections")
printf 'lookup clip: %s\n' "$("$bin" clip "$small_url" "folder 5000" --timeout 120)"
after=$(cat "$work/connections")
lookup_connections=$((after - before))
echo "TCP connections to the Joplin fake for the 50-page lookup and the note: $lookup_connections (target 1)"
echo

clip_cmd="'$bin' clip '$page_url' --timeout 120"
curl_get="curl -s -o '$work/fetched.html' '$page_url'"
curl_post="curl -s -o /dev/null -H 'Content-Type: application/json' -H 'Expect:' --data-binary '@$work/body.json' '$joplin/notes?token=$token'"
lookup_cmd="'$bin' clip '$small_url' 'folder 5000' --timeout 120"
curl_pages="curl -s -o '$work/folders_#1.json' '$joplin/folders?token=$token&fields=id,title&limit=100&page=[1-50]'"

hyperfine --warmup 2 --min-runs 10 --style basic --export-json "$work/times.json" \
  -n "tolvan-web clip (16 MiB)" "$clip_cmd" \
  -n "curl GET + curl POST" "$curl_get && $curl_post" \
  -n "tolvan-web clip, 50-page lookup" "$lookup_cmd" \
  -n "curl, 50 folder pages" "$curl_pages"

m_clip=$(peak "$bin" clip "$page_url" --timeout 120)
m_get=$(peak curl -s -o "$work/fetched.html" "$page_url")
m_post=$(peak curl -s -o /dev/null -H 'Content-Type: application/json' -H 'Expect:' \
  --data-binary "@$work/body.json" "$joplin/notes?token=$token")
m_lookup=$(peak "$bin" clip "$small_url" "folder 5000" --timeout 120)
m_pages=$(peak curl -s -o "$work/folders_#1.json" \
  "$joplin/folders?token=$token&fields=id,title&limit=100&page=[1-50]")

ms() { jq -r ".results[$1].mean * 1000 | . * 10 | round / 10" "$work/times.json"; }
mib() { awk "BEGIN { printf \"%.1f\", $1 / 1024 }"; }
t_clip=$(ms 0) t_curl=$(ms 1) t_lookup=$(ms 2) t_pages=$(ms 3)
limit_kib=$((3 * page_bytes / 1024 + 8 * 1024))

echo
printf '%-34s %12s %14s\n' "" "wall (mean)" "peak memory"
printf '%-34s %9s ms %10s MiB\n' "tolvan-web clip (16 MiB page)" "$t_clip" "$(mib "$m_clip")"
printf '%-34s %9s ms %10s MiB  (GET %s + POST %s)\n' "curl GET + curl POST" "$t_curl" \
  "$(mib $((m_get + m_post)))" "$(mib "$m_get")" "$(mib "$m_post")"
printf '%-34s %9s ms %10s MiB\n' "tolvan-web clip, 50-page lookup" "$t_lookup" "$(mib "$m_lookup")"
printf '%-34s %9s ms %10s MiB\n' "curl, 50 folder pages" "$t_pages" "$(mib "$m_pages")"
echo
awk -v c="$t_clip" -v k="$t_curl" 'BEGIN { printf "clip wall / curl pair: %.2fx (target at most 1.20x)\n", c / k }'
printf 'clip peak memory: %s MiB (target at most %s MiB = 3 x page + 8 MiB)\n' \
  "$(mib "$m_clip")" "$(mib "$limit_kib")"
echo "lookup connections: $lookup_connections (target 1)"
