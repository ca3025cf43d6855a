#!/usr/bin/env bash
# Builds the project (Release) and opens the viewer on VOLUME ISOVALUE, or on the sample
# volume at isovalue 100. Without an X display it runs the viewer for a few seconds in a
# virtual X server and saves a screenshot instead.
set -euo pipefail
[ $# -lt 1 ] || volume=$(realpath -m -- "$1")  # named from where run.sh was started
cd "$(dirname "$0")"
. scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"

if [ $# -ge 2 ]; then
    iso=$2
else
    volume=build/sample.vol iso=100
    [ -f "$volume" ] || build/make_volume sample "$volume"
fi

if [ -n "${DISPLAY:-}" ]; then
    status=0
    build/isoview "$volume" "$iso" || status=$?
    [ "$status" -ne 1 ] || echo "run.sh: isoview could not open a window on DISPLAY=$DISPLAY." \
        "Unset DISPLAY to get a screenshot from a virtual X server instead." >&2
    exit "$status"
fi

echo "No X display (DISPLAY is not set), so isoview cannot open its window here."
echo "Running it for a few seconds in a virtual X server (Xvfb) and saving a screenshot."
install_missing "${HEADLESS_PACKAGES[@]}" imagemagick
shot=build/isoview-screenshot.png log=build/isoview-headless.log
headless_run() {
    build/isoview "$volume" "$iso" > >(tee "$log") &
    local viewer=$!
    # Wait for the first frame's geometry, then let it draw for a moment.
    until grep -q 'array vertices used' "$log" 2>/dev/null; do
        kill -0 "$viewer" 2>/dev/null || { wait "$viewer"; return; }
        sleep 0.2
    done
    sleep 2
    import -window root "$shot"
    kill "$viewer"
}
rm -f "$log"
with_xvfb 640x480x24 headless_run
echo "Screenshot of the viewer's window: $(pwd)/$shot"
