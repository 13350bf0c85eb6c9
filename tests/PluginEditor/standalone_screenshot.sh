#!/bin/sh
# Opens the Standalone app on the display it is given (run under own_display.py), waits for its window to show the
# editor, and saves a screenshot of that window. Fails if the window never appears or never paints.
# usage: standalone_screenshot.sh <standalone binary> <output png>
set -eu
app=$1
out=$2

mkdir -p "$(dirname "$out")"
home=$(mktemp -d)
# A fresh HOME, so the app never reads or writes the user's settings.
HOME="$home" "$app" >"$home/app.log" 2>&1 &
pid=$!
# Bounded: the app gets a few seconds to quit on SIGTERM, then it is killed.
cleanup() {
    kill "$pid" 2>/dev/null || true
    n=0
    while kill -0 "$pid" 2>/dev/null && [ $n -lt 50 ]; do
        sleep 0.1
        n=$((n + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$home"
}
trap cleanup EXIT
# Ended by a signal, it still ends the app and removes its HOME.
trap 'exit 130' INT
trap 'exit 143' TERM

window=""
paper=0
# Up to 20 s for the window to paint, however slowly each look at it runs on a busy machine.
deadline=$(($(date +%s) + 20))
while [ "$(date +%s)" -lt $deadline ]; do
    sleep 0.1
    kill -0 "$pid" 2>/dev/null || { echo "the app exited:"; cat "$home/app.log"; exit 1; }
    # Looked for afresh each time: the app may replace its first window with another of the same name, and
    # import waits for good on a window that has gone, so only one that shows now is taken, and each
    # look is bounded.
    window=""
    for id in $(xwininfo -root -tree | awk '/"Zov VELOMAR"/ { print $1 }'); do
        if xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable"; then
            window=$id
            break
        fi
    done
    [ -n "$window" ] || continue
    timeout 5 import -window "$window" "$out" 2>/dev/null || continue
    # The editor's background colour fills most of its 480 x 304 window once it has painted.
    paper=$(convert "$out" -fill white -opaque "#FDFBF7" -fill black +opaque white -format "%[fx:int(mean*w*h)]" info:)
    [ "$paper" -gt 60000 ] && break
done

[ -n "$window" ] || { echo "no \"Zov VELOMAR\" window appeared"; exit 1; }
[ "$paper" -gt 60000 ] || { echo "the window never showed the editor ($paper background pixels)"; exit 1; }
echo "saved $out ($(identify -format '%wx%h' "$out"), $paper background pixels)"
