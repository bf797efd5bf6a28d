#!/usr/bin/env bash
# Runs lintian on the given Debian packages and prints its verdict: the error
# and warning tags it finds, or that there are none. Fails on any. Overridden
# tags (packaging/lintian/) do not count; each override carries its reason.
set -euo pipefail
if [ $# -eq 0 ]; then
    echo "usage: $0 PACKAGE.deb..." >&2
    exit 2
fi
status=0
report=$(lintian --fail-on error,warning "$@" 2>&1) || status=$?
# lintian notes that it runs as root, as builds in containers do; that is no finding.
report=$(grep -v '^running with root privileges' <<<"$report" || true)
names=$(for deb in "$@"; do basename "$deb"; done | paste -sd ' ')
if [ "$status" -eq 0 ]; then
    [ -z "$report" ] || echo "$report"
    echo "lintian: passed, no errors or warnings: $names"
else
    echo "$report"
    echo "lintian: FAILED (status $status): $names" >&2
    exit 1
fi
