#!/usr/bin/env bash
# scripts/install-deps, as a user who is not root on a machine without sudo and with packages
# missing, explains what to do (run as root, or get sudo, or have an administrator install the
# listed packages) instead of failing with "sudo: command not found". The tools it calls are
# stand-ins on a PATH without sudo.
#
# usage: install-deps-without-sudo.sh <repository root>
set -euo pipefail
source_root="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/fennow-scripts-XXXXXX")"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
printf '#!/bin/sh\n[ "$1" = -u ] && echo 1000 || echo "uid=1000(someone)"\n' >"$work/bin/id"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"           # nothing is installed
printf '#!/bin/sh\necho apt-get was run >&2\nexit 1\n' >"$work/bin/apt-get"
chmod +x "$work/bin/"*
for tool in grep cat; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done

status=0
PATH="$work/bin" "$(command -v bash)" "$source_root/scripts/install-deps" >"$work/out" 2>&1 || status=$?

fail() {
    echo "FAILED: $1"
    echo "--- install-deps said:"; cat "$work/out"
    exit 1
}
[ "$status" -ne 0 ] || fail "exit status 0 without installing anything"
grep -q "command not found" "$work/out" && fail "it tried a command that is not there"
grep -q "apt-get was run" "$work/out" && fail "it ran apt-get without root"
grep -q "not root and" "$work/out" || fail "it does not say why it cannot install"
grep -q "run it as root" "$work/out" || fail "it does not suggest running as root"
grep -q "install sudo" "$work/out" || fail "it does not suggest sudo"
grep -q "apt-get install --no-install-recommends .*cmake.*libssl-dev" "$work/out" || fail "it does not list the packages"
echo "install-deps explained what to do"
