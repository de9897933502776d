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
export FENNOW_REQUIRE_SECRET_SERVICE=1

# Checks a gtest log: the run passed and nothing was skipped.
check_log() {
    if [ "$1" -eq 0 ] && grep -q "SKIPPED" "$2"; then
        echo "Secret Service tests were skipped" >&2
        return 1
    fi
    if [ "$1" -eq 0 ] && ! grep -q "PASSED  \] [1-9]" "$2"; then
        echo "no Secret Service test ran" >&2
        return 1
    fi
    return "$1"
}

# Phase 1: an unlocked keyring. Phase 2: a daemon whose keyring was never unlocked (nothing can be stored
# without a prompt).
for phase in unlocked locked; do
    set +e
    FENNOW_PHASE="$phase" dbus-run-session -- sh -c '
        if [ "$FENNOW_PHASE" = unlocked ]; then
            echo -n pw | gnome-keyring-daemon --foreground --unlock --components=secrets >"$HOME/keyring.log" 2>&1 &
            PID=$!
            export FENNOW_TEST_SECRET_SERVICE=1
            filter="SecretServiceKeychain.*"
        else
            gnome-keyring-daemon --foreground --components=secrets >"$HOME/keyring.log" 2>&1 </dev/null &
            PID=$!
            export FENNOW_TEST_SECRET_SERVICE_UNAVAILABLE=locked
            filter="SecretServiceUnavailable.*"
        fi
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
        "$FENNOW_TESTS_BINARY" --gtest_filter="$filter" >"$HOME/tests-$FENNOW_PHASE.log" 2>&1
        RC=$?
        kill "$PID" 2>/dev/null
        wait "$PID" 2>/dev/null
        exit "$RC"
    '
    rc=$?
    set -e
    cat "$HOME/tests-$phase.log"
    check_log "$rc" "$HOME/tests-$phase.log" || exit 1
done

# Phase 3: no session bus at all.
set +e
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" FENNOW_TEST_SECRET_SERVICE_UNAVAILABLE=unreachable \
    "$tests_binary" --gtest_filter="SecretServiceUnavailable.*" >"$HOME/tests-unreachable.log" 2>&1
rc=$?
set -e
cat "$HOME/tests-unreachable.log"
check_log "$rc" "$HOME/tests-unreachable.log"
