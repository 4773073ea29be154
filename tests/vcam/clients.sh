#!/usr/bin/env bash
# Independent V4L2 clients against the virtual camera. Runs under vcam-run (VCAM_NODES
# and VCAM_SCENARIO set); the first argument names the check.
#   formats               v4l2-ctl --list-formats-ext lists the first node's formats and
#                         sizes exactly as the scenario's format lines give them, in order
#   stream FOURCC WxH N   v4l2-ctl --stream-mmap --stream-count=N streams N frames
#   ffmpeg FORMAT WxH N   ffmpeg -f v4l2 captures N frames and decodes them, each frame as
#                         it came; their stamped frame numbers increase
#   gstreamer jpeg|yuy2 WxH N
#                         gst-launch-1.0 v4l2src captures N frames (Motion-JPEG through
#                         jpegdec, or raw YUY2) and converts them to RGB; the stamped frame
#                         numbers increase
#   guvcview FOURCC WxH N guvcview (through libv4l2, which makes raw system calls) saves N
#                         photos and exits; their stamped frame numbers increase
#   ffplay FORMAT WxH N   ffplay, with its sound output on, shows N frames
#   qv4l2 N               qv4l2 starts capturing (Ctrl+V) and dequeues N frames
#   compliance            v4l2-compliance -s (streaming): no test fails
#   stream-poll N         v4l2-ctl --stream-poll on a camera that stalls after N frames gets
#                         those N and then times out in select instead of spinning
set -euo pipefail

node=${VCAM_NODES%% *}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vcam-clients.XXXXXX")
started=() # clients started here, killed on exit (a client's own exit may hang once the
           # check is done with it: ffplay exits from its signal handler)
xvfb=      # the X server, ended after them
cleanup() {
    local pid
    for pid in "${started[@]}"; do
        kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    done
    if [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; then
        wait "$xvfb" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

source "$(dirname "$0")/display.sh"

# Waits until the command $3... prints a number of at least $2, while process $1 (a client
# that runs until it is ended) lives; a client that ends before fails the check.
wait_for_count() {
    local pid=$1 count=$2 got
    shift 2
    for (( ; ; )); do
        got=$("$@" || true)
        [ "${got:-0}" -ge "$count" ] && return 0
        kill -0 "$pid" 2>/dev/null ||
            fail "the client ended with $got of $count:"$'\n'"$(tail -20 "$tmp/out")"
        sleep 0.1
    done
}

# Frames the clients dequeued from the first node so far, by the call log.
dequeued_frames() {
    grep -c "^ioctl $node VIDIOC_DQBUF index=" "$VCAM_LOG" 2>/dev/null || true
}

# Checks that the RGB file $1 holds $2 frames of size $3 (WxH) whose stamped numbers increase,
# and prints the numbers; what the file holds is named in the failure as $4.
rgb_frames_in_order() {
    local file=$1 count=$2 size=$3 what=$4 bytes numbers last=-1
    bytes=$(stat -c %s "$file")
    [ "$bytes" -eq $((count * ${size%x*} * ${size#*x} * 3)) ] ||
        fail "$bytes bytes $what, not $count frames of $size"
    numbers=$("$VCAM_STAMPREAD" "${size%x*}" "${size#*x}" "$file" | tr '\n' ' ')
    for n in $numbers; do
        [ "$n" -gt "$last" ] || fail "frame numbers do not increase: $numbers"
        last=$n
    done
    echo "$numbers"
}

# "FOURCC size" lines of the scenario's first section, sizes as the scenario writes them.
scenario_sizes() {
    awk '/^\[/ { n++ } n == 1 && /^format *=/ {
        sub(/#.*/, ""); sub(/^format *= */, "");
        for (i = 2; i <= NF; i++) print $1, $i }' "$VCAM_SCENARIO"
}

case ${1:-} in
formats)
    want=$(scenario_sizes)
    listing=$(v4l2-ctl -d "$node" --list-formats-ext)
    got=$(echo "$listing" | awk -F"'" '
        /\[[0-9]+\]: / { fourcc = $2 }
        /Size: Discrete/ { n = split($0, w, " "); print fourcc, w[n] }
        /Size: Stepwise/ { split($0, w, " "); split(w[8], st, "/");
                           print fourcc, w[3] "-" w[5] "/" st[1] "x" st[2] }
        /Size: Continuous/ { split($0, w, " "); print fourcc, w[3] "-" w[5] "/1x1" }')
    [ -n "$want" ] || fail "no format lines in $VCAM_SCENARIO"
    if [ "$want" != "$got" ]; then
        echo "$listing" >&2
        fail "listed sizes differ from the scenario: wanted"$'\n'"$want"$'\n'"got"$'\n'"$got"
    fi
    echo "$(echo "$got" | wc -l) sizes listed as the scenario says"
    ;;
stream)
    fourcc=$2 size=$3 count=$4
    export VCAM_LOG=$tmp/calls
    v4l2-ctl -d "$node" --set-fmt-video="width=${size%x*},height=${size#*x},pixelformat=$fourcc" \
        --stream-mmap --stream-count="$count" --stream-to="$tmp/out" || fail "v4l2-ctl failed"
    dequeued=$(grep -c "^ioctl $node VIDIOC_DQBUF index=" "$tmp/calls" || true)
    [ "$dequeued" -ge "$count" ] || fail "v4l2-ctl dequeued $dequeued frames, not $count"
    grep -q "^ioctl $node VIDIOC_STREAMOFF" "$tmp/calls" || fail "the stream was not turned off"
    if [ "$fourcc" = YUYV ]; then
        bytes=$(stat -c %s "$tmp/out")
        [ "$bytes" -eq $((count * ${size%x*} * ${size#*x} * 2)) ] ||
            fail "$bytes bytes for $count YUYV frames of $size"
    else
        frames=$(ffprobe -v error -f mjpeg -count_frames -show_entries \
            stream=width,height,nb_read_frames -of csv=p=0 "$tmp/out")
        [ "$frames" = "${size%x*},${size#*x},$count" ] ||
            fail "the stream file holds '$frames' (width,height,frames), not $size x $count"
    fi
    echo "$count $fourcc frames of $size streamed"
    ;;
ffmpeg)
    format=$2 size=$3 count=$4
    # Passthrough: each frame the camera sent, once. By default ffmpeg makes the output's rate
    # constant, repeating a frame that came late on a loaded machine.
    ffmpeg -nostdin -hide_banner -loglevel error -f v4l2 -input_format "$format" \
        -video_size "$size" -i "$node" -frames:v "$count" -fps_mode passthrough \
        -f rawvideo -pix_fmt rgb24 "$tmp/out.rgb" || fail "ffmpeg failed"
    numbers=$(rgb_frames_in_order "$tmp/out.rgb" "$count" "$size" decoded)
    echo "ffmpeg decoded $count $format frames of $size, numbers $numbers"
    ;;
gstreamer)
    kind=$2 size=$3 count=$4
    caps="width=${size%x*},height=${size#*x}"
    case $kind in
    jpeg) source=(image/jpeg,"$caps" ! jpegdec) ;;
    yuy2) source=(video/x-raw,format=YUY2,"$caps") ;;
    *) fail "no GStreamer source kind '$kind'" ;;
    esac
    gst-launch-1.0 -q v4l2src device="$node" num-buffers="$count" ! "${source[@]}" \
        ! videoconvert ! video/x-raw,format=RGB ! filesink location="$tmp/out.rgb" ||
        fail "the GStreamer pipeline failed"
    numbers=$(rgb_frames_in_order "$tmp/out.rgb" "$count" "$size" converted)
    echo "GStreamer took $count $kind frames of $size, numbers $numbers"
    ;;
guvcview)
    fourcc=$2 size=$3 count=$4
    start_display
    # A photo every 0.2 s from the preview's stream, then the program ends by itself. Without
    # its control window (-g none): on a loaded machine that window now and then crashed the
    # program as it came up. Its settings file goes to a home of this check's own.
    mkdir -p "$tmp/home"
    status=0
    HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config guvcview -g none -d "$node" -a none \
        -f "$fourcc" -x "$size" -i "$tmp/shot.png" -t 0.2 -n "$count" -e >"$tmp/out" 2>&1 ||
        status=$?
    [ "$status" -eq 0 ] || fail "guvcview ended with status $status:"$'\n'"$(tail -20 "$tmp/out")"
    photos=$(find "$tmp" -name 'shot-*.png' | wc -l)
    [ "$photos" -eq "$count" ] || fail "guvcview saved $photos photos, not $count"
    ffmpeg -nostdin -hide_banner -loglevel error -i "$tmp/shot-%d.png" -f rawvideo \
        -pix_fmt rgb24 "$tmp/out.rgb" || fail "the photos do not decode"
    numbers=$(rgb_frames_in_order "$tmp/out.rgb" "$count" "$size" "in the photos")
    echo "guvcview saved $count $fourcc photos of $size, frame numbers $numbers"
    ;;
ffplay)
    format=$2 size=$3 count=$4
    start_display
    # showinfo logs each frame that reaches the display. Sound stays on: ffplay opens its
    # audio output at start whether or not the input has sound.
    ffplay -hide_banner -nostats -loglevel info -f v4l2 -input_format "$format" \
        -video_size "$size" -i "$node" -vf showinfo </dev/null >"$tmp/out" 2>&1 &
    started+=($!)
    wait_for_count "${started[-1]}" "$count" grep -c "Parsed_showinfo.* n: *[0-9]* pts:" "$tmp/out"
    grep -q "Parsed_showinfo.* n: *0 .* s:$size " "$tmp/out" ||
        fail "ffplay's frames are not of $size: $(grep -m1 Parsed_showinfo "$tmp/out")"
    echo "ffplay showed $count $format frames of $size"
    ;;
qv4l2)
    count=$2
    export VCAM_LOG=$tmp/calls
    start_display
    # Under heavy load qv4l2 has now and then found no display that a client had just reached;
    # that start is told and repeated, up to three times, with the server's own log.
    window=
    for attempt in 1 2 3; do
        qv4l2 -d "$node" </dev/null >"$tmp/out" 2>&1 &
        started+=($!)
        qv4l2=${started[-1]}
        while [ -z "$window" ] && kill -0 "$qv4l2" 2>/dev/null; do
            window=$(env -u LD_PRELOAD xdotool search --onlyvisible --class qv4l2 2>/dev/null |
                head -1 || true)
            [ -n "$window" ] || sleep 0.1
        done
        [ -n "$window" ] && break
        grep -q "could not connect to display" "$tmp/out" ||
            fail "qv4l2 ended:"$'\n'"$(tail -20 "$tmp/out")"
        echo "qv4l2 (attempt $attempt) could not connect to $DISPLAY; X server" \
            "$(kill -0 "$xvfb" 2>/dev/null && echo running || echo gone):" \
            "$(tail -5 "$tmp/xvfb.log")" >&2
        kill -0 "$xvfb" 2>/dev/null || start_display
    done
    [ -n "$window" ] || fail "qv4l2 found no display three times:"$'\n'"$(tail -20 "$tmp/out")"
    env -u LD_PRELOAD xdotool windowfocus --sync "$window" key --clearmodifiers ctrl+v
    wait_for_count "$qv4l2" "$count" dequeued_frames
    echo "qv4l2 dequeued $count frames"
    ;;
compliance)
    v4l2-compliance -d "$node" -s >"$tmp/report" 2>&1 || true
    total=$(grep "^Total for" "$tmp/report" || true)
    if [ -z "$total" ] || ! echo "$total" | grep -q "Failed: 0,"; then
        grep -E "fail|FAIL|warn" "$tmp/report" >&2 || cat "$tmp/report" >&2
        fail "v4l2-compliance: ${total:-no totals}"
    fi
    echo "$total"
    ;;
stream-poll)
    count=$2
    export VCAM_LOG=$tmp/calls
    v4l2-ctl -d "$node" --stream-mmap --stream-poll --stream-count=$((count + 5)) \
        >"$tmp/out" 2>&1 || true
    grep -q "select timeout" "$tmp/out" || fail "v4l2-ctl did not time out: $(cat "$tmp/out")"
    dequeued=$(grep -c "^ioctl $node VIDIOC_DQBUF index=" "$tmp/calls" || true)
    tries=$(grep -c "^ioctl $node VIDIOC_DQBUF" "$tmp/calls" || true)
    [ "$dequeued" -eq "$count" ] || fail "v4l2-ctl dequeued $dequeued frames, not $count"
    # Readiness comes from the queue: no dequeue is tried without a frame to take.
    [ "$tries" -eq "$count" ] || fail "$tries dequeues tried for $count frames"
    echo "v4l2-ctl got $count frames and then timed out waiting"
    ;;
*)
    echo "usage: clients.sh formats | stream FOURCC WxH N | ffmpeg FORMAT WxH N |" \
        "gstreamer jpeg|yuy2 WxH N | guvcview FOURCC WxH N | ffplay FORMAT WxH N | qv4l2 N |" \
        "compliance | stream-poll N" >&2
    exit 2
    ;;
esac
