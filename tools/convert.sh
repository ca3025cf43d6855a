#!/usr/bin/env bash
# Installs what isoconvert needs, builds it (Release) and runs it:
#   tools/convert.sh INPUT [OUTPUT] [options]     (tools/convert.sh --help lists them)
# JOBS in the environment sets the build's parallelism (default: every core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}" "${CONVERT_PACKAGES[@]}"

jobs=$(build_jobs)

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$jobs" --target isoconvert >/dev/null
"$root/build/isoconvert" "$@"
