# Sourced by run.sh, test.sh and tools/convert.sh: installs the Debian/Ubuntu packages named
# that are missing, and sets the build's parallelism.
install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

# How long a package install waits for another one's lock before it gives up, seconds.
apt_lock_wait=120

# apt-get ARGS..., as root (with sudo when not), waiting while another install holds apt's
# locks: apt-get install waits for the dpkg lock itself (DPkg::Lock::Timeout); the package
# lists' lock, which apt-get update does not wait for, is tried again every few seconds.
apt_get() {
    local sudo= err status waited=0
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    err=$(mktemp)
    while :; do
        status=0
        DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout="$apt_lock_wait" "$@" 2>"$err" ||
            status=$?
        if [ "$status" -eq 0 ] || ! grep -q 'Could not get lock' "$err"; then
            cat "$err" >&2
            break
        fi
        if [ "$waited" -ge "$apt_lock_wait" ] || [ "$1" != update ]; then
            echo "Another package install has held apt's lock for ${apt_lock_wait} s, so apt-get $1 gave up:" \
                "run this again when it has finished. apt said:" >&2
            cat "$err" >&2
            break
        fi
        [ "$waited" -gt 0 ] || echo "Waiting for another package install to finish..." >&2
        sleep 5
        waited=$((waited + 5))
    done
    rm -f "$err"
    return "$status"
}

# The build's parallelism: JOBS from the environment, or every core.
build_jobs() {
    local jobs=${JOBS:-$(nproc)}
    if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
        echo "JOBS must be a whole number of 1 or more, not '$jobs'" >&2
        return 1
    fi
    echo "$jobs"
}

# What building the viewer and the tools needs.
# EGL and libpng: isosurf --picture, offscreen on Mesa's surfaceless platform.
BUILD_PACKAGES=(cmake g++ make freeglut3-dev libglu1-mesa-dev libgl1-mesa-dev libmeshoptimizer-dev libtinygltf-dev
                libegl-dev libegl-mesa0 libpng-dev)

# What the viewer needs without a screen: a virtual X server and Mesa's software GL driver.
HEADLESS_PACKAGES=(xvfb libgl1-mesa-dri)

# with_xvfb SCREEN COMMAND...: runs COMMAND with DISPLAY set to a new virtual X server of
# SCREEN (WxHxDEPTH), stopped afterwards. Xvfb picks a free display itself, so runs side by
# side never collide; if it does not start, COMMAND does not run and the call fails. The
# server never resets (-noreset): a reset, each time its last client leaves, refuses the
# clients that connect meanwhile, which parallel tests then see as "failed to open display".
with_xvfb() {
    local screen=$1 ready pid status=0
    shift
    ready=$(mktemp)
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$ready" 2>/dev/null &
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
# and cairo for its histogram picture (libpng for the tests that read the picture back), zlib
# for the gzip NIfTI headers it checks before ITK reads them.
CONVERT_PACKAGES=(libinsighttoolkit5-dev libcairo2-dev libpng-dev zlib1g-dev)

# What building and testing the Python module needs: pybind11 and Python's headers, numpy, which
# the module imports, and pytest for its tests.
PYTHON_PACKAGES=(pybind11-dev python3-dev python3-numpy python3-pytest)

# What making the Debian packages (cpack -G DEB) needs: dpkg-shlibdeps, from dpkg-dev, to
# work out their Depends, and file, which cpack runs to find the programs it gives it.
PACKAGE_PACKAGES=(dpkg-dev file)

# install_npm DIR PACKAGE@VERSION: an npm library into DIR/node_modules, unless it is there.
# node and npm come from Debian where the machine has neither.
install_npm() {
    command -v node >/dev/null && command -v npm >/dev/null || install_missing nodejs npm
    [ -d "$1/node_modules/${2%@*}" ] || npm install --prefix "$1" --no-audit --no-fund --silent "$2"
}
