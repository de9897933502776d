#!/usr/bin/env bash
# scripts/install-deps against stand-in tools on a PATH of their own (nothing is installed), with
# every package missing:
#   no-sudo        a user who is not root, on a machine without sudo: it says what to do
#   sudo-password  a user whose sudo wants a password, with no terminal to ask on: it says what to do
#   su-no-tty      the same, run as by `su - USER -c`: standard input and error are a terminal, but the process
#                  has no controlling terminal, where sudo reads a password: it says so
#   sudo-refuses   a user on a terminal whose sudo, asked for the password, refuses: it says what sudo said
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
if [ "$case" = sudo-password ] || [ "$case" = su-no-tty ] || [ "$case" = sudo-refuses ]; then
    # As sudo does: the password is read from the controlling terminal.
    cat >"$work/bin/sudo" <<'SH1'
#!/bin/sh
[ "$1" = -n ] && { echo "sudo: a password is required" >&2; exit 1; }
{ : </dev/tty; } 2>/dev/null || { echo "sudo: a terminal is required to read the password" >&2; exit 1; }
echo "sudo asked: someone is not in the sudoers file." >&2
exit 1
SH1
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
for tool in grep cat seq tail mktemp dirname tee rm; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done

status=0
if [ "$case" = su-no-tty ] || [ "$case" = sudo-refuses ]; then
    # As su does: the terminal is the controlling terminal of the caller's session, and the program runs in a
    # session of its own, with the terminal as standard input and error but without a controlling terminal.
    # sudo-refuses: the program runs in the caller's session, on its controlling terminal.
    FENNOW_INSTALL_LOG="$work/install.log" PATH="$work/bin" /usr/bin/python3 - "$case" "$work/out" "$(command -v bash)" \
        "$source_root/scripts/install-deps" <<'PY' || status=$?
import fcntl, os, pty, subprocess, sys, termios
master, slave = pty.openpty()
with open(sys.argv[2], "wb") as out:
    caller = os.fork()
    if caller == 0:
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        child = subprocess.Popen(sys.argv[3:], stdin=slave, stdout=out, stderr=slave,
                                 start_new_session=sys.argv[1] == "su-no-tty")
        os._exit(child.wait())
    os.close(slave)
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        out.write(chunk.replace(b"\r\n", b"\n"))
sys.exit(os.waitstatus_to_exitcode(os.waitpid(caller, 0)[1]))
PY
else
    FENNOW_INSTALL_LOG="$work/install.log" PATH="$work/bin" "$(command -v bash)" "$source_root/scripts/install-deps" \
        </dev/null >"$work/out" 2>&1 || status=$?
fi

fail() {
    echo "FAILED ($case): $1"
    echo "--- install-deps said (exit status $status):"; cat "$work/out"
    exit 1
}
! grep -q "command not found" "$work/out" || fail "it tried a command that is not there"
! grep -q "apt-get was run without root" "$work/out" || fail "it ran apt-get without root"
case "$case" in
no-sudo|sudo-password|su-no-tty|sudo-refuses)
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
su-no-tty)
    ! grep -q "did not let this user in" "$work/out" || fail "it blames the user's sudo rights"
    grep -q "sudo needs a password, which it reads from the controlling terminal: this process has none" "$work/out" ||
        fail "it does not say what happened"
    ;;
sudo-refuses)
    grep -q "sudo did not let this user in (sudo said: sudo asked: someone is not in the sudoers file.)" "$work/out" ||
        fail "it does not say what sudo said"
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
