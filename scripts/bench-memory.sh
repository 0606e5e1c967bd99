#!/usr/bin/env bash
# Resident memory of the foreground agent (`corvanel start`, no integration configured), read
# after its first post, for each binary named on the command line (default: build/corvanel).
# Each run gets a fresh temporary development home and the local receiver of the given build.
#   bash scripts/bench-memory.sh [--runs N] [binary ...]
# /etc/corvanel is never touched.
set -euo pipefail

runs=5
if [ "${1:-}" = "--runs" ]; then runs=$2; shift 2; fi
binaries=("$@")
[ "${#binaries[@]}" -gt 0 ] || binaries=(build/corvanel)
receiver_bin=${RECEIVER:-build/tools/corvanel-local-receiver}

home="" receiver="" agent=""
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null || true
  [ -n "$receiver" ] && kill "$receiver" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "$home" ] && rm -rf "$home"
  home="" receiver="" agent=""
}
trap cleanup EXIT INT TERM

one_run() {
  local binary=$1
  home=$(mktemp -d /tmp/corvanel-mem-home-XXXXXX)
  local out="$home/receiver.out"
  "$receiver_bin" --port 0 >"$out" 2>&1 &
  receiver=$!
  for _ in $(seq 1 50); do grep -q 'listening on' "$out" 2>/dev/null && break; sleep 0.1; done
  local core
  core=$(sed -n 's|.*listening on http://\([^/]*\)/.*|\1|p' "$out" | head -n 1)
  corvanel_app_env=localRemote CORVANEL_DEV_HOME="$home" CORVANEL_DEV_CORE_HOST="$core" \
    corvanel_api_key_local=bench-key "$binary" register -k bench-key >/dev/null 2>&1
  corvanel_app_env=localRemote CORVANEL_DEV_HOME="$home" CORVANEL_DEV_CORE_HOST="$core" \
    "$binary" start >/dev/null 2>&1 &
  agent=$!
  for _ in $(seq 1 200); do grep -q 'processes' "$out" && break; sleep 0.1; done
  sleep 3
  awk '/VmRSS/ {print $2}' "/proc/$agent/status"
  cleanup
}

for binary in "${binaries[@]}"; do
  values=()
  for _ in $(seq 1 "$runs"); do values+=("$(one_run "$binary")"); done
  printf '%s\n' "${values[@]}" | sort -n |
    awk -v b="$binary" '{a[NR]=$1} END {printf "%s: VmRSS after the first post, median of %d: %d kB (min %d, max %d)\n", b, NR, a[int((NR+1)/2)], a[1], a[NR]}'
done
