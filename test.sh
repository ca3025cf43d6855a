#!/usr/bin/env bash
# Builds everything twice, Release and with AddressSanitizer + UndefinedBehaviorSanitizer,
# and runs every test in both builds. JOBS in the environment sets the parallelism of the
# builds and of ctest (default: every core).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
# Every test removes the files it makes, however it ends. The whole run makes them in a
# TMPDIR of its own, so that what it leaves is told apart from other runs on the machine: at
# the end that folder must be empty. What is left is named, removed, and fails the run.
run_tmpdir=$(mktemp -d "${TMPDIR:-/tmp}/isoview-test-run-XXXXXX")
export TMPDIR=$run_tmpdir
end_run_tmpdir() {
    local status=$? left
    left=$(cd "$run_tmpdir" && ls -A)
    if [ "${ISOVIEW_KEEP_TEST_FILES:-}" = 1 ]; then
        [ -z "$left" ] || echo "ISOVIEW_KEEP_TEST_FILES=1: the run's test files are kept in $run_tmpdir"
        [ -n "$left" ] || rmdir "$run_tmpdir"
    else
        if [ -n "$left" ]; then
            echo "test.sh: the tests left these behind in TMPDIR:" $left >&2
            [ "$status" -ne 0 ] || status=1
        fi
        rm -rf "$run_tmpdir"
    fi
    exit "$status"
}
trap end_run_tmpdir EXIT
install_missing "${BUILD_PACKAGES[@]}" libgtest-dev libbenchmark-dev admesh "${HEADLESS_PACKAGES[@]}"
install_missing "${CONVERT_PACKAGES[@]}"
# The Python module is built and run under pytest.
install_missing "${PYTHON_PACKAGES[@]}"
# The end-to-end tests type and drag with xdotool, take screenshots with xwd (x11-apps) and
# record GL calls with apitrace.
install_missing xdotool x11-apps apitrace
# The storm tests measure the viewer's peak memory with /usr/bin/time -v; run.sh's test takes
# its headless screenshot with ImageMagick's import.
install_missing time imagemagick
# The install test builds the Debian packages (whose dependencies dpkg-shlibdeps works out),
# checks them with lintian, and traces the programs cpack runs with strace.
install_missing "${PACKAGE_PACKAGES[@]}" lintian strace
# The export test reads meshes back with meshio and admesh, and GLB files with the Khronos
# validator, an npm library that node runs.
install_missing python3-meshio python3-numpy
# The scanner-frame test reads its NIfTI's affine with nibabel.
install_missing python3-nibabel
install_npm build-npm gltf-validator@2.0.0-dev.3.10
# isosurf --stream runs across processes with OpenMPI; its test reads meshes with numpy too.
install_missing libopenmpi-dev openmpi-bin

jobs=$(build_jobs)
# The viewer tests draw in real X windows: each ctest runs with its own virtual X server.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
with_xvfb 1280x1024x24 ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DISOVIEW_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
with_xvfb 1280x1024x24 ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# The volume reader and the scan header checks under libFuzzer for a minute, half each (clang,
# its own build directory); any crash, hang or sanitizer report fails the run. Longer runs:
# see the README's reliability section.
install_missing clang libclang-rt-14-dev
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DISOVIEW_FUZZ=ON >/dev/null
cmake --build build-fuzz --target fuzz_read_volume fuzz_scan_header -j "$jobs"
tests/fuzz/run_fuzz.sh 60
