#!/usr/bin/env bash
# installed-test.sh: the installed program, started as a user starts it, in a clean root that
# has the package installed. Run as an unprivileged user from the test kit's directory, which
# scripts/cleanroot fills with this script, window-test.sh, xvfb.sh, vcam-run, the demo
# scenario, the virtual camera's device library and vcam-describe, and windowprobe.
#
# The menu entry names the installed program and icon; window-test.sh then runs the program
# that the menu entry starts (its window with a live preview, status 0 on closing, the camera
# closed, the save folder in the user's home).
# Package lists: tests/cleanroot/packages-installed.txt
set -euo pipefail

kit=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

for binary in "$kit/libvcam.so" "$kit/vcam-describe" "$kit/windowprobe"; do
    missing=$(ldd "$binary" | grep 'not found' || true)
    [ -z "$missing" ] || fail "the test kit's $binary lacks libraries (add their packages to" \
        "tests/cleanroot/packages-installed.txt): $missing"
done

entry=/usr/share/applications/org.tovaki.Tovaki.desktop
[ -f "$entry" ] || fail "no menu entry $entry"
program=$(sed -n 's/^Exec=//p' "$entry")
icon=$(sed -n 's/^Icon=//p' "$entry")
command -v "$program" >/dev/null || fail "the menu entry's program '$program' is not on PATH"
for size in 16 32 48 64 128 256; do
    [ -f "/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png" ] ||
        fail "no $size-pixel icon '$icon' in the hicolor theme"
done

export VCAM_RUN=$kit/vcam-run VCAM_LIBRARY=$kit/libvcam.so VCAM_DESCRIBE=$kit/vcam-describe
export XVFB_SH=$kit/xvfb.sh WINDOWPROBE=$kit/windowprobe
exec "$kit/window-test.sh" "$(command -v "$program")"
