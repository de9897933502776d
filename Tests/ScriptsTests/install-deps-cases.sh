#!/usr/bin/env bash
# scripts/install-deps against stand-in tools on a PATH of their own (nothing is installed), with
# every package missing:
#   no-sudo        a user who is not root, on a machine without sudo: it says what to do
#   sudo-password  a user whose sudo wants a password, with no terminal to ask on: it says what to do
#   root           root: apt's output goes to the log, the terminal gets one line per stage
#   root-fails     root, and apt-get install fails: the end of the log and apt's status
#
# usage: install-deps-cases.sh <repository root> <case>
set -euo pipefail
source_root="$1" case="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/fennow-scripts-XXXXXX")"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin"
uid=1000
case "$case" in root*) uid=0 ;; esac
printf '#!/bin/sh\n[ "$1" = -u ] && echo %s || echo "uid=%s(someone)"\n' "$uid" "$uid" >"$work/bin/id"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"           # nothing is installed
if [ "$case" = sudo-password ]; then
    printf '#!/bin/sh\n[ "$1" = -n ] && { echo "sudo: a password is required" >&2; exit 1; }\necho sudo asked >&2\nexit 1\n' \
        >"$work/bin/sudo"
fi
cat >"$work/bin/apt-get" <<SH2
#!/bin/sh
[ "\$(id -u)" = 0 ] || { echo apt-get was run without root >&2; exit 1; }
for i in \$(seq 400); do echo "apt line \$i"; done
case "\$*" in
*" install "*) [ "$case" = root-fails ] && { echo "E: Unable to locate package rime-data-pinyin-simp" >&2; exit 100; }
               echo "Setting up zsh (5.9-4+b15) ..." ;;
esac
exit 0
SH2
chmod +x "$work/bin/"*
for tool in grep cat seq tail mktemp dirname; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done

status=0
FENNOW_INSTALL_LOG="$work/install.log" PATH="$work/bin" "$(command -v bash)" "$source_root/scripts/install-deps" \
    </dev/null >"$work/out" 2>&1 || status=$?

fail() {
    echo "FAILED ($case): $1"
    echo "--- install-deps said (exit status $status):"; cat "$work/out"
    exit 1
}
! grep -q "command not found" "$work/out" || fail "it tried a command that is not there"
! grep -q "apt-get was run without root" "$work/out" || fail "it ran apt-get without root"
case "$case" in
no-sudo|sudo-password)
    [ "$status" -ne 0 ] || fail "exit status 0 without installing anything"
    grep -q "run it as root" "$work/out" || fail "it does not suggest running as root"
    grep -q "apt-get install --no-install-recommends .*cmake.*libssl-dev.*zsh" "$work/out" ||
        fail "it does not list the packages"
    ;;&
no-sudo)
    grep -q "not root and sudo is not installed" "$work/out" || fail "it does not say why it cannot install"
    grep -q "install sudo" "$work/out" || fail "it does not suggest sudo"
    ;;
sudo-password)
    ! grep -q "sudo asked" "$work/out" || fail "it ran sudo where sudo cannot ask for a password"
    grep -q "sudo needs a password but there is no terminal" "$work/out" || fail "it does not say why it cannot install"
    grep -q "run it from a terminal" "$work/out" || fail "it does not suggest a terminal"
    ;;
root)
    [ "$status" -eq 0 ] || fail "it failed"
    [ "$(grep -c "apt line" "$work/install.log")" -eq 800 ] || fail "the log lacks apt's output"
    ! grep -q "apt line" "$work/out" || fail "apt's output reached the terminal"
    [ "$(wc -l <"$work/out")" -le 5 ] || fail "more than one line per stage"
    grep -q "updating the package lists" "$work/out" || fail "no line for the update"
    grep -q "done in .* (1 packages set up)" "$work/out" || fail "no closing line"
    ;;
root-fails)
    [ "$status" -eq 100 ] || fail "not apt-get's exit status"
    grep -q "FAILED: installing .*(exit status 100); the end of $work/install.log" "$work/out" ||
        fail "it does not say which stage failed and where the log is"
    grep -q "E: Unable to locate package" "$work/out" || fail "it does not show the end of the log"
    [ "$(wc -l <"$work/out")" -le 35 ] || fail "it prints more than the end of the log"
    ;;
*) echo "unknown case $case"; exit 2 ;;
esac
echo "install-deps: $case as expected"
