#!/usr/bin/env bash
# The foreground agent (`corvanel start`) at the real 60-second period beside status pages that
# answer late or never, against the local receiver: how many posts leave in BENCH_SECONDS.
#   slow: Nginx, Apache and PHP-FPM set up, each page answering after BENCH_DELAY_MS;
#   hung: Nginx, Apache, PHP-FPM, HAProxy, RabbitMQ and CouchDB set up, no page ever answering.
# Prints, per case, the posts the receiver acknowledged, the collection failures each carried
# and the agent's lines about integrations given up on or skipped.
# Usage: bash scripts/bench-slow-pages.sh [build dir]        (default build)
# Environment: BENCH_CASES (default 'slow hung'), BENCH_SECONDS (default 170), BENCH_DELAY_MS
#   (default 9000).
# Everything runs in a temporary development home; /etc/corvanel is never touched. Only loopback
# is contacted. Takes BENCH_SECONDS per case (about six minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cases=${BENCH_CASES:-slow hung}
seconds=${BENCH_SECONDS:-170}
delay_ms=${BENCH_DELAY_MS:-9000}
binary=$build/corvanel
receiver_bin=$build/tools/corvanel-local-receiver
page_bin=$build/tools/corvanel-stand-in-page
fixtures=$PWD/tests/fixtures
[ -x "$page_bin" ] || ninja -C "$build" corvanel corvanel-local-receiver corvanel-stand-in-page >/dev/null

home="" pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  [ -n "$home" ] && rm -rf "$home"
  home=""
}
trap cleanup EXIT INT TERM

# Starts a background program that prints "... listening on [http://]HOST:PORT..." and sets
# `at` to HOST:PORT. Not in a subshell, so that cleanup knows its pid.
listening() {
  local out=$1
  shift
  "$@" >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do grep -q 'listening on' "$out" 2>/dev/null && break; sleep 0.1; done
  at=$(sed -n 's|.*listening on \(http://\)\{0,1\}\([0-9.]*:[0-9]*\).*|\2|p' "$out" | head -n 1)
  [ -n "$at" ] || { echo "bench-slow-pages: $* did not start" >&2; exit 1; }
}

# page NAME [FIXTURE]: a stand-in page for that integration; sets `at`.
page() {
  if [ "$kind" = slow ]; then
    listening "$home/$1.out" "$page_bin" --delay-ms "$delay_ms" --body "$fixtures/$2"
  else
    listening "$home/$1.out" "$page_bin" --silent
  fi
}

conf() { install -m 0600 /dev/stdin "$home/integrations/$1_integration.conf"; }

run_case() {
  kind=$1
  home=$(mktemp -d /tmp/corvanel-bench-pages-XXXXXX)
  mkdir -p "$home/integrations"
  listening "$home/receiver.out" "$receiver_bin" --port 0
  local core=$at
  page nginx nginx/status.txt
  echo "uri=http://$at/status" | conf nginx
  page apache apache/status.txt
  echo "uri=http://$at/server-status?auto" | conf apache
  page fpm fpm/status_full.json
  echo "uri=http://$at/status?json&full" | conf fpm
  if [ "$kind" = hung ]; then
    page haproxy
    echo "uri=http://$at/stats;csv" | conf haproxy
    page rabbitmq
    printf 'uri=http://%s\nusername=u\npassword=p\n' "$at" | conf rabbitmq
    page couchdb
    printf 'uri=http://%s\nusername=u\npassword=p\n' "$at" | conf couchdb
  fi

  export corvanel_app_env=localRemote CORVANEL_DEV_HOME=$home CORVANEL_DEV_CORE_HOST=$core
  corvanel_api_key_local=bench-key "$binary" register -k bench-key >/dev/null 2>&1
  local started
  started=$(date +%s)
  "$binary" start >"$home/agent.out" 2>&1 &
  pids+=($!)
  sleep "$seconds"

  local posts
  posts=$(grep -c '/statistics/add -> 200' "$home/receiver.out" || true)
  echo "== $kind: $posts posts in $seconds s"
  # "<seconds after start> <the receiver's line>", the line from its path on.
  grep '/statistics/add' "$home/receiver.out" | while read -r day time rest; do
    echo "   +$(($(date -d "$day $time" +%s) - started)) s ${rest#POST }"
  done
  echo "   agent lines on integrations given up on or skipped, and on passes dropped:"
  grep -E 'within its|Skipped|Collection pass' "$home/agent.out" | sed 's/^/     /' | head -n 20 || true
  cleanup
}

for c in $cases; do run_case "$c"; done
