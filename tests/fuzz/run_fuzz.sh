#!/usr/bin/env bash
# Fuzzes the volume reader for SECONDS (default 60) from the seed corpus and the regression
# inputs: tests/fuzz/run_fuzz.sh [SECONDS [more libFuzzer options]]. Needs build-fuzz (see
# test.sh). New inputs collect in build-fuzz/corpus, so later runs start where earlier ones
# stopped; a crash, hang or sanitizer report leaves its input in build-fuzz/artifacts/ and
# makes this script fail. The log is build-fuzz/fuzz.log (fuzz-N.log per job with -jobs).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
out=build-fuzz
mkdir -p "$out/corpus" "$out/artifacts"
# The 2 GB malloc limit lets a header ask for the largest indexable grid (2^31 - 1 bytes);
# untouched calloc pages do not count against the RSS limit.
status=0
(cd "$out" && ./fuzz_read_volume -max_total_time="$seconds" -timeout=10 -rss_limit_mb=3072 -malloc_limit_mb=2049 \
    -max_len=8192 -dict=../tests/fuzz/volume.dict -artifact_prefix=artifacts/ -print_final_stats=1 "$@" \
    corpus ../tests/fuzz/corpus ../tests/fuzz/regressions) >"$out/fuzz.log" 2>&1 || status=$?
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^Done [0-9]+ runs' "$out/fuzz.log" || true
if [ "$status" -ne 0 ] || ls "$out"/artifacts/* >/dev/null 2>&1; then
    echo "fuzz_read_volume failed (status $status); its log, build-fuzz/fuzz.log, ends with:"
    tail -n 40 "$out/fuzz.log"
    ls -l "$out"/artifacts/ || true
    exit 1
fi
echo "fuzz_read_volume: no crash, hang or sanitizer report in ${seconds} s"
