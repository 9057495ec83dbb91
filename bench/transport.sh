#!/usr/bin/env bash
# Fetches a 1 KiB and a 16 MiB body from a local HTTP server through HttpTransport (fetch_driver)
# and through `curl -s -o /dev/null`, and prints wall time and peak memory side by side.
#
#   bench/transport.sh [BUILD_DIR]     (default: build; fetch_driver is built there if missing)
#
# Targets: wall time within 1.2x of curl for both sizes; peak memory for the 16 MiB body at most
# twice the body plus 16 MiB.
set -euo pipefail

. "$(dirname "$0")/common.sh"
build=${1:-$root/build}
runs=${RUNS:-20}
driver=$build/bench/fetch_driver
cmake --build "$build" --target fetch_driver >/dev/null
require_tools curl hyperfine python3 /usr/bin/time

# ASCII bodies (the transport checks UTF-8, so the bench feeds it what it must accept).
mkdir -p "$work/www"
head -c 768 /dev/urandom | base64 -w 0 | head -c 1024 >"$work/www/1k"
head -c $((12 * 1024 * 1024)) /dev/urandom | base64 -w 0 | head -c $((16 * 1024 * 1024)) >"$work/www/16m"

# A threaded HTTP/1.1 file server on 127.0.0.1 that announces its port on stdout.
cat >"$work/serve.py" <<'PY'
import functools, http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(
    ("127.0.0.1", 0), functools.partial(Handler, directory=sys.argv[1]))
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/serve.py" "$work/www" >"$work/port" &
server=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.05
done
port=$(cat "$work/port")
base="http://127.0.0.1:$port"
for size in 1k 16m; do
  "$driver" "$base/$size"
  curl -sf -o /dev/null "$base/$size"
done

results=$work/results
: >"$results"
for size in 1k 16m; do
  url="$base/$size"
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/$size.json" \
    -n transport "$driver $url" -n curl "curl -s -o /dev/null $url" >/dev/null
  echo "$size $(peak "$driver" "$url") $(peak curl -s -o /dev/null "$url")" >>"$results"
done

python3 - "$work" "$results" <<'PY'
import json, sys
work, results = sys.argv[1], sys.argv[2]
body = {"1k": 1024, "16m": 16 * 1024 * 1024}
peaks = {}
for line in open(results):
    size, t_kib, c_kib = line.split()
    peaks[size] = (int(t_kib), int(c_kib))
print(f"{'body':>6} {'transport ms':>13} {'curl ms':>9} {'ratio':>6}   "
      f"{'transport MiB':>13} {'curl MiB':>9} {'ratio':>6}")
verdicts = []
for size in ("1k", "16m"):
    runs = {r["command"]: r for r in json.load(open(f"{work}/{size}.json"))["results"]}
    t_ms = runs["transport"]["median"] * 1000
    c_ms = runs["curl"]["median"] * 1000
    t_kib, c_kib = peaks[size]
    print(f"{size:>6} {t_ms:13.1f} {c_ms:9.1f} {t_ms / c_ms:6.2f}   "
          f"{t_kib / 1024:13.1f} {c_kib / 1024:9.1f} {t_kib / c_kib:6.2f}")
    verdicts.append(f"{size} wall {t_ms / c_ms:.2f}x curl (target <= 1.20): "
                    + ("met" if t_ms <= 1.2 * c_ms else "MISSED"))
limit_kib = (2 * body["16m"] + 16 * 1024 * 1024) // 1024
t16 = peaks["16m"][0]
verdicts.append(f"16m peak {t16 / 1024:.1f} MiB (target <= {limit_kib / 1024:.0f} MiB): "
                + ("met" if t16 <= limit_kib else "MISSED"))
print("\nwall: median of the runs; memory: largest peak RSS of five runs")
print("\n".join(verdicts))
PY
