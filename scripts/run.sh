#!/usr/bin/env bash
# Sets up what is missing, builds tolvan-web, and runs it with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$root/build" --target tolvan-web; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 2
fi
rm -f "$log"
trap - EXIT
exec "$root/build/modules/web/tolvan-web" "$@"
