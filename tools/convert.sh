#!/usr/bin/env bash
# Installs what isoconvert needs, builds it (Release) and runs it:
#   tools/convert.sh INPUT OUTPUT [--range MIN MAX | --window CENTER WIDTH]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}" "${CONVERT_PACKAGES[@]}"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target isoconvert >/dev/null
"$root/build/isoconvert" "$@"
