#!/usr/bin/env bash
# Installs what the 32-bit x86 (i386) build needs on an x86_64 Debian 12
# machine, when it is missing: gcc's multilib and the i386 Qt 5 Core and
# GoogleTest. Quick when everything is there already.
#
# The i386 packages must sit beside the x86_64 ones, never replace them: apt is
# first asked what it would do, and nothing is installed if that would remove
# any package. Multi-arch packages of both architectures must have the same
# version, so apt may upgrade an x86_64 package to the version of its i386 twin.
set -euo pipefail

# libc6-dbg:i386: valgrind needs the symbols of the 32-bit loader to start.
packages=(g++-multilib qtbase5-dev:i386 libgtest-dev:i386 libc6-dbg:i386)

. "$(dirname "$0")/apt-packages.sh"
find_missing "${packages[@]}"
[ ${#missing[@]} -eq 0 ] && exit 0
become_root_or_explain "$0" "$@"

install_missing() {
    export DEBIAN_FRONTEND=noninteractive
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        echo "install-deps-i386: enabling the i386 architecture"
        dpkg --add-architecture i386
    fi
    apt-get update -qq
    local removals
    removals=$(apt-get -s install --no-install-recommends "${missing[@]}" | sed -n 's/^Remv //p')
    if [ -n "$removals" ]; then
        echo "install-deps-i386: installing ${missing[*]} would remove packages:" >&2
        echo "$removals" | sed 's/^/  /' >&2
        echo "install-deps-i386: nothing installed" >&2
        exit 1
    fi
    echo "install-deps-i386: installing ${missing[*]}"
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

take_apt_turn
install_missing
