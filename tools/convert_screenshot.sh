#!/usr/bin/env bash
# Makes the README's picture of a real scan, docs/brain.png: the brain-extracted Colin 27 T1
# MRI that Debian's mricron-data package ships, converted by isoconvert and shown by the
# viewer at isovalue 60 in a virtual X server, turned with xdotool as a user would turn it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}" "${CONVERT_PACKAGES[@]}" "${HEADLESS_PACKAGES[@]}" xdotool imagemagick \
    mricron-data
jobs=$(build_jobs)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs" --target isoview isoconvert
build/isoconvert /usr/share/mricron/templates/ch2bet.nii.gz build/brain.vol
mkdir -p docs

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Waits until the viewer has printed at least $1 lines containing $2.
wait_for() {
    until [ "$(grep -cF -- "$2" "$log")" -ge "$1" ]; do
        kill -0 "$viewer" 2>/dev/null || { echo "convert_screenshot.sh: no '$2' from isoview" >&2; return 1; }
        sleep 0.2
    done
}

# A left drag of 200 pixels across turns the volume 50 degrees about z, 100 down raises the eye
# 25 degrees, and a right drag of 100 up brings it 100 voxel widths nearer. Two frame-rate
# lines after the drags mean the turned picture is on screen.
take_picture() {
    build/isoview build/brain.vol 60 >"$log" 2>&1 &
    viewer=$!
    wait_for 1 'array vertices used' || return 1
    xdotool mousemove 320 240 key f
    xdotool mousedown 1 mousemove 420 240 mousemove 520 240 mouseup 1
    xdotool mousemove 320 240 mousedown 1 mousemove 320 290 mousemove 320 340 mouseup 1
    xdotool mousemove 320 240 mousedown 3 mousemove 320 190 mousemove 320 140 mouseup 3
    xdotool mousemove 639 479
    local fps
    fps=$(grep -cF 'fps (' "$log" || true)
    wait_for $((fps + 2)) 'fps (' || return 1
    import -window root -resize 480x360 -colors 64 docs/brain.png
    xdotool key q
    wait "$viewer" || true
}
with_xvfb 640x480x24 take_picture
echo docs/brain.png
