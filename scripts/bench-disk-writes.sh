#!/usr/bin/env bash
# What the running agent writes to disk: the daemon (`corvanel start -d`) against the local
# receiver at the real 60 s period, in a fresh development home on a disk-backed directory, with
# nothing configured and with five integrations (nginx, apache2, php-fpm, haproxy and Redis, run
# by this script on free ports of 127.0.0.1). write_bytes minus cancelled_write_bytes of
# /proc/<pid>/io (pages dirtied, less those dropped before they reached the disk, as a temporary
# file removed or truncated in time) is read a few seconds after the first post and again
# BENCH_SECONDS (default 600) later; the difference is given per day. The daemons are stopped
# after the second reading, which writes what they held in memory (the log lines counted as
# posts, the storage files). The home's run/ directory (the runtime directory, /run/corvanel in an installation) is a
# tmpfs of its own as /run is, when the script runs as root; otherwise it is on disk like the rest
# and the figures include it.
#   bash scripts/bench-disk-writes.sh [binary ...]     (default build/corvanel)
# BENCH_MODES picks from "none five" (the default, both, run side by side). write_bytes counts a
# page when it first turns dirty, so the figures depend on how long the kernel leaves dirty pages
# in memory (vm.dirty_expire_centisecs, printed).
set -euo pipefail
cd "$(dirname "$0")/.."
binaries=("$@")
[ "${#binaries[@]}" -gt 0 ] || binaries=(build/corvanel)
receiver_bin=${RECEIVER:-build/tools/corvanel-local-receiver}
seconds=${BENCH_SECONDS:-600}
modes=${BENCH_MODES:-none five}

# /tmp may be a tmpfs, where nothing counts as written to disk.
work=$(mktemp -d /var/tmp/corvanel-disk-bench-XXXXXX)
pids=()
mounts=()
cleanup() {
  for h in "${homes[@]:-}"; do
    [ -n "$h" ] && [ -f "$h/corvanel.pid" ] && kill "$(cat "$h/corvanel.pid")" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for m in "${mounts[@]:-}"; do [ -n "$m" ] && umount "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
homes=()
trap cleanup EXIT INT TERM

source scripts/bench-servers.sh
if [[ " $modes " == *" five "* ]]; then
  start_web_servers
  free_port
  redis_port=$port
  redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
    --dir "$work" >"$work/redis.log" 2>&1 &
  pids+=($!)
  wait_port "$redis_port"
fi

"$receiver_bin" --port 0 >"$work/receiver.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q 'listening on' "$work/receiver.out" 2>/dev/null && break; sleep 0.1; done
core=$(sed -n 's|.*listening on http://\([^/]*\)/.*|\1|p' "$work/receiver.out" | head -n 1)

# Prepares the registered home $1 for a binary and mode.
prepare_home() {
  local home=$1 binary=$2 mode=$3
  mkdir -p "$home/run"
  if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=4m,mode=0755 tmpfs "$home/run"; then
    mounts+=("$home/run")
  fi
  if [ "$mode" = five ]; then
    write_web_configs "$home"
    printf 'password=\nport=%s\ndocker=n\ncontainer=\n' "$redis_port" \
      >"$home/integrations/redis_integration.conf"
    chmod 600 "$home/integrations/redis_integration.conf"
  fi
  corvanel_app_env=localRemote CORVANEL_DEV_HOME="$home" CORVANEL_DEV_CORE_HOST="$core" \
    corvanel_api_key_local=bench-key "$binary" register -k bench-key >/dev/null 2>&1
}

# Bytes the process sent to the disk so far: write_bytes less cancelled_write_bytes.
written() { awk '/^write_bytes/ {w = $2} /^cancelled_write_bytes/ {c = $2} END {print w - c}' "/proc/$1/io"; }

echo "vm.dirty_expire_centisecs=$(cat /proc/sys/vm/dirty_expire_centisecs)," \
  "work directory on $(df --output=fstype "$work" | tail -n 1), $seconds s per run"
runs=()
n=0
for binary in "${binaries[@]}"; do
  for mode in $modes; do
    n=$((n + 1))
    home="$work/home-$n"
    prepare_home "$home" "$binary" "$mode"
    homes+=("$home")
    corvanel_app_env=localRemote CORVANEL_DEV_HOME="$home" CORVANEL_DEV_CORE_HOST="$core" \
      "$binary" start -d >/dev/null 2>&1
    runs+=("$binary|$mode|$home")
  done
done
# Start-up (registration, the node look-up that rewrites the configuration, the first
# baselines) is left out: the reading starts a few seconds after each agent's first post.
for r in "${runs[@]}"; do
  home=${r##*|}
  for _ in $(seq 1 300); do grep -q 'Server data sent' "$home/corvanel.log" 2>/dev/null && break; sleep 0.2; done
done
sleep 5
starts=()
for r in "${runs[@]}"; do
  home=${r##*|}
  starts+=("$(written "$(cat "$home/corvanel.pid")")")
done
sleep "$seconds"
ends=()
for r in "${runs[@]}"; do
  home=${r##*|}
  ends+=("$(written "$(cat "$home/corvanel.pid")")")
done
for r in "${runs[@]}"; do
  home=${r##*|}
  pid=$(cat "$home/corvanel.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
done
i=0
for r in "${runs[@]}"; do
  IFS='|' read -r binary mode home <<<"$r"
  end=${ends[$i]}
  posts=$(grep -c 'Server data sent' "$home/corvanel.log" || true)
  collected=$(cd "$home/localstorage" && ls | grep -v '^start_time$' | tr '\n' ' ' || true)
  awk -v b="$binary" -v m="$mode" -v s="$seconds" -v d=$((end - ${starts[$i]})) -v p="$posts" \
    -v c="$collected" 'BEGIN {
      printf "%s, %s configured: %d bytes in %d s = %.2f MB a day (%d posts; storage files: %s)\n",
        b, m, d, s, d * 86400 / s / 1e6, p, c }'
  [ "$mode" = five ] && grep -v 'Server data sent' "$home/corvanel.log" | tail -n 5 | sed 's/^/  log: /'
  i=$((i + 1))
done
