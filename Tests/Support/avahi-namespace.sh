# Sourced by test scripts (bash, set -euo pipefail) that need a real avahi-daemon which can only ever multicast
# on the loopback interface of a network namespace made for this run, with a private system bus. Everything
# started here is a child of the calling script, stopped by pid; state lives under a temp dir.
#
#   avahi_namespace_up LABEL PREFIX [TOOL...]
#       Checks for root and the tools (ip, unshare, nsenter, dbus-daemon, avahi-daemon and any TOOL given), makes
#       the temp dir $T, the namespace with lo up, starts the bus (DBUS_SYSTEM_BUS_ADDRESS is exported) and the
#       daemon, and installs an EXIT trap that stops them. Exits 77 (a skip for ctest) with one line saying why
#       when the machine cannot give us this; exits 1 with the daemon's log when it does not start.
#       LABEL starts every message; PREFIX is kept for the callers' messages only.
#   in_namespace COMMAND [ARG...]
#       Runs COMMAND in the namespace. A shell function: started with & its pid is a subshell's; a child to be
#       stopped by pid is started as `nsenter --net="$NS_NET" -- COMMAND... &` (nsenter execs into COMMAND).
#
# The namespace is held by a child process (unshare --net), not named with `ip netns add`: that one mounts
# /run/netns on the machine, and the mount stays until the next reboot. When the holder is stopped, nothing of
# the namespace is left.
#   avahi_start_daemon / avahi_stop_daemon
#       Start the daemon again (returns 1 after printing its log when it does not come up) or stop it.
#   avahi_stop_pid PID
#       Stop one child of the caller and reap it; nothing when PID is empty.
#   AVAHI_EXTRA_CLEANUP
#       A command the EXIT trap runs first, for children of the caller's own.

T=""
NS=""
NS_PID=""
NS_NET=""
BUS_PID=""
AVAHI_PID=""
AVAHI_LABEL=""
AVAHI_EXTRA_CLEANUP=""

avahi_stop_pid() {
    if [ -n "$1" ]; then
        kill "$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
    fi
}

avahi_namespace_cleanup() {
    if [ -n "$AVAHI_EXTRA_CLEANUP" ]; then
        $AVAHI_EXTRA_CLEANUP || true
    fi
    avahi_stop_pid "$AVAHI_PID"
    avahi_stop_pid "$BUS_PID"
    avahi_stop_pid "$NS_PID"
    if [ -n "$T" ]; then
        rm -rf "$T"
    fi
}

in_namespace() {
    nsenter --net="$NS_NET" -- "$@"
}

# The daemon gets a /run of its own (a private mount namespace, unshare's default propagation keeps the mount
# from the machine), so its pid file and socket stay under this run's state and a daemon of the machine is
# never seen or touched. The pid is the daemon's: nsenter, unshare and sh all exec into it.
avahi_start_daemon() {
    nsenter --net="$NS_NET" -- unshare --mount --propagation private sh -c 'mount -t tmpfs -o mode=0755 fennow-run /run &&
        exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits' sh "$T/avahi.conf" >"$T/avahi.log" 2>&1 &
    AVAHI_PID=$!
    for _ in $(seq 200); do
        grep -q "Server startup complete" "$T/avahi.log" && return 0
        kill -0 "$AVAHI_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "$AVAHI_LABEL: avahi-daemon did not start:"
    cat "$T/avahi.log"
    return 1
}

avahi_stop_daemon() {
    avahi_stop_pid "$AVAHI_PID"
    AVAHI_PID=""
}

avahi_namespace_up() {
    AVAHI_LABEL="$1"
    local prefix="$2"
    shift 2
    if [ "$(id -u)" -ne 0 ]; then
        echo "$AVAHI_LABEL: needs root for a network namespace; skipped"
        exit 77
    fi
    local tool
    for tool in ip unshare nsenter dbus-daemon avahi-daemon "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "$AVAHI_LABEL: $tool not installed; skipped"
            exit 77
        fi
    done

    T=$(mktemp -d)
    trap avahi_namespace_cleanup EXIT

    # Root is not always enough (a container without CAP_SYS_ADMIN, a kernel without namespaces).
    if ! unshare --net true 2>"$T/netns.log"; then
        echo "$AVAHI_LABEL: cannot create a network namespace on this machine ($(head -n1 "$T/netns.log")); skipped"
        exit 77
    fi
    # The holder: unshare execs into sleep, which lives in the new namespace until the EXIT trap stops it.
    unshare --net sleep infinity &
    NS_PID=$!
    NS="$prefix-$NS_PID"
    NS_NET="/proc/$NS_PID/ns/net"
    local ours
    ours="$(readlink /proc/self/ns/net)"
    for _ in $(seq 600); do
        [ "$(readlink "/proc/$NS_PID/ns/net" 2>/dev/null)" != "$ours" ] && break
        sleep 0.05
    done
    if ! kill -0 "$NS_PID" 2>/dev/null || [ "$(readlink "/proc/$NS_PID/ns/net")" = "$ours" ]; then
        echo "$AVAHI_LABEL: the process holding the network namespace did not come up"
        exit 1
    fi
    in_namespace ip link set lo up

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

    avahi_start_daemon || exit 1
}
