#!/usr/bin/env bash
# Installs the Debian packages that building and running the agent needs (compiler, build tools,
# the libraries it links or loads, ps and the CA certificates it uses at run time); nothing for
# the tests, which scripts/setup-tests.sh installs. Used by scripts/run.sh and scripts/test.sh.
# Idempotent: when everything is present it installs nothing and prints nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup-common.sh

install_missing setup "what building and running the agent needs" \
  build-essential cmake ninja-build pkg-config \
  libcli11-dev libre2-dev nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev \
  libmariadb-dev libpq-dev \
  ca-certificates procps
