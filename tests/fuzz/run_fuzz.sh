#!/usr/bin/env bash
# Fuzzes the volume reader and the converter's scan header checks for SECONDS (default 60)
# in all, half each, one after the other: tests/fuzz/run_fuzz.sh [SECONDS [more libFuzzer
# options]]. Needs build-fuzz (see test.sh). Each target works in its own folder,
# build-fuzz/read_volume and build-fuzz/scan_header: new inputs collect in its corpus/, so
# later runs start where earlier ones stopped; a crash, hang or sanitizer report leaves its
# input in its artifacts/ and makes this script fail. The log is its fuzz.log (fuzz-N.log
# per job with -jobs).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
each=$(( (seconds + 1) / 2 ))
status=0

# run_target NAME SEEDS... -- OPTIONS...: fuzzes build-fuzz/NAME for $each seconds.
run_target() {
    local name=$1 dir=build-fuzz/${1#fuzz_}
    shift
    mkdir -p "$dir/corpus" "$dir/artifacts"
    rm -f "$dir"/fuzz*.log
    local seeds=() target_status=0
    while [ "$1" != "--" ]; do seeds+=("$(realpath "$1")"); shift; done
    shift
    (cd "$dir" && "$(realpath ../"$name")" -max_total_time="$each" -timeout=10 -artifact_prefix=artifacts/ \
        -print_final_stats=1 "$@" corpus "${seeds[@]}") >"$dir/fuzz.log" 2>&1 || target_status=$?
    # With -jobs each job has its log, which fuzz.log repeats at the end.
    local logs=("$dir/fuzz.log")
    ! ls "$dir"/fuzz-*.log >/dev/null 2>&1 || logs=("$dir"/fuzz-*.log)
    echo "$name:"
    grep -hE '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^Done [0-9]+ runs' "${logs[@]}" || true
    awk '/^stat::number_of_executed_units:/ { n += $2; j++ } END { if (j > 1) printf "%d inputs run by %d jobs\n", n, j }' \
        "${logs[@]}"
    if [ "$target_status" -ne 0 ] || ls "$dir"/artifacts/* >/dev/null 2>&1; then
        echo "$name failed (status $target_status); its log, $dir/fuzz.log, ends with:"
        tail -n 40 "$dir/fuzz.log"
        ls -l "$dir"/artifacts/ || true
        status=1
    else
        echo "$name: no crash, hang or sanitizer report in $each s"
    fi
}

# The 2 GB malloc limit lets a header ask for the largest indexable grid (2^31 - 1 bytes);
# untouched calloc pages do not count against the RSS limit.
run_target fuzz_read_volume tests/fuzz/corpus tests/fuzz/regressions -- -rss_limit_mb=3072 \
    -malloc_limit_mb=2049 -max_len=8192 -dict="$(realpath tests/fuzz/volume.dict)" "$@"
# Header checks read no voxels: a 64 MB malloc limit catches any buffer sized from a header.
run_target fuzz_scan_header tests/fuzz/scan_corpus -- -rss_limit_mb=2048 -malloc_limit_mb=64 -max_len=8192 \
    -dict="$(realpath tests/fuzz/scan_header.dict)" "$@"
exit "$status"
