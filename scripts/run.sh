#!/usr/bin/env bash
# Sets up the machine, builds corvanel and runs it. Without arguments it shows the banner and
# the help; with arguments it runs that command (e.g. scripts/run.sh version).
# It runs in a development home under .demo-home/ so trying it leaves /etc/corvanel alone.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build corvanel >/dev/null

export corvanel_app_env=localRemote
export CORVANEL_DEV_HOME="$PWD/.demo-home"
mkdir -p "$CORVANEL_DEV_HOME"

if [ "$#" -eq 0 ]; then
  ./build/corvanel
  ./build/corvanel help
else
  exec ./build/corvanel "$@"
fi
