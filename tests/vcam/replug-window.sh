#!/usr/bin/env bash
# replug-window.sh PROGRAM
#
# The application as vcam-run starts it, with a scenario whose camera is pulled out and
# plugged in again (replug): its udev monitor hears the camera go and come back, in that
# order (its debug log says so). PROGRAM runs on the offscreen
# platform with a temporary home of its own (TEST_NSS_WRAPPER, libnss_wrapper.so); VCAM_RUN,
# VCAM_LIBRARY and VCAM_DESCRIBE name the virtual camera (see README.md here).
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: replug-window.sh PROGRAM" >&2; exit 2; }
program=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/replug-window.XXXXXX")
running=
fail() {
    echo "FAIL: $*" >&2
    [ -f "$tmp/program.log" ] && tail -30 "$tmp/program.log" >&2
    exit 1
}
cleanup() {
    if [ -n "$running" ] && kill "$running" 2>/dev/null; then
        wait "$running" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/home"
echo "tester:x:$(id -u):$(id -g):tester:$tmp/home:/bin/sh" >"$tmp/passwd"
echo "testers:x:$(id -g):" >"$tmp/group"
export VCAM_LIBRARY VCAM_DESCRIBE VCAM_LOG=$tmp/calls
NSS_WRAPPER_PASSWD=$tmp/passwd NSS_WRAPPER_GROUP=$tmp/group LD_PRELOAD=$TEST_NSS_WRAPPER \
    QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="default.debug=true" \
    "$VCAM_RUN" replug -- "$program" >"$tmp/program.log" 2>&1 &
running=$!

# Waits until the command $1... succeeds, while the program runs.
wait_until() {
    until "$@"; do
        kill -0 "$running" 2>/dev/null || fail "the program ended"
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

wait_until came_back
echo "the program heard the camera go and come back: $(events)"
