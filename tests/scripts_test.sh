#!/usr/bin/env bash
# scripts/deps.sh: the build's parallelism from JOBS, and package installs that meet another
# install's lock. apt-get is replaced by a shell function that answers as apt does, so no
# package is installed and the machine's real locks are never touched.
# Usage: scripts_test.sh SOURCE_DIR
set -u
. "$1/scripts/deps.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
. "$(dirname "$0")/test_folder.sh"
make_test_folder scripts

# JOBS: a whole number of 1 or more, else a message and a failure; unset, every core.
while IFS='|' read -r value want; do
    got=$(JOBS=$value build_jobs 2>"$dir/err")
    status=$?
    if [ "$want" = refused ]; then
        [ "$status" -ne 0 ] && grep -qx "JOBS must be a whole number of 1 or more, not '$value'" "$dir/err" ||
            fail "JOBS='$value': status $status, '$got', $(cat "$dir/err")"
    else
        [ "$status" -eq 0 ] && [ "$got" = "$want" ] || fail "JOBS='$value': expected $want, got '$got' ($status)"
    fi
done <<'EOF_JOBS'
1|1
12|12
0|refused
-3|refused
four|refused
4 |refused
EOF_JOBS
[ "$(unset JOBS; build_jobs)" = "$(nproc)" ] || fail "JOBS unset: expected $(nproc)"
[ "$(JOBS= build_jobs)" = "$(nproc)" ] || fail "JOBS empty: expected $(nproc)"

# apt-get as this test plays it: fails with apt's lock message the first $locked calls.
sudo() { "$@"; }
apt-get() {
    echo "$*" >>"$dir/calls"
    local n
    n=$(wc -l <"$dir/calls")
    if [ "$n" -le "$locked" ]; then
        echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
        return 100
    fi
    [ "$fails_otherwise" = 0 ] || { echo "E: Unable to locate package $*" >&2; return 100; }
}
sleep() { :; }  # the waits between tries take no time here
apt_lock_wait=20
run_apt() {  # run_apt LOCKED FAILS_OTHERWISE ARGS...
    locked=$1 fails_otherwise=$2
    shift 2
    rm -f "$dir/calls"
    apt_get "$@" 2>"$dir/err"
    status=$?
    calls=$(wc -l <"$dir/calls")
}

run_apt 2 0 update -qq
[ "$status" -eq 0 ] && [ "$calls" -eq 3 ] || fail "update locked twice: status $status after $calls calls"
grep -qx "Waiting for another package install to finish..." "$dir/err" || fail "no waiting message: $(cat "$dir/err")"
grep -q "DPkg::Lock::Timeout=20 update -qq" "$dir/calls" || fail "apt-get options: $(cat "$dir/calls")"

run_apt 100 0 update -qq
[ "$status" -eq 100 ] || fail "update locked for good: status $status"
[ "$calls" -eq 5 ] || fail "update locked for good: $calls tries in 20 s, expected 5"
grep -q "^Another package install has held apt's lock for 20 s, so apt-get update gave up: run this again" \
    "$dir/err" || fail "no clear message: $(cat "$dir/err")"

run_apt 100 0 install -y foo
[ "$status" -eq 100 ] && [ "$calls" -eq 1 ] || fail "install locked: status $status after $calls calls (apt waits)"
grep -q "^Another package install has held apt's lock for 20 s, so apt-get install gave up" "$dir/err" ||
    fail "install locked: $(cat "$dir/err")"

run_apt 0 1 install -y no-such-package
[ "$status" -eq 100 ] && [ "$calls" -eq 1 ] || fail "other failure: status $status after $calls calls"
[ "$(cat "$dir/err")" = "E: Unable to locate package -o DPkg::Lock::Timeout=20 install -y no-such-package" ] ||
    fail "other failure: apt's message should pass as it is: $(cat "$dir/err")"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all script checks passed"
