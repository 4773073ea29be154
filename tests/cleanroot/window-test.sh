#!/usr/bin/env bash
# window-test.sh PROGRAM
#
# The program's entry point, from outside as a user meets it: PROGRAM started under a fresh
# Xvfb with the virtual camera's demo scenario attached shows its window with a live preview
# (windowprobe reads the frame numbers in it), and closing the window ends it with status 0
# after it closed the camera's node and unmapped its buffers; its save folder is made in the
# home directory of the password database. The tools come from the environment:
#   VCAM_RUN, VCAM_LIBRARY, VCAM_DESCRIBE   the virtual camera (see tests/vcam/README.md)
#   XVFB_SH, WINDOWPROBE                    tests/window/xvfb.sh and the window probe
#   TEST_NSS_WRAPPER                        optional: libnss_wrapper.so, to give the program a
#                                           temporary home of its own instead of the user's
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: window-test.sh PROGRAM" >&2; exit 2; }
program=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/window-test.XXXXXX")
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
cleanup() {
    "$XVFB_SH" stop "$tmp/x" || true
    rm -rf "$tmp"
}
trap cleanup EXIT

preload=()
if [ -n "${TEST_NSS_WRAPPER:-}" ]; then
    home=$tmp/home
    mkdir -p "$home"
    echo "tester:x:$(id -u):$(id -g):tester:$home:/bin/sh" >"$tmp/passwd"
    echo "testers:x:$(id -g):" >"$tmp/group"
    preload=(env NSS_WRAPPER_PASSWD="$tmp/passwd" NSS_WRAPPER_GROUP="$tmp/group"
        LD_PRELOAD="$TEST_NSS_WRAPPER")
else
    home=$(getent passwd "$(id -u)" | cut -d: -f6)
fi
[ ! -e "$home/Image" ] || fail "$home/Image exists before the program starts"

"$XVFB_SH" start "$tmp/x" >/dev/null
export VCAM_LIBRARY VCAM_DESCRIBE VCAM_LOG=$tmp/calls
status=0
"$XVFB_SH" run "$tmp/x" "${preload[@]}" "$VCAM_RUN" demo -- "$program" >"$tmp/program.log" 2>&1 &
running=$!
"$XVFB_SH" run "$tmp/x" "$WINDOWPROBE" "Tovaki高拍仪" 60 || status=$?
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
[ -d "$home/Image" ] || fail "the save folder $home/Image was not made"
echo "$program showed its window with a live preview, ended with status 0 when it was closed," \
    "and closed $node ($opens opens, $closes closes, $maps maps, $unmaps unmaps)."
