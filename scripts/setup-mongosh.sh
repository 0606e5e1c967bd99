#!/usr/bin/env bash
# Installs the MongoDB shell the server tests run (npm package `mongosh`, pinned) into .tools/mongosh
# of the checkout, never system-wide; installs Debian's nodejs and npm first when they are missing.
# Idempotent: when the pinned version is there it installs nothing and prints nothing.
#
# The dependencies are resolved as the registry stood the day after the release (npm's --before),
# so every machine gets the same tree, and one that still runs on Debian 12's own Node.js 18
# (newer releases of mongosh's dependencies need Node.js 20).
set -euo pipefail
cd "$(dirname "$0")/.."

version=2.5.1
resolved_before=2025-05-08
dir=.tools/mongosh

installed=$(node -p "require('./$dir/node_modules/mongosh/package.json').version" 2>/dev/null || true)
if [ "$installed" = "$version" ] && [ -x "$dir/node_modules/.bin/mongosh" ]; then
  exit 0
fi

echo "setup-mongosh: installing mongosh $version (npm, dependencies as of $resolved_before) into $dir"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup-mongosh: nodejs and npm are missing and installing them needs root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

rm -rf "$dir"
mkdir -p "$dir"
printf '{ "private": true, "dependencies": { "mongosh": "%s" } }\n' "$version" >"$dir/package.json"
# No install scripts: they only build optional native add-ons (Kerberos, machine id, DNS) that
# the tests do not use.
npm install --prefix "$dir" --before="$resolved_before" --ignore-scripts --no-audit --no-fund \
  --loglevel=error >/dev/null
"$dir/node_modules/.bin/mongosh" --version >/dev/null
