#!/usr/bin/env bash
# mocked-services-test.sh TEST_BINARY
# Runs inside desktop-session.sh: a private system bus with logind mocked by python3-dbusmock, and a
# file manager mocked on the session bus (all children of this script, stopped by pid), then the
# tests of TEST_BINARY that need them.
set -uo pipefail
T="$FENNOW_DESKTOP_DIR"
/usr/bin/python3 -c 'import dbusmock' 2>/dev/null || { echo "SKIP: python3-dbusmock is not installed" >&2; exit 77; }
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
}
trap cleanup EXIT

dbus-daemon --session --address="unix:path=$T/system_bus" --nofork --nopidfile >"$T/system-bus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$T/system_bus" ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$T/system_bus"

/usr/bin/python3 -m dbusmock --system --template logind >"$T/logind.log" 2>&1 &
pids+=($!)
ok=0
for _ in $(seq 100); do
  if gdbus introspect --system -d org.freedesktop.login1 -o /org/freedesktop/login1 >/dev/null 2>&1; then ok=1; break; fi
  sleep 0.05
done
[ "$ok" = 1 ] || { echo "SKIP: the logind mock did not start" >&2; tail -5 "$T/logind.log" >&2; exit 77; }
gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1 \
  -m org.freedesktop.DBus.Mock.AddSession c1 seat0 1000 tester true >/dev/null || exit 1

/usr/bin/python3 -m dbusmock --session -l "$T/filemanager.calls" org.freedesktop.FileManager1 \
  /org/freedesktop/FileManager1 org.freedesktop.FileManager1 >"$T/filemanager.log" 2>&1 &
pids+=($!)
ok=0
for _ in $(seq 100); do
  if gdbus introspect --session -d org.freedesktop.FileManager1 -o /org/freedesktop/FileManager1 >/dev/null 2>&1; then
    ok=1; break
  fi
  sleep 0.05
done
[ "$ok" = 1 ] || { echo "SKIP: the file manager mock did not start" >&2; exit 77; }
gdbus call --session -d org.freedesktop.FileManager1 -o /org/freedesktop/FileManager1 \
  -m org.freedesktop.DBus.Mock.AddMethod org.freedesktop.FileManager1 ShowItems 'ass' '' '' >/dev/null || exit 1

export XDG_SESSION_ID=c1 FENNOW_MOCK_LOGIND=1 FENNOW_MOCK_FILE_MANAGER_LOG="$T/filemanager.calls"
"$1" --gtest_filter='SessionLockDesktop.*:DesktopActionsDesktop.*'
