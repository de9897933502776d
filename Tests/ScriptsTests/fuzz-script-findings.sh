#!/usr/bin/env bash
# scripts/fuzz runs every target it built, each for the given seconds, says one line per target and
# exits 1 with a "FAILED:" line naming a target that found something. The build script is a stand-in
# that "builds" three targets: two find nothing, one crashes as a sanitizer would.
#
# usage: fuzz-script-findings.sh <repository root>
set -euo pipefail
source_root="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/fennow-scripts-XXXXXX")"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/repo/scripts"
cp "$source_root/scripts/fuzz" "$work/repo/scripts/fuzz"
cat >"$work/repo/scripts/build" <<'STUB'
#!/bin/bash
[ "$BUILD_TARGET" = fuzz_targets ] || { echo "built $BUILD_TARGET, not the fuzz targets"; exit 1; }
mkdir -p "$1/fuzz"
for name in calm quiet; do
    printf '#!/bin/sh\necho "$*" >"%s/%s.args"\necho "Done 123 runs in 2 second(s)"\n' "$1" "$name" >"$1/fuzz/fuzz-$name"
done
cat >"$1/fuzz/fuzz-crashy" <<'T'
#!/bin/sh
echo "==1==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x1"
echo "SUMMARY: AddressSanitizer: heap-buffer-overflow x.cpp:3 in parse"
exit 1
T
chmod +x "$1/fuzz/"*
STUB
chmod +x "$work/repo/scripts/"*

status=0
FENNOW_NO_INSTALL=1 "$work/repo/scripts/fuzz" 2 >"$work/out" 2>&1 || status=$?
fail() {
    echo "FAILED: $1"
    echo "--- scripts/fuzz said (exit status $status):"; cat "$work/out"
    exit 1
}
[ "$status" -eq 1 ] || fail "exit status $status, not 1 for a finding"
grep -qx "fuzz-calm: no finding (123 runs in 2 s)" "$work/out" || fail "no line for a target without finding"
grep -qx "fuzz-quiet: no finding (123 runs in 2 s)" "$work/out" || fail "the second target did not run"
grep -q "^FAILED: fuzz-crashy: SUMMARY: AddressSanitizer: heap-buffer-overflow x.cpp:3 in parse" "$work/out" ||
    fail "the finding is not named"
grep -q -- "-max_total_time=2 " "$work/repo/build-fuzz/calm.args" || fail "the seconds were not passed on"
grep -q -- "-artifact_prefix=$work/repo/build-fuzz/findings/fuzz-calm-" "$work/repo/build-fuzz/calm.args" ||
    fail "a finding's input would not go to build-fuzz/findings"
echo "scripts/fuzz ran every target and named the finding"
