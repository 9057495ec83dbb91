#!/usr/bin/env bash
# Leak and leftover checks for every verb, against fake Brave, page and Joplin servers on
# 127.0.0.1:
#   1. each verb (and an error path) under valgrind memcheck: no errors, no definite leaks;
#   2. the vault command sees only standard descriptors: nothing of the program leaks into it;
#   3. 500 sequential runs of search and of clip: no child process or zombie left behind, no
#      process of the binary still running, and the script's own descriptor count unchanged.
# Prints one line per check and a summary; exits 1 when anything is dirty.
#   bench/leaks.sh [BUILD_DIR]     (default: configures and builds build-leaks/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-leaks}"
runs="${LEAKS_RUNS:-500}"
if [ -z "${1:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target tolvan-web tolvan-web-testbase >/dev/null
fi
bin="$build/modules/web/tolvan-web"
testbin="$build/modules/web/tests/tolvan-web-testbase"
for b in "$bin" "$testbin"; do
  [ -x "$b" ] || { echo "missing $b (build tolvan-web and tolvan-web-testbase)" >&2; exit 2; }
done
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# One fake server for all three peers: Brave under /res/v1, the page at /page, Joplin elsewhere.
cat >"$work/server.py" <<'PY'
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def send(self, status, body, ctype="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        p = self.path
        if p.startswith("/res/v1/web/search"):
            self.send(200, json.dumps({"web": {"results": [
                {"title": "<b>One</b> &amp; two", "url": "http://127.0.0.1:%d/page" % port,
                 "description": "first  hit", "age": "1 day"},
                {"title": "Two", "url": "https://b.example/", "description": ""}]}}))
        elif p.startswith("/res/v1/llm/context"):
            self.send(200, json.dumps({"results": [{"url": "https://a.example/", "title": "A",
                "chunks": ["x", 1, "y"]}, {"link": "https://b.example/", "text": "t"}]}))
        elif p.startswith("/page"):
            self.send(200, "<html><head><title>Leak &amp; page</title></head>"
                      "<body><img src=\"file:///etc/passwd\">" + "x" * 20000 + "</body></html>",
                      "text/html")
        elif p.startswith("/folders"):
            self.send(200, json.dumps({"items": [{"id": "f1", "title": "Other"}], "has_more": False}))
        else:
            self.send(404, "no such path")
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(n)
        if self.path.startswith("/res/v1/chat/completions"):
            self.send(200, json.dumps({"choices": [{"message": {"content": " An answer. "}}],
                                       "citations": ["https://a.example/", {"url": "https://b.example/"}]}))
        elif self.path.startswith("/notes") or self.path.startswith("/folders"):
            self.send(200, json.dumps({"id": "0123456789abcdef0123456789abcdef"}))
        else:
            self.send(404, "no such path")
srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
port = srv.server_address[1]
print(port, flush=True)
srv.serve_forever()
PY
python3 "$work/server.py" >"$work/port" &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port="$(cat "$work/port")"
[ -n "$port" ] || { echo "fake server did not start" >&2; exit 2; }
base="http://127.0.0.1:$port"

key="leaksKey_0123456789abcdefghijKLMN"
token="leaksToken0123456789abcdef0123456789"
mkdir -p "$work/home"
envs=(env -i "PATH=$PATH" "HOME=$work/home" "BRAVE_SEARCH_API_KEY=$key" "JOPLIN_TOKEN=$token"
      "JOPLIN_BASE_URL=$base" "TOLVAN_WEB_TEST_BRAVE_BASE=$base/res/v1")
dirty=0
report() {  # name, clean?, detail
  if [ "$2" = 1 ]; then echo "clean  $1"; else echo "DIRTY  $1: $3"; dirty=1; fi
}

# ---- 1. valgrind, one run per verb --------------------------------------------------------------
vg=(valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite
    --error-exitcode=99 --quiet)
check_vg() {  # name, expected status, command...
  local name="$1" want="$2"; shift 2
  local status=0
  "${envs[@]}" "${vg[@]}" --log-file="$work/vg.log" "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
  if [ "$status" = "$want" ] && [ ! -s "$work/vg.log" ]; then
    report "valgrind $name" 1
  else
    report "valgrind $name" 0 "status $status (want $want); $(head -c 600 "$work/vg.log" | tr '\n' ' ')"
  fi
  if grep -qF -e "$key" -e "$token" "$work/out" "$work/err"; then
    report "secrets in output of $name" 0 "key or token printed"
  fi
}
check_vg "search" 0 "$testbin" "leak query" -n 3
check_vg "search --json --clip" 0 "$testbin" "leak query" --json --clip
check_vg "context" 0 "$testbin" context "leak query"
check_vg "ask --json" 0 "$testbin" ask "leak question" --json
check_vg "clip" 0 "$bin" clip "$base/page"
check_vg "clip into a new notebook" 0 "$bin" clip "$base/page" "Leak Book" --json
check_vg "clip of a page that answers 404" 1 "$bin" clip "$base/missing"
check_vg "clip of a refused page" 1 "$bin" clip "http://127.0.0.1:1/page" --timeout 2
check_vg "help" 0 "$bin" --help

# ---- 2. the vault command inherits nothing but standard descriptors --------------------------
cat >"$work/home/vault-fds.sh" <<'SH'
#!/bin/sh
ls /proc/$$/fd | sort -n | tr '\n' ' ' >>"$VAULT_FD_LOG"
echo "$VAULT_SECRET"
SH
chmod +x "$work/home/vault-fds.sh"
mkdir -p "$work/home/.local/bin"
cp "$work/home/vault-fds.sh" "$work/home/.local/bin/secrets"
vault_env=(env -i "PATH=$PATH" "HOME=$work/home" "VAULT_FD_LOG=$work/fds" "VAULT_SECRET=$key"
           "JOPLIN_BASE_URL=$base" "TOLVAN_WEB_TEST_BRAVE_BASE=$base/res/v1")
# Both runs start from a process with nothing but 0, 1 and 2 open: first the vault alone, then
# the program, which runs the vault for the key. Anything more the vault sees came from the program.
run_closed() {
  python3 - "$@" <<'PY'
import subprocess, sys
env = dict(kv.split("=", 1) for kv in sys.argv[2:] if "=" in kv)
args = [a for a in sys.argv[2:] if "=" not in a]
subprocess.run([sys.argv[1]] + args, env=env, close_fds=True, stdin=subprocess.DEVNULL,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
PY
}
run_closed "$work/home/.local/bin/secrets" "${vault_env[@]:2}" get X
baseline="$(cat "$work/fds")"; : >"$work/fds"
run_closed "$testbin" "${vault_env[@]:2}" "vault query"
seen="$(cat "$work/fds")"
if [ -n "$seen" ] && [ "$seen" = "$baseline" ]; then
  report "vault sees only its own descriptors ($seen)" 1
else
  report "vault descriptors" 0 "run by the program: '$seen', run alone: '$baseline'"
fi
rm -f "$work/home/.local/bin/secrets"

# ---- 3. 500 sequential runs each of search and clip ------------------------------------------
fd_count() { ls /proc/$$/fd | wc -l; }
leftovers() {  # children of this script other than the server, and any process of the binaries
  local found=""
  for stat in /proc/[0-9]*/stat; do
    local pid="${stat#/proc/}"; pid="${pid%/stat}"
    [ "$pid" = "$server_pid" ] && continue
    local fields; fields="$(sed 's/^.*) //' "$stat" 2>/dev/null)" || continue
    local state ppid; read -r state ppid _ <<<"$fields"
    local exe; exe="$(readlink "/proc/$pid/exe" 2>/dev/null || true)"
    if [ "$exe" = "$bin" ] || [ "$exe" = "$testbin" ]; then found+=" $pid(binary,$state)"; fi
    if [ "$ppid" = "$$" ] && [ "$pid" != "$BASHPID" ]; then
      [ "$state" = "Z" ] && found+=" $pid(zombie)"
    fi
  done
  echo "$found"
}
soak() {  # name, command...
  local name="$1"; shift
  local before after failures=0 started ended
  before="$(fd_count)"
  started="$(date +%s.%N)"
  for _ in $(seq 1 "$runs"); do
    "${envs[@]}" "$@" >/dev/null 2>&1 </dev/null || failures=$((failures + 1))
  done
  ended="$(date +%s.%N)"
  after="$(fd_count)"
  local left; left="$(leftovers)"
  local ms; ms="$(awk -v a="$started" -v b="$ended" -v n="$runs" 'BEGIN { printf "%.1f", (b - a) * 1000 / n }')"
  if [ "$failures" = 0 ] && [ "$before" = "$after" ] && [ -z "$left" ]; then
    report "$runs x $name: no leftovers, descriptors $before -> $after, $ms ms a run" 1
  else
    report "$runs x $name" 0 "failures $failures, descriptors $before -> $after, leftovers:$left"
  fi
}
soak "search" "$testbin" "soak query"
soak "clip" "$bin" clip "$base/page"

if [ "$dirty" = 0 ]; then echo "summary: clean"; else echo "summary: DIRTY"; fi
exit "$dirty"
