#!/usr/bin/env bash
# symbolizer-check.sh PROBE SUPPRESSIONS
#
# The ThreadSanitizer tests rely on reports that name functions: their suppressions match
# names. This runs the probe (a deliberate race in tsanprobe::racyWrite) twice: without
# suppressions the report must name the function, and with the probe's suppression file the
# race must be suppressed. Either failing means the suppressions of the real tests match
# nothing, so their reports of Qt's and GLib's internal races would fail them for no fault.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: symbolizer-check.sh PROBE SUPPRESSIONS" >&2; exit 2; }
probe=$1
suppressions=$2
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if ! command -v llvm-symbolizer >/dev/null; then
    fail "llvm-symbolizer is not on PATH: install Debian's package llvm (scripts/packages.txt" \
        "lists it). Without it ThreadSanitizer cannot name functions and tsan.supp matches nothing."
fi

report=$(TSAN_OPTIONS="halt_on_error=0 exitcode=66" "$probe" 2>&1 || true)
if ! grep -q 'WARNING: ThreadSanitizer: data race' <<<"$report"; then
    echo "$report" >&2
    fail "ThreadSanitizer reported no race in the probe: is it built with -fsanitize=thread?"
fi
if ! grep -q 'tsanprobe::racyWrite' <<<"$report"; then
    echo "$report" >&2
    fail "ThreadSanitizer's report does not name the probe's function, although" \
        "$(command -v llvm-symbolizer) is there: the suppressions of the tests match nothing."
fi

status=0
report=$(TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$suppressions" "$probe" 2>&1) ||
    status=$?
if [ "$status" -ne 0 ] || grep -q 'ThreadSanitizer' <<<"$report"; then
    echo "$report" >&2
    fail "the suppression file $suppressions did not suppress the probe's race (status $status)"
fi
echo "ThreadSanitizer names functions ($(command -v llvm-symbolizer)) and suppressions match them."
