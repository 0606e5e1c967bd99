#!/usr/bin/env bash
# Soak run of the foreground agent (`corvanel start`, no integration configured) in a temporary
# development home against the local receiver, with the agent's second shortened so that a day of
# passes and posts (1,440 each) goes by in minutes. Samples the agent's resident memory
# (VmRSS), thread count and open descriptor count after the first post and then every --every
# posts, and prints a table, the figures after the equivalent of one hour (60 posts) and the
# start / end / max of each.
#   bash scripts/soak.sh [--posts N] [--second-ms MS] [--every N] [build dir]
# Defaults: 1440 posts, a 5 ms second (a 60-second period lasts 0.3 s and holds one pass, whose
# one-second sampling window shrinks with the second, and one post), a sample every 60 posts,
# build/. A day then takes about seven minutes.
# /etc/corvanel is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."

posts=1440 second_ms=5 every=60
while [ $# -gt 0 ]; do
  case $1 in
    --posts) posts=$2; shift 2 ;;
    --second-ms) second_ms=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:-build}
binary=$build/corvanel
receiver_bin=$build/tools/corvanel-local-receiver

home="" receiver="" agent=""
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null || true
  [ -n "$receiver" ] && kill "$receiver" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "$home" ] && rm -rf "$home"
  home="" receiver="" agent=""
}
trap cleanup EXIT INT TERM

home=$(mktemp -d /tmp/corvanel-soak-home-XXXXXX)
out=$home/receiver.out
"$receiver_bin" --port 0 >"$out" 2>&1 &
receiver=$!
for _ in $(seq 1 50); do grep -q 'listening on' "$out" 2>/dev/null && break; sleep 0.1; done
core=$(sed -n 's|.*listening on http://\([^/]*\)/.*|\1|p' "$out" | head -n 1)
[ -n "$core" ] || { echo "soak: the local receiver did not start" >&2; exit 1; }

export corvanel_app_env=localRemote CORVANEL_DEV_HOME=$home CORVANEL_DEV_CORE_HOST=$core
corvanel_api_key_local=soak-key "$binary" register -k soak-key >/dev/null 2>&1
CORVANEL_DEV_SECOND_MS=$second_ms "$binary" start >"$home/agent.out" 2>&1 &
agent=$!

posted() { grep -c '/statistics/add -> 200' "$out" || true; }
# "<posts> <seconds since start> <VmRSS kB> <threads> <descriptors>"
sample() {
  local rss threads fds
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$agent/status")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$agent/status")
  fds=$(find "/proc/$agent/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  echo "$1 $((SECONDS - started)) $rss $threads $fds"
}

started=$SECONDS
for _ in $(seq 1 300); do [ "$(posted)" -ge 1 ] && break; sleep 0.1; done
[ "$(posted)" -ge 1 ] || { echo "soak: no post arrived" >&2; exit 1; }
samples=("$(sample 1)")
next=$every
while :; do
  kill -0 "$agent" 2>/dev/null || { echo "soak: the agent ended" >&2; cat "$home/agent.out" >&2; exit 1; }
  n=$(posted)
  if [ "$n" -ge "$next" ] || [ "$n" -ge "$posts" ]; then
    samples+=("$(sample "$n")")
    while [ "$next" -le "$n" ]; do next=$((next + every)); done
    [ "$n" -ge "$posts" ] && break
  fi
  sleep 0.2
done

echo "posts seconds VmRSS_kB threads descriptors"
printf '%s\n' "${samples[@]}"
printf '%s\n' "${samples[@]}" | awk -v hour=60 '
  NR == 1 { s_rss = $3; s_thr = $4; s_fd = $5 }
  $1 >= hour && !h { h = 1; printf "after %d posts (an hour): VmRSS %d kB, %d threads, %d descriptors\n", $1, $3, $4, $5 }
  { if ($3 > m_rss) m_rss = $3; if ($4 > m_thr) m_thr = $4; if ($5 > m_fd) m_fd = $5
    e_rss = $3; e_thr = $4; e_fd = $5; e_n = $1; e_s = $2 }
  END {
    printf "%d posts in %d s\n", e_n, e_s
    printf "VmRSS kB:    start %d, end %d, max %d\n", s_rss, e_rss, m_rss
    printf "threads:     start %d, end %d, max %d\n", s_thr, e_thr, m_thr
    printf "descriptors: start %d, end %d, max %d\n", s_fd, e_fd, m_fd
  }'
