#!/usr/bin/env bash
# CPU the web-tier integrations add to a collection pass. Starts nginx (stub status), apache2
# (mod_status), php-fpm (behind that nginx) and haproxy (CSV statistics) on free ports of 127.0.0.1 with private
# configurations in a temporary directory, then runs BM_IntegrationsPass twice: with every
# integration's config file pointing at those servers, and with no integration set up. The
# difference of the two CPU medians is what the integrations cost the agent itself.
# Usage: bash scripts/bench-integrations.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ninja -C "$build" corvanel_benchmarks >/dev/null
bench="$build/benchmarks/corvanel_benchmarks"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/bench-servers.sh
start_web_servers

home="$work/home"
mkdir -p "$home/integrations" "$home/localstorage" "$work/empty/integrations" "$work/empty/localstorage"
write_web_configs "$home"

run() {
  CORVANEL_BENCH_HOME=$1 "$bench" --benchmark_filter='^BM_IntegrationsPass/' \
    --benchmark_repetitions="${BENCH_REPETITIONS:-5}" --benchmark_report_aggregates_only=true
}
echo "== nginx, apache2, php-fpm and haproxy set up"
run "$home"
echo "== nothing set up"
run "$work/empty"
