#!/usr/bin/env bash
# Installs what building and running the agent needs (scripts/setup.sh: no test tools or test
# servers), builds corvanel and runs what an operator's first minutes look like:
# a local receiver standing in for the monitoring service (loopback only), registration against
# it, and the agent in the foreground. The receiver prints one line per accepted payload (size,
# processes, services, collection failures); the agent prints its own lines. Ctrl-C stops both.
#
# With arguments it runs that one command in the same development home instead
# (e.g. scripts/run.sh collect --pretty, scripts/run.sh version).
# Everything lives under .demo-home/, so /etc/corvanel and /var/corvanel stay untouched.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# A new build directory leaves out the tests and benchmarks, whose frameworks only
# scripts/setup-tests.sh installs; one that scripts/test.sh configured keeps them.
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ -f build/CMakeCache.txt ] || options+=(-DCORVANEL_TESTS=OFF -DCORVANEL_BENCHMARKS=OFF)
cmake -S . -B build -G Ninja "${options[@]}" >/dev/null
ninja -C build corvanel corvanel-local-receiver >/dev/null

export corvanel_app_env=localRemote
export CORVANEL_DEV_HOME="$PWD/.demo-home"
mkdir -p "$CORVANEL_DEV_HOME"

if [ "$#" -gt 0 ]; then
  exec ./build/corvanel "$@"
fi

# The receiver picks a free port and says which on its first line.
receiver_out="$CORVANEL_DEV_HOME/receiver.out"
./build/tools/corvanel-local-receiver --port 0 >"$receiver_out" 2>&1 &
receiver=$!
trap 'kill "$receiver" 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 1 50); do
  grep -q 'listening on' "$receiver_out" 2>/dev/null && break
  sleep 0.1
done
hostport=$(sed -n 's|.*listening on http://\([^/]*\)/.*|\1|p' "$receiver_out" | head -n 1)
if [ -z "$hostport" ]; then
  echo "the local receiver did not start:" >&2
  cat "$receiver_out" >&2
  exit 1
fi
export CORVANEL_DEV_CORE_HOST="$hostport"
# In this development environment registration takes its key from the environment.
export corvanel_api_key_local="${corvanel_api_key_local:-local-demo-key}"

tail -n +1 -f "$receiver_out" &
tail_pid=$!
trap 'kill "$receiver" "$tail_pid" 2>/dev/null || true' EXIT INT TERM

./build/corvanel register -k local-demo-key
echo "starting the agent in the foreground (Ctrl-C to stop); the first payload goes out at once,"
echo "then one a minute"
./build/corvanel start
