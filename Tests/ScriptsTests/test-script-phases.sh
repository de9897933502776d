#!/usr/bin/env bash
# scripts/test runs all three phases whatever fails in one of them, then lists every failure by
# phase and test name and exits non-zero. The build script and ctest are stand-ins: the plain
# phase has two failing tests, the sanitizer build fails, the ThreadSanitizer phase passes.
#
# usage: test-script-phases.sh <repository root>
set -euo pipefail
source_root="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/fennow-scripts-XXXXXX")"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/repo/scripts" "$work/bin"
cp "$source_root/scripts/test" "$work/repo/scripts/test"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/install-deps"
cat >"$work/repo/scripts/build" <<'STUB'
#!/bin/sh
echo "build $1" >>"$STUB_LOG"
case "$1" in */build-asan) echo "compiler error" >&2; exit 1 ;; esac
mkdir -p "$1"
STUB
cat >"$work/bin/ctest" <<'STUB'
#!/bin/sh
echo "ctest $(basename "$(pwd)") $*" >>"$STUB_LOG"
case "$(pwd)" in
*/build)
    printf '      Start 12: Suite.First\n12/20 Test #12: Suite.First ....***Failed    0.10 sec\nFAIL: the first broke\n'
    printf '      Start 13: Suite.Third\n13/20 Test #13: Suite.Third ....   Passed    0.10 sec\nquiet\n'
    printf '90%% tests passed, 2 tests failed out of 20\n\nThe following tests FAILED:\n'
    printf '\t 12 - Suite.First (Failed)\n\t 40 - Suite.Second (Timeout)\nErrors while running CTest\n'
    exit 8 ;;
esac
exit 0
STUB
chmod +x "$work/repo/scripts/"* "$work/bin/ctest"

export STUB_LOG="$work/calls"
status=0
PATH="$work/bin:$PATH" FENNOW_SKIP_SANITIZERS=0 "$work/repo/scripts/test" >"$work/out" 2>&1 || status=$?

fail() {
    echo "FAILED: $1"
    echo "--- scripts/test said:"; cat "$work/out"
    echo "--- calls:"; cat "$STUB_LOG"
    exit 1
}
[ "$status" -ne 0 ] || fail "exit status 0 despite failures"
grep -q "^ctest build-tsan .*-L concurrency" "$STUB_LOG" || fail "the ThreadSanitizer phase did not run"
grep -q "^build .*/build-asan" "$STUB_LOG" || fail "the sanitizer build was not attempted"
summary="$(sed -n '/^== Summary/,$p' "$work/out")"
for line in "3 failure(s):" "  plain: Suite.First (Failed)" "  plain: Suite.Second (Timeout)" \
            "  ASan+UBSan: build failed"; do
    grep -qxF -- "$line" <<<"$summary" || fail "the summary lacks \"$line\""
done
grep -qxF "FAIL: the first broke" <<<"$summary" || fail "the summary lacks what the failed test printed"
grep -qxF "quiet" <<<"$summary" && fail "the summary carries a passing test's output"
grep -q "TSan" <<<"$summary" && fail "the passing phase is listed as failed"
echo "scripts/test ran every phase and listed every failure"
