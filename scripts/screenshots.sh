#!/usr/bin/env bash
# Makes the README's pictures: the sample volume at isovalue 100 in the three display modes,
# saved as docs/surface.png, docs/points.png and docs/boxes.png. The viewer runs in a virtual
# X server and is driven with xdotool, as a user would drive it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" "${HEADLESS_PACKAGES[@]}" xdotool imagemagick
jobs=$(build_jobs)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs" --target isoview make_volume
[ -f build/sample.vol ] || build/make_volume sample build/sample.vol
mkdir -p docs

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Waits until the viewer ($viewer) has printed at least $1 lines containing $2, for at
# most a minute.
wait_for() {
    local tries=600
    until [ "$(grep -cF -- "$2" "$log")" -ge "$1" ]; do
        tries=$((tries - 1))
        if [ "$tries" -eq 0 ] || ! kill -0 "$viewer" 2>/dev/null; then
            echo "screenshots.sh: no '$2' from isoview" >&2
            cat "$log" >&2
            return 1
        fi
        sleep 0.1
    done
}

# Takes the three pictures. The frame-rate line (f) comes every 30 frames: two of them after
# a rebuild mean the new geometry is on screen.
take_pictures() {
    build/isoview build/sample.vol 100 >"$log" 2>&1 &
    viewer=$!
    local built=1 fps mode
    wait_for 1 'array vertices used' || return 1  # the window is up: its first frame is built
    xdotool mousemove 320 240  # keys go to the window under the pointer
    xdotool key f
    # A right drag 60 pixels up brings the eye 60 voxel widths nearer, so boxes look like boxes.
    xdotool mousedown 3 mousemove 320 210 mousemove 320 180 mouseup 3 mousemove 320 240
    for mode in s:surface p:points c:boxes; do
        if [ "$mode" != s:surface ]; then
            xdotool key "${mode%%:*}"
            built=$((built + 1))
            wait_for "$built" 'array vertices used' || return 1
        fi
        fps=$(grep -cF 'fps (' "$log" || true)
        wait_for $((fps + 2)) 'fps (' || return 1
        import -window root "docs/${mode#*:}.png"
        echo "docs/${mode#*:}.png"
    done
    xdotool key q
    wait "$viewer" || true
}
with_xvfb 640x480x24 take_pictures
