#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it installs nothing and prints nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcli11-dev libre2-dev nlohmann-json3-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev
  openssl ca-certificates
  time procps
  smartmontools
  dpkg-dev file lintian man-db groff-base
  nginx
  haproxy
  apache2
  php-fpm
  varnish
  supervisor
  rabbitmq-server
  mariadb-server libmariadb-dev
  postgresql-15 libpq-dev
  redis-server
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The tests start their own servers on private ports; the system instances the packages start
  # (where services may start) are not needed and would hold the usual ports.
  for service in nginx haproxy apache2 varnish varnishncsa supervisor rabbitmq-server mariadb \
      postgresql redis-server; do
    if [ -d /run/systemd/system ]; then
      systemctl disable --now "$service" >/dev/null 2>&1 || true
    else
      service "$service" stop >/dev/null 2>&1 || true
      update-rc.d "$service" disable >/dev/null 2>&1 || true
    fi
  done
  # Likewise the FastCGI process manager, whose service is named after the PHP version.
  for unit in /lib/systemd/system/php*-fpm.service /etc/init.d/php*-fpm; do
    [ -e "$unit" ] || continue
    name=$(basename "$unit" .service)
    if [ -d /run/systemd/system ]; then
      systemctl disable --now "$name" >/dev/null 2>&1 || true
    else
      service "$name" stop >/dev/null 2>&1 || true
      update-rc.d "$name" disable >/dev/null 2>&1 || true
    fi
  done
fi
