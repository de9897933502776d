#!/usr/bin/env bash
# Tests/Support/avahi-namespace.sh leaves nothing on the machine: after a script that made its network namespace,
# bus and avahi-daemon ends, the machine's mounts (/run/netns above all, which `ip netns add` mounts until the next
# reboot) and /run/netns's entries are as they were, and none of its processes is left. Needs what the DNS-SD
# tests need (root, a network namespace, avahi-daemon): exit 77 with the reason otherwise.
#
# usage: avahi-namespace-leaves-nothing.sh <repository root>
set -euo pipefail
source_root="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/fennow-netns-XXXXXX")"
trap 'rm -rf "$work"' EXIT

machine_state() {
  findmnt -rn -o TARGET | grep -E '^/run/netns(/|$)|fennow' || true
  ls -A /run/netns 2>/dev/null || true
}
before="$(machine_state)"

# A user of the helper: brings everything up, checks the namespace, says what it started, ends.
status=0
bash -c '
  set -euo pipefail
  source "$1/Tests/Support/avahi-namespace.sh"
  avahi_namespace_up LeavesNothing fennow-leaves-nothing
  [ "$(readlink /proc/self/ns/net)" != "$(in_namespace readlink /proc/self/ns/net)" ] ||
    { echo "FAIL: in_namespace ran in the machine'"'"'s namespace"; exit 1; }
  in_namespace ip -o link show | grep -q " lo:.*UP" || { echo "FAIL: lo is not up in the namespace"; exit 1; }
  echo "$NS_PID $BUS_PID $AVAHI_PID" >"$2/pids"
  readlink "$NS_NET" >"$2/namespace"
' bash "$source_root" "$work" >"$work/out" 2>&1 || status=$?
if [ "$status" = 77 ]; then
  echo "SKIP: $(tail -1 "$work/out")"
  exit 77
fi
[ "$status" = 0 ] || { echo "FAIL: the helper's user ended with $status:"; cat "$work/out"; exit 1; }

for pid in $(cat "$work/pids"); do
  ! kill -0 "$pid" 2>/dev/null || { echo "FAIL: process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) was left running"; exit 1; }
done
# Nothing runs in the namespace any more (a daemon whose pid was a subshell's would).
namespace="$(cat "$work/namespace")"
for link in /proc/[0-9]*/ns/net; do
  if [ "$(readlink "$link" 2>/dev/null)" = "$namespace" ]; then
    pid="${link#/proc/}"; pid="${pid%%/*}"
    echo "FAIL: process $pid ($(cat "/proc/$pid/cmdline" 2>/dev/null | tr '\0' ' ')) is left in the namespace"
    exit 1
  fi
done
after="$(machine_state)"
if [ "$before" != "$after" ]; then
  echo "FAIL: the machine's mounts or /run/netns changed"
  echo "--- before:"; echo "$before"
  echo "--- after:"; echo "$after"
  exit 1
fi
echo "the namespace, its bus and its daemon left nothing behind"
