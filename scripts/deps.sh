# Sourced by run.sh and test.sh: installs the Debian/Ubuntu packages named that are missing.
install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building the viewer and the tools needs.
BUILD_PACKAGES=(cmake g++ make freeglut3-dev libglu1-mesa-dev libgl1-mesa-dev)

# What the viewer needs without a screen: a virtual X server and Mesa's software GL driver.
HEADLESS_PACKAGES=(xvfb libgl1-mesa-dri)

# with_xvfb SCREEN COMMAND...: runs COMMAND with DISPLAY set to a new virtual X server of
# SCREEN (WxHxDEPTH), stopped afterwards. Xvfb picks a free display itself, so runs side by
# side never collide; if it does not start, COMMAND does not run and the call fails.
with_xvfb() {
    local screen=$1 ready pid status=0
    shift
    ready=$(mktemp)
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$ready" 2>/dev/null &
    pid=$!
    while [ ! -s "$ready" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    if [ ! -s "$ready" ]; then
        echo "with_xvfb: Xvfb did not start" >&2
        rm -f "$ready"
        return 1
    fi
    DISPLAY=:$(cat "$ready") "$@" || status=$?
    kill "$pid" && wait "$pid" 2>/dev/null || true
    rm -f "$ready"
    return "$status"
}

# What building isoconvert (the scan converter) needs: ITK's image IO, with GDCM for DICOM,
# and libpng for its histogram picture.
CONVERT_PACKAGES=(libinsighttoolkit5-dev libpng-dev)
