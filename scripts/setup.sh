#!/usr/bin/env bash
# Installs, only when missing, every Debian package that building, testing, benchmarking and
# fuzzing tolvan-web use. Safe to run again; quiet when there is nothing to do.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config libcurl4-openssl-dev nlohmann-json3-dev
  # tests
  libgtest-dev libgmock-dev python3 python3-jsonschema openssl ca-certificates
  groff-base man-db bash-completion zsh make
  # benchmarks, fuzzing, leak checks
  curl jq time hyperfine valgrind clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != "installed" ]; then
    missing+=("$p")
  fi
done
# The real Joplin data API used by the tests runs on Node.js with npm.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq >&2
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
