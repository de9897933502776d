#!/usr/bin/env bash
# Runs the DNS-SD tests (NWDnsSdAvahi.*) against a real avahi-daemon that can only ever multicast
# on the loopback interface of a network namespace made for this run, with a private system bus.
# Everything started here is a child of this script, stopped by pid; state lives under a temp dir.
#
# Usage: NWDnsSdNamespace.sh <FennowTransportTests executable>
# Exit code 77 (a skip for ctest), with the reason on one line, when not root, when a network
# namespace cannot be made here, or when a tool is missing.
set -euo pipefail

TESTS="$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "NWDnsSdNamespace: needs root for ip netns; skipped"
    exit 77
fi
for tool in ip dbus-daemon avahi-daemon avahi-browse; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "NWDnsSdNamespace: $tool not installed; skipped"
        exit 77
    fi
done

T=$(mktemp -d)
NS="fennow-mdns-$$"
BUS_PID=""
AVAHI_PID=""
RESTART_TEST_PID=""

cleanup() {
    if [ -n "$RESTART_TEST_PID" ]; then
        kill "$RESTART_TEST_PID" 2>/dev/null || true
        wait "$RESTART_TEST_PID" 2>/dev/null || true
    fi
    if [ -n "$AVAHI_PID" ]; then
        kill "$AVAHI_PID" 2>/dev/null || true
        wait "$AVAHI_PID" 2>/dev/null || true
    fi
    if [ -n "$BUS_PID" ]; then
        kill "$BUS_PID" 2>/dev/null || true
        wait "$BUS_PID" 2>/dev/null || true
    fi
    ip netns del "$NS" 2>/dev/null || true
    rm -rf "$T"
}
trap cleanup EXIT

# Root is not always enough (a container without CAP_SYS_ADMIN, a kernel without namespaces).
if ! ip netns add "$NS" 2>"$T/netns.log"; then
    echo "NWDnsSdNamespace: cannot create a network namespace on this machine ($(head -n1 "$T/netns.log")); skipped"
    exit 77
fi
ip netns exec "$NS" ip link set lo up

dbus-daemon --config-file=/usr/share/dbus-1/system.conf --address="unix:path=$T/system_bus_socket" \
    --nofork --nopidfile --print-address=1 >"$T/bus-address" 2>"$T/bus.log" &
BUS_PID=$!
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$T/system_bus_socket"
for _ in $(seq 100); do
    [ -s "$T/bus-address" ] && break
    sleep 0.05
done

cat >"$T/avahi.conf" <<EOF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF

# The daemon gets a /run of its own (ip netns exec gives each command a private mount namespace),
# so its pid file and socket stay under this run's state and a daemon of the machine is never
# seen or touched. The pid is the daemon's: ip and sh both exec into it.
launch_avahi() {
    ip netns exec "$NS" sh -c 'mount -t tmpfs -o mode=0755 fennow-run /run &&
        exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits' sh "$T/avahi.conf" >"$T/avahi.log" 2>&1 &
    AVAHI_PID=$!
}

launch_avahi
for _ in $(seq 200); do
    grep -q "Server startup complete" "$T/avahi.log" && break
    if ! kill -0 "$AVAHI_PID" 2>/dev/null; then
        echo "NWDnsSdNamespace: avahi-daemon did not start:"
        cat "$T/avahi.log"
        exit 1
    fi
    sleep 0.05
done
grep -q "Server startup complete" "$T/avahi.log" || { cat "$T/avahi.log"; exit 1; }

# The gtest cases check the advertisement with NWFennowClient and with avahi-browse -rtp.
status=0
FENNOW_DNSSD_DAEMON=1 ip netns exec "$NS" "$TESTS" --gtest_filter='NWDnsSdAvahi.*' || status=$?

# The daemon goes away and comes back while a listener advertises and a client browses: the
# advertisement must be registered again and the browse must find it again.
start_avahi() {
    launch_avahi
    for _ in $(seq 200); do
        grep -q "Server startup complete" "$T/avahi.log" && return 0
        kill -0 "$AVAHI_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "NWDnsSdNamespace: avahi-daemon did not start:"
    cat "$T/avahi.log"
    return 1
}
FENNOW_DNSSD_DAEMON=1 FENNOW_DNSSD_RESTART_DIR="$T" ip netns exec "$NS" "$TESTS" \
    --gtest_filter='NWDnsSdAvahiRestart.*' &
RESTART_TEST_PID=$!
for _ in $(seq 400); do
    [ -e "$T/advertised" ] && break
    kill -0 "$RESTART_TEST_PID" 2>/dev/null || break
    sleep 0.05
done
if [ -e "$T/advertised" ]; then
    kill "$AVAHI_PID"
    wait "$AVAHI_PID" 2>/dev/null || true
    AVAHI_PID=""
    sleep 0.5
    start_avahi || status=1
fi
wait "$RESTART_TEST_PID" || status=$?
RESTART_TEST_PID=""

# An independent look after the tests: nothing of ours may be left on the network.
leftover=$(ip netns exec "$NS" avahi-browse -tp _talvix-fennow._tcp || true)
if [ -n "$leftover" ]; then
    echo "NWDnsSdNamespace: services left behind:"
    echo "$leftover"
    status=1
fi
exit "$status"
