#!/usr/bin/env bash
# Installs what the test suite needs beyond scripts/setup.sh: the test frameworks, the tools the
# package and command tests and the format check run, and the server software the `servers`
# tests start on private loopback ports. Their system services are not left running or enabled
# (scripts/setup-common.sh); nothing that was installed, running or enabled before is touched.
# Used by scripts/test.sh.
# Idempotent: when everything is present it installs nothing and prints nothing.
#
# Tools from npm go here too, each from its own script (nodejs and npm are installed by that
# script, and only when the machine has no node and npm of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup-common.sh

install_missing setup-tests "the test tools and test servers (their services are left stopped)" \
  libgtest-dev libgmock-dev libbenchmark-dev \
  openssl time smartmontools \
  dpkg-dev file lintian man-db groff-base clang-format git \
  nginx haproxy apache2 php-fpm varnish supervisor rabbitmq-server \
  mariadb-server postgresql-15 redis-server

# The real MongoDB shell of the Mongo server tests, from npm into .tools/ of the checkout.
bash scripts/setup-mongosh.sh
