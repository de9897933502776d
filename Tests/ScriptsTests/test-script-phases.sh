#!/usr/bin/env bash
# scripts/test runs all four phases whatever fails in one of them, then lists every skipped test with
# its reason and every failure by phase and test name, and exits non-zero; passed tests stay off the terminal. The build script, the fuzz
# script and ctest are stand-ins: the plain phase has two failing tests, the sanitizer build fails, the
# ThreadSanitizer phase passes with two tests skipped, and one fuzz target finds a crash.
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
cat >"$work/repo/scripts/fuzz" <<'STUB'
#!/bin/sh
echo "fuzz $*" >>"$STUB_LOG"
echo "fuzz-message_decode: no finding (9000 runs in $1 s)"
echo "FAILED: fuzz-pairing_uri: SUMMARY: AddressSanitizer: heap-buffer-overflow (input in build-fuzz/findings/)"
exit 1
STUB
cat >"$work/bin/ctest" <<'STUB'
#!/bin/sh
echo "ctest $(basename "$(pwd)") $*" >>"$STUB_LOG"
junit="" previous=""
for arg in "$@"; do [ "$previous" = --output-junit ] && junit="$arg"; previous="$arg"; done
case "$(pwd)" in
*/build-tsan)
    cat >"$junit" <<'XML'
<testsuite tests="3" skipped="2">
  <testcase name="Escaper.Zsh" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>[ RUN      ] Escaper.Zsh
/src/EscaperTests.cpp:178: Skipped
/bin/zsh is not installed

[  SKIPPED ] Escaper.Zsh (0 ms)
</system-out></testcase>
  <testcase name="Desktop.Tray" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>starting
desktop-session: SKIP: trayer is not installed
</system-out></testcase>
  <testcase name="Suite.Passes" status="run"><system-out>SKIP: not this one</system-out></testcase>
</testsuite>
XML
    ;;
*/build)
    # Suite.First's assertion is early in a long output; in ctest's log passing tests' lines follow it.
    {
        printf '<testsuite tests="3" failures="2">\n'
        printf '<testcase name="Suite.First" status="fail"><failure message=""/><system-out>[ RUN      ] First.Case\n'
        printf '/src/FirstTests.cpp:12: Failure\nValue of: broke()\n  Actual: false\nExpected: true\n&lt;why&gt;\n\n'
        for i in $(seq 1 80); do printf 'noise line %s\n' "$i"; done
        printf 'FAIL: the first broke\n</system-out></testcase>\n'
        printf '<testcase name="Suite.Third" status="run"><system-out>quiet\n</system-out></testcase>\n'
        printf '<testcase name="Suite.Second" status="fail"><failure message=""/><system-out>waiting\n</system-out></testcase>\n'
        printf '</testsuite>\n'
    } >"$junit"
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
grep -q "^fuzz [0-9]" "$STUB_LOG" || fail "the fuzz phase did not run"
summary="$(sed -n '/^== Summary/,$p' "$work/out")"
for line in "2 skipped:" "  TSan: Escaper.Zsh: /bin/zsh is not installed" "  TSan: Desktop.Tray: trayer is not installed" \
            "4 failure(s):" "  plain: Suite.First (Failed)" "  plain: Suite.Second (Timeout)" \
            "  ASan+UBSan: build failed" \
            "  fuzz: fuzz-pairing_uri: SUMMARY: AddressSanitizer: heap-buffer-overflow (input in build-fuzz/findings/)"; do
    grep -qxF -- "$line" <<<"$summary" || fail "the summary lacks \"$line\""
done
grep -qxF "  FAIL: the first broke" <<<"$summary" || fail "the summary lacks what the failed test printed"
grep -q "quiet" <<<"$summary" && fail "the summary carries a passing test's output"
# Each failed test's own output, the assertion (with its message) before the last lines it printed.
first="$(sed -n '/^--- plain: Suite.First$/,/^--- /p' <<<"$summary")"
for line in "  /src/FirstTests.cpp:12: Failure" "  Value of: broke()" "    Actual: false" "  Expected: true" "  <why>" \
            "  noise line 80"; do
    grep -qxF -- "$line" <<<"$first" || fail "the failed test's excerpt lacks \"$line\""
done
[ "$(grep -nxF "  Expected: true" <<<"$first" | head -1 | cut -d: -f1)" -lt \
  "$(grep -nxF "  noise line 80" <<<"$first" | cut -d: -f1)" ] || fail "the assertion is not shown first"
grep -qxF "  noise line 20" <<<"$first" && fail "the excerpt is not cut to the test's last lines"
grep -qxF -- "--- plain: Suite.Second" <<<"$summary" || fail "the second failed test has no excerpt"
grep -qxF "  waiting" <<<"$summary" || fail "the second failed test's output is missing"
failure_list="$(sed -n '/failure(s):$/,$p' <<<"$summary")"
grep -q "TSan" <<<"$failure_list" && fail "the passing phase is listed as failed"
grep -q "Suite.Passes" <<<"$summary" && fail "a test that ran is listed as skipped"
# While the phases run, the terminal shows a test that did not pass in full, and a passed one not at all.
progress="$(sed '/^== Summary/,$d' "$work/out")"
grep -q "Suite.Third\|^quiet$" <<<"$progress" && fail "the terminal shows a passed test"
grep -qxF "FAIL: the first broke" <<<"$progress" || fail "the terminal lacks what the failed test printed"
echo "scripts/test ran every phase and listed every skip and failure"
