#!/usr/bin/env bash
# replug-window.sh PROGRAM
#
# The application as vcam-run starts it, with a scenario whose camera is pulled out and
# plugged in again (replug): its udev monitor hears the camera go and come back, in that order
# (its debug log says so), and once its "camera unplugged" box is answered with the Return
# key the window streams from the camera again (the call log shows the new stream's frames
# dequeued). PROGRAM runs on an X server of the script's own with a temporary home
# (TEST_NSS_WRAPPER, libnss_wrapper.so); VCAM_RUN, VCAM_LIBRARY and VCAM_DESCRIBE name the
# virtual camera (see README.md here).
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: replug-window.sh PROGRAM" >&2; exit 2; }
program=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/replug-window.XXXXXX")
running=
xvfb=
fail() {
    echo "FAIL: $*" >&2
    [ -f "$tmp/program.log" ] && tail -30 "$tmp/program.log" >&2
    exit 1
}
cleanup() {
    if [ -n "$running" ] && kill "$running" 2>/dev/null; then
        wait "$running" 2>/dev/null || true
    fi
    if [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; then
        wait "$xvfb" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
source "$(dirname "$0")/display.sh"

start_display
mkdir -p "$tmp/home"
echo "tester:x:$(id -u):$(id -g):tester:$tmp/home:/bin/sh" >"$tmp/passwd"
echo "testers:x:$(id -g):" >"$tmp/group"
export VCAM_LIBRARY VCAM_DESCRIBE VCAM_LOG=$tmp/calls
NSS_WRAPPER_PASSWD=$tmp/passwd NSS_WRAPPER_GROUP=$tmp/group LD_PRELOAD=$TEST_NSS_WRAPPER \
    QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="default.debug=true" \
    "$VCAM_RUN" replug -- "$program" >"$tmp/program.log" 2>&1 &
running=$!

# Waits until the command $1... succeeds, while the program runs; 120 s only bound a failure.
wait_until() {
    local deadline=$((SECONDS + 120))
    until "$@"; do
        kill -0 "$running" 2>/dev/null || fail "the program ended"
        [ "$SECONDS" -lt "$deadline" ] || fail "gave up waiting for: $*"
        sleep 0.1
    done
}
# The lines of the program's udev events, in order.
events() {
    grep -o 'device [a-z]*: /dev/video0' "$tmp/program.log" 2>/dev/null | tr '\n' ';' || true
}
came_back() {
    case $(events) in
    *"device remove: /dev/video0;"*"device add: /dev/video0;"*) return 0 ;;
    esac
    return 1
}
# The information box's window, once it is shown.
box=
box_shown() {
    box=$(env -u LD_PRELOAD xdotool search --onlyvisible --name '^提示$' 2>/dev/null | head -1 ||
        true)
    [ -n "$box" ]
}
# The call log shows a stream on /dev/video0 started after its unplug (the first call that got
# ENODEV) and at least 3 frames dequeued from it.
streams_again() {
    [ -f "$tmp/calls" ] || return 1
    awk '/^[a-z]+ \/dev\/video0 .* -> ENODEV$/ { gone = 1 }
         gone && /^ioctl \/dev\/video0 VIDIOC_STREAMON/ { on = 1; frames = 0 }
         on && /^ioctl \/dev\/video0 VIDIOC_DQBUF index=/ { frames++ }
         END { exit !(frames >= 3) }' "$tmp/calls"
}

wait_until came_back
echo "the program heard the camera go and come back: $(events)"
wait_until box_shown
env -u LD_PRELOAD xdotool windowfocus --sync "$box" key Return
wait_until streams_again
echo "the window streams from the camera plugged back in"
