#!/usr/bin/env bash
# One X server (Xvfb) for the tests of a build, on a display that is free:
#   xvfb.sh start DIR          starts it and notes its display and process in DIR
#   xvfb.sh run DIR COMMAND... runs COMMAND with DISPLAY set to it
#   xvfb.sh stop DIR           ends it
set -euo pipefail

usage() {
    echo "usage: xvfb.sh start|stop DIR, or xvfb.sh run DIR COMMAND..." >&2
    exit 2
}
[ $# -ge 2 ] || usage
action=$1
dir=$2
shift 2

stop_server() {
    [ -f "$dir/pid" ] || return 0
    local pid
    pid=$(cat "$dir/pid")
    if kill "$pid" 2>/dev/null; then
        for _ in $(seq 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
    fi
    rm -f "$dir/pid" "$dir/display"
}

case $action in
start)
    mkdir -p "$dir"
    stop_server # one left behind by an interrupted run
    # Xvfb writes the number of the display it took to descriptor 3 once it accepts clients;
    # the display is used once a client has connected to it (on a busy machine a server once
    # named its display and then accepted no client: it is ended and another started). Its
    # output goes to a log, so that CTest does not wait for it to end.
    for attempt in 1 2 3; do
        rm -f "$dir/display.new"
        Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
            3>"$dir/display.new" </dev/null >"$dir/xvfb.log" 2>&1 &
        echo $! >"$dir/pid"
        for _ in $(seq 600); do
            grep -q '^[0-9]' "$dir/display.new" 2>/dev/null && break
            if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
                echo "Xvfb did not start:" >&2
                cat "$dir/xvfb.log" >&2
                rm -f "$dir/pid"
                exit 1
            fi
            sleep 0.1
        done
        if ! grep -q '^[0-9]' "$dir/display.new" 2>/dev/null; then
            echo "Xvfb took more than a minute to start" >&2
            stop_server
            exit 1
        fi
        for _ in $(seq 50); do
            if DISPLAY=:$(cat "$dir/display.new") xdotool getdisplaygeometry >/dev/null 2>&1; then
                mv "$dir/display.new" "$dir/display"
                echo "Xvfb is on :$(cat "$dir/display")"
                exit 0
            fi
            sleep 0.1
        done
        echo "Xvfb on :$(cat "$dir/display.new") (attempt $attempt) accepts no client:" >&2
        cat "$dir/xvfb.log" >&2
        stop_server
    done
    exit 1
    ;;
stop)
    stop_server
    ;;
run)
    [ $# -ge 1 ] || usage
    if [ ! -s "$dir/display" ]; then
        echo "no Xvfb running for $dir: start it with xvfb.sh start $dir" >&2
        exit 1
    fi
    DISPLAY=:$(cat "$dir/display")
    export DISPLAY
    exec "$@"
    ;;
*)
    usage
    ;;
esac
