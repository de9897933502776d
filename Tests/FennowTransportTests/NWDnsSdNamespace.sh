#!/usr/bin/env bash
# Runs the DNS-SD tests (NWDnsSdAvahi.*) against a real avahi-daemon that can only ever multicast
# on the loopback interface of a network namespace made for this run, with a private system bus
# (see Tests/Support/avahi-namespace.sh).
#
# Usage: NWDnsSdNamespace.sh <FennowTransportTests executable>
# Exit code 77 (a skip for ctest), with the reason on one line, when not root, when a network
# namespace cannot be made here, or when a tool is missing.
set -euo pipefail

TESTS="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../Support/avahi-namespace.sh"
RESTART_TEST_PID=""
stop_restart_test() { avahi_stop_pid "$RESTART_TEST_PID"; }
AVAHI_EXTRA_CLEANUP=stop_restart_test
avahi_namespace_up NWDnsSdNamespace fennow-mdns avahi-browse

# The gtest cases check the advertisement with NWFennowClient and with avahi-browse -rtp.
status=0
FENNOW_DNSSD_DAEMON=1 in_namespace "$TESTS" --gtest_filter='NWDnsSdAvahi.*' || status=$?

# The daemon goes away and comes back while a listener advertises and a client browses: the
# advertisement must be registered again and the browse must find it again. Each step waits for the
# test to say it is there (a file in $T), as long as the test runs.
FENNOW_DNSSD_DAEMON=1 FENNOW_DNSSD_RESTART_DIR="$T" nsenter --net="$NS_NET" -- "$TESTS" \
    --gtest_filter='NWDnsSdAvahiRestart.*' &
RESTART_TEST_PID=$!
test_says() {
    until [ -e "$T/$1" ]; do
        kill -0 "$RESTART_TEST_PID" 2>/dev/null || return 1
        sleep 0.05
    done
}
if test_says advertised; then
    avahi_stop_daemon
    # Started again once the test saw it go, so the loss and the return are two events it sees.
    test_says lost || true
    avahi_start_daemon || status=1
fi
wait "$RESTART_TEST_PID" || status=$?
RESTART_TEST_PID=""

# An independent look after the tests: nothing of ours may be left on the network.
leftover=$(in_namespace avahi-browse -tp _talvix-fennow._tcp || true)
if [ -n "$leftover" ]; then
    echo "NWDnsSdNamespace: services left behind:"
    echo "$leftover"
    status=1
fi
exit "$status"
