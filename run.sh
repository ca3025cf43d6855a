#!/usr/bin/env bash
# Builds the project (Release) and runs it on VOLUME ISOVALUE, or on the sample volume.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"

if [ $# -ge 2 ]; then
    volume=$1 iso=$2
else
    volume=build/sample.vol iso=100
    [ -f "$volume" ] || build/make_volume sample "$volume"
fi
build/isosurf "$volume" "$iso"
