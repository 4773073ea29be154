#!/usr/bin/env bash
# installed-test.sh: the installed program, started as a user starts it, in a clean root that
# has the package installed. Run as an unprivileged user from the test kit's directory, which
# scripts/cleanroot fills with this script, xvfb.sh, vcam-run, the demo scenario, the virtual
# camera's device library and vcam-describe, and windowprobe.
#
# The menu entry starts the program; under Xvfb and with the virtual camera's demo scenario
# attached its window is shown with a live preview; closing the window ends it with status 0,
# with the camera closed and its buffers unmapped, and the save folder is in the user's home.
# Package lists: tests/cleanroot/packages-installed.txt
set -euo pipefail

kit=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/installed-test.XXXXXX")
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
cleanup() {
    "$kit/xvfb.sh" stop "$tmp/x" || true
    rm -rf "$tmp"
}
trap cleanup EXIT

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
[ ! -e "$HOME/Image" ] || fail "$HOME/Image exists before the first start"

"$kit/xvfb.sh" start "$tmp/x"
export VCAM_LIBRARY=$kit/libvcam.so VCAM_DESCRIBE=$kit/vcam-describe VCAM_LOG=$tmp/calls
status=0
"$kit/xvfb.sh" run "$tmp/x" "$kit/vcam-run" demo -- "$program" >"$tmp/program.log" 2>&1 &
running=$!
"$kit/xvfb.sh" run "$tmp/x" "$kit/windowprobe" "Tovaki高拍仪" 60 || status=$?
if [ "$status" -ne 0 ]; then
    kill "$running" 2>/dev/null || true
    cat "$tmp/program.log" >&2
    fail "the window with a live preview was not seen"
fi
# Closing the window ends the program; give it a minute (it stops the camera first).
for _ in $(seq 600); do
    kill -0 "$running" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$running" 2>/dev/null; then
    kill "$running"
    cat "$tmp/program.log" >&2
    fail "the program was still running a minute after its window was closed"
fi
wait "$running" || status=$?
[ "$status" -eq 0 ] || { cat "$tmp/program.log" >&2; fail "the program ended with status $status"; }

node=/dev/video0
opens=$(grep -c "^open $node O_RDWR\$" "$tmp/calls" || true)
closes=$(grep -c "^close $node\$" "$tmp/calls" || true)
maps=$(grep -c "^mmap $node " "$tmp/calls" || true)
unmaps=$(grep -c "^munmap $node " "$tmp/calls" || true)
[ "$opens" -ge 1 ] || fail "the program never opened $node"
[ "$opens" -eq "$closes" ] || fail "$node opened $opens times but closed $closes times"
[ "$maps" -eq "$unmaps" ] || fail "$maps buffers of $node mapped but $unmaps unmapped"
[ "$(grep " $node" "$tmp/calls" | tail -n1)" = "close $node" ] ||
    fail "the last call on $node was not its close"
grep -q "^ioctl $node VIDIOC_STREAMOFF" "$tmp/calls" || fail "the stream was never turned off"
[ -d "$HOME/Image" ] || fail "the save folder $HOME/Image was not made"
echo "The installed program showed its window with a live preview, ended with status 0 when" \
    "it was closed, and closed $node ($opens opens, $closes closes, $maps maps, $unmaps unmaps)."
