#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running need, when
# they are missing. Quick when everything is there already.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    qtbase5-dev
    libgtest-dev libbenchmark-dev libmodbus-dev
    socat valgrind
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        exec sudo "$0" "$@"
    fi
    echo "install-deps: missing packages: ${missing[*]}" >&2
    echo "install-deps: run this script as root (or install them yourself)" >&2
    exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Other jobs on this machine may run apt at the same time: take turns.
exec 9>/tmp/vantor-apt.lock
flock 9
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
