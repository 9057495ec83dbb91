# Sourced by the benchmark scripts: the tool check, and a work folder plus the background server
# it holds, both cleaned up when the script exits. Sets `root` and `work`; a script stores its
# server's pid in `server`.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# require_tools TOOL...: exits with a hint when one of them is missing.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "$(basename "$0"): $tool is missing (scripts/setup.sh)" >&2; exit 1; }
  done
}

# release_binary TARGET PATH: builds TARGET into build-bench/ and prints build-bench/PATH.
release_binary() {
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build-bench" --target "$1" >/dev/null
  echo "$root/build-bench/$2"
}

# peak COMMAND...: the largest peak resident set of five runs of COMMAND, in KiB.
peak() {
  local max=0 kib
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f %M -o "$work/mem" "$@" >/dev/null 2>&1
    kib=$(tail -n 1 "$work/mem")
    [ "$kib" -gt "$max" ] && max=$kib
  done
  echo "$max"
}

work=$(mktemp -d)
server=
bench_cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap bench_cleanup EXIT
