#!/usr/bin/env bash
# Peak memory of one collection pass against a RabbitMQ management API that ignores the
# page size it is asked for: nginx on 127.0.0.1 serves the five resources as static files, each
# list holding BENCH_ITEMS objects (default 220,000, about 12 MB per list). Runs the agent in the
# foreground for two posts to the local receiver and prints its maximum resident set size
# (/usr/bin/time -v) and the size of each post.
# Usage: bash scripts/bench-rabbitmq-lists.sh [build dir] [binary]   (default build, its corvanel)
# Everything runs in a temporary development home; only loopback is contacted.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
binary=${2:-$build/corvanel}
items=${BENCH_ITEMS:-220000}
receiver_bin=$build/tools/corvanel-local-receiver
[ -x "$receiver_bin" ] && [ -x "$binary" ] || ninja -C "$build" corvanel corvanel-local-receiver >/dev/null

home=$(mktemp -d /tmp/corvanel-bench-rabbitmq-XXXXXX)
# nginx's workers may run as another user: the pages live apart from the home, readable.
www=$(mktemp -d /tmp/corvanel-bench-rabbitmq-www-XXXXXX)
chmod 755 "$www"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${BENCH_KEEP:-}" ] || rm -rf "$home" "$www"
}
trap cleanup EXIT INT TERM

port=$((20000 + RANDOM % 20000))
while (: </dev/tcp/127.0.0.1/$port) 2>/dev/null; do port=$((port + 1)); done

mkdir -p "$www/api" "$home/nginx/logs" "$home/integrations" "$home/localstorage"
echo '{"management_version":"3.12.0","node":"rabbit@bench"}' >"$www/api/overview"
awk -v n="$items" 'BEGIN {
  printf "{\"items\":["
  for (i = 0; i < n; i++) printf "%s{\"name\":\"queue-%d\",\"vhost\":\"/\",\"messages\":%d}", (i ? "," : ""), i, i
  printf "],\"page_size\":500,\"total_count\":%d}", n
}' >"$www/api/queues"
for r in exchanges nodes connections; do cp "$www/api/queues" "$www/api/$r"; done
cat >"$home/nginx/nginx.conf" <<CONF
daemon off;
pid $home/nginx/nginx.pid;
error_log $home/nginx/error.log;
events {}
http {
  access_log off;
  server {
    listen 127.0.0.1:$port;
    root $www;
    default_type application/json;
  }
}
CONF
/usr/sbin/nginx -p "$home/nginx" -c "$home/nginx/nginx.conf" >"$home/nginx.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (: </dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done

"$receiver_bin" --port 0 >"$home/receiver.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q 'listening on' "$home/receiver.out" 2>/dev/null && break; sleep 0.1; done
core=$(sed -n 's|.*listening on \(http://\)\{0,1\}\([0-9.]*:[0-9]*\).*|\2|p' "$home/receiver.out" | head -n 1)

export corvanel_app_env=localRemote CORVANEL_DEV_HOME=$home CORVANEL_DEV_CORE_HOST=$core
corvanel_api_key_local=bench-key "$binary" register -k bench-key >/dev/null 2>&1
printf 'uri=http://127.0.0.1:%s\nusername=u\npassword=p\n' "$port" |
  install -m 0600 /dev/stdin "$home/integrations/rabbitmq_integration.conf"
echo 'last_update_timestamp=0' | install -m 0600 /dev/stdin "$home/localstorage/rabbitmq_integration"

echo "bench-rabbitmq-lists: $binary, lists of $items objects ($(stat -c %s "$www/api/queues") bytes each)"
# The agent starts every run with fresh integration storage, so its first pass skips RabbitMQ;
# with a 50 ms "second" the second pass follows within a few seconds. Two posts, then stop.
CORVANEL_DEV_SECOND_MS=50 /usr/bin/time -v "$binary" start >"$home/agent.out" 2>"$home/time.out" &
timer=$!
for _ in $(seq 1 600); do
  [ "$(grep -c '/statistics/add -> 200' "$home/receiver.out" || true)" -ge 2 ] && break
  sleep 0.1
done
agent=$(pgrep -P "$timer" || true)
[ -n "$agent" ] && kill "$agent"
wait "$timer" || true
grep -E 'Maximum resident set size' "$home/time.out" | sed 's/^\s*/  /'
grep '/statistics/add' "$home/receiver.out" | sed 's/^/  receiver: /' || true
