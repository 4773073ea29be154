# shellcheck shell=bash
# Sourced by the scripts here whose programs have a window. Needs the caller's $tmp (a
# folder of its own) and fail(); start_display sets DISPLAY and xvfb (the server's process,
# which the caller's cleanup ends).

# Starts an X server of the script's own on a free display, outside the virtual cameras (they
# are its programs' business). The display is used once a client outside the cameras has
# connected to it: on a busy machine a server once named its display and then accepted no
# client; such a server is ended and another started.
start_display() {
    local attempt
    for attempt in 1 2 3; do
        rm -f "$tmp/display"
        env -u LD_PRELOAD Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
            3>"$tmp/display" </dev/null >"$tmp/xvfb.log" 2>&1 &
        xvfb=$!
        until grep -q '^[0-9]' "$tmp/display" 2>/dev/null; do
            kill -0 "$xvfb" 2>/dev/null || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
            sleep 0.1
        done
        export DISPLAY=:$(cat "$tmp/display")
        for _ in $(seq 50); do
            env -u LD_PRELOAD xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
            kill -0 "$xvfb" 2>/dev/null || break
            sleep 0.1
        done
        echo "Xvfb on $DISPLAY (attempt $attempt) accepts no client: $(cat "$tmp/xvfb.log")" >&2
        kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
        xvfb=
    done
    fail "no X server accepted a client"
}
