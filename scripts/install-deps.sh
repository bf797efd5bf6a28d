#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running need, when
# they are missing. Quick when everything is there already.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    qtbase5-dev
    libgtest-dev libbenchmark-dev libmodbus-dev
    mosquitto mosquitto-clients libmosquitto-dev libssl-dev openssl # the MQTT gateway and its tests
    libmicrohttpd-dev # vantor-poll's metrics endpoint
    socat valgrind
    file # the Debian package build reads the binaries' dependencies with it
    groff # the manual pages' test renders them
    lintian # make package and the package test check the Debian packages with it
)
packages+=("$@")

. "$(dirname "$0")/apt-packages.sh"
find_missing "${packages[@]}"
[ ${#missing[@]} -eq 0 ] && exit 0
become_root_or_explain "$0" "$@"

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
take_apt_turn
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
