#!/usr/bin/env bash
# Runs FennowPhone.FindsTheCompanionByDnsSdWhenNoAddressIsKnown against a real avahi-daemon that can
# only multicast on the loopback interface of a network namespace made for this run, with a private
# system bus. Everything started here is a child of this script, stopped by pid; state lives under
# a temp dir. Exit code 77 (a skip for ctest) when not root or a tool is missing.
#
# Usage: PhoneDnsSdNamespace.sh <FennowPhoneTests executable>
set -euo pipefail

TESTS="$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "PhoneDnsSdNamespace: needs root for ip netns; skipped"
    exit 77
fi
for tool in ip dbus-daemon avahi-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "PhoneDnsSdNamespace: $tool not installed; skipped"
        exit 77
    fi
done

T=$(mktemp -d)
NS="fennow-phone-mdns-$$"
BUS_PID=""
AVAHI_PID=""

cleanup() {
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

ip netns add "$NS"
ip netns exec "$NS" ip link set lo up

dbus-daemon --config-file=/usr/share/dbus-1/system.conf --address="unix:path=$T/system_bus_socket" \
    --nofork --nopidfile --print-address=1 >"$T/bus-address" 2>"$T/bus.log" &
BUS_PID=$!
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$T/system_bus_socket"
for _ in $(seq 100); do
    [ -s "$T/bus-address" ] && break
    sleep 0.05
done

cat >"$T/avahi.conf" <<CONF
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
CONF

# A private /run for the daemon (ip netns exec gives each command its own mount namespace), so a
# daemon of the machine is never seen or touched. The pid is the daemon's: ip and sh exec into it.
ip netns exec "$NS" sh -c 'mount -t tmpfs -o mode=0755 fennow-run /run &&
    exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits' sh "$T/avahi.conf" >"$T/avahi.log" 2>&1 &
AVAHI_PID=$!
for _ in $(seq 200); do
    grep -q "Server startup complete" "$T/avahi.log" && break
    kill -0 "$AVAHI_PID" 2>/dev/null || break
    sleep 0.05
done
grep -q "Server startup complete" "$T/avahi.log" || { echo "PhoneDnsSdNamespace: avahi-daemon did not start:"; cat "$T/avahi.log"; exit 1; }

FENNOW_DNSSD_DAEMON=1 ip netns exec "$NS" "$TESTS" --gtest_filter='FennowPhone.FindsTheCompanionByDnsSd*'
