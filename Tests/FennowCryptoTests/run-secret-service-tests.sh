#!/bin/sh
# Runs the Secret Service keychain tests against a real gnome-keyring-daemon on a private session bus.
# Everything (home, runtime and XDG folders, the bus, the keyring) lives in a temporary folder; the daemon is a
# child of this script and is stopped by its pid. The tests must run: a skipped test fails the run.
#
# usage: run-secret-service-tests.sh <path to FennowCryptoTests>
set -eu

tests_binary="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/fennow-secret-service-XXXXXX")"
trap 'rm -rf "$work"' EXIT INT TERM

export HOME="$work/home"
export XDG_RUNTIME_DIR="$work/run"
export XDG_DATA_HOME="$work/data"
export XDG_CONFIG_HOME="$work/config"
export XDG_CACHE_HOME="$work/cache"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
chmod 700 "$HOME" "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL || true

export FENNOW_TESTS_BINARY="$tests_binary"
export FENNOW_TEST_SECRET_SERVICE=1
export FENNOW_REQUIRE_SECRET_SERVICE=1

set +e
dbus-run-session -- sh -c '
    echo -n pw | gnome-keyring-daemon --foreground --unlock --components=secrets >"$HOME/keyring.log" 2>&1 &
    PID=$!
    # Wait until the daemon owns the Secret Service name (so nothing gets bus-activated in its place).
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ] || ! kill -0 "$PID" 2>/dev/null; then
            echo "gnome-keyring-daemon did not come up" >&2
            cat "$HOME/keyring.log" >&2
            kill "$PID" 2>/dev/null
            exit 1
        fi
        sleep 0.1
    done
    "$FENNOW_TESTS_BINARY" --gtest_filter="SecretServiceKeychain.*" >"$HOME/tests.log" 2>&1
    RC=$?
    kill "$PID" 2>/dev/null
    wait "$PID" 2>/dev/null
    cat "$HOME/tests.log"
    if [ "$RC" -eq 0 ] && grep -q "SKIPPED" "$HOME/tests.log"; then
        echo "Secret Service tests were skipped" >&2
        RC=1
    fi
    if [ "$RC" -eq 0 ] && ! grep -q "PASSED  \] [1-9]" "$HOME/tests.log"; then
        echo "no Secret Service test ran" >&2
        RC=1
    fi
    exit "$RC"
'
rc=$?
exit "$rc"
