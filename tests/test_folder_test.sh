#!/usr/bin/env bash
# The tests' own files: a GoogleTest program, an end-to-end script and a shell test each make
# their folder under $TMPDIR (else /tmp) and remove it however they end, unless
# ISOVIEW_KEEP_TEST_FILES=1 keeps it and prints where.
# Usage: test_folder_test.sh TEST_FOLDER_CHILD TESTS_DIR
set -u
child=$(realpath "$1")
tests=$(realpath "$2")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
root=$(mktemp -d "${TMPDIR:-/tmp}/test-folder-check-XXXXXX")
trap 'rm -rf "$root"' EXIT

# One program of each kind, ending as $1 says: pass, fail, exit or term (stopped by SIGTERM),
# and death for GoogleTest.
run_gtest() { ISOVIEW_TEST_OUTCOME=$1 "$child"; }
run_python() {
    PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 - "$1" <<'EOF_PY'
import os
import signal
import sys
import e2e_support
d = e2e_support.make_test_folder("check")
open(d + "/fixture.vol", "w").write("x")
print("fixture %s/fixture.vol" % d)
if sys.argv[1] == "fail":
    raise AssertionError("failing on purpose")
if sys.argv[1] == "term":
    os.kill(os.getpid(), signal.SIGTERM)
sys.exit({"pass": 0, "exit": 3}.get(sys.argv[1], 0))
EOF_PY
}
run_shell() {
    bash -c '. "$1/test_folder.sh"; make_test_folder check; echo x >"$dir/fixture.vol"
             echo "fixture $dir/fixture.vol"; case $2 in fail) false ;; exit) exit 3 ;; term) kill -TERM $$ ;; esac' _ "$tests" "$1"
}

# kind|outcome|exit status
while IFS='|' read -r kind outcome want; do
    tmp=$root/$kind-$outcome
    mkdir "$tmp"
    out=$(cd "$root" && TMPDIR=$tmp PYTHONPATH=$tests/e2e ISOVIEW_KEEP_TEST_FILES= ISOVIEW_TEST_FOLDER= \
          "run_$kind" "$outcome" 2>&1)
    status=$?
    why="$kind ending with '$outcome'"
    [ "$status" -eq "$want" ] || fail "$why: exit status $status, expected $want: $out"
    fixture=$(sed -n 's/^fixture //p' <<<"$out" | head -n 1)
    [[ "$fixture" == "$tmp"/isoview-test-* ]] || fail "$why: the fixture '$fixture' is not under TMPDIR"
    left=$(ls -A "$tmp")
    [ -z "$left" ] || fail "$why: left $left in TMPDIR"
done <<'EOF_CASES'
gtest|pass|0
gtest|fail|1
gtest|exit|3
gtest|death|0
gtest|term|143
python|pass|0
python|fail|1
python|exit|3
python|term|143
shell|pass|0
shell|fail|1
shell|exit|3
shell|term|143
EOF_CASES

# ISOVIEW_KEEP_TEST_FILES=1 keeps the folder and names it; without TMPDIR it is under /tmp.
for kind in gtest python shell; do
    for where in tmpdir default; do
        if [ "$where" = tmpdir ]; then
            tmp=$root/keep-$kind
            mkdir "$tmp"
            out=$(TMPDIR=$tmp PYTHONPATH=$tests/e2e ISOVIEW_KEEP_TEST_FILES=1 ISOVIEW_TEST_FOLDER= "run_$kind" pass 2>&1)
            prefix=$tmp/isoview-test-
        else
            out=$(unset TMPDIR; PYTHONPATH=$tests/e2e ISOVIEW_KEEP_TEST_FILES=1 ISOVIEW_TEST_FOLDER= "run_$kind" pass 2>&1)
            prefix=/tmp/isoview-test-
        fi
        kept=$(sed -n 's/^ISOVIEW_KEEP_TEST_FILES=1: the test files are kept in //p' <<<"$out")
        fixture=$(sed -n 's/^fixture //p' <<<"$out" | head -n 1)
        if [[ "$kept" != "$prefix"* ]] || [ ! -f "$fixture" ] || [[ "$fixture" != "$kept"/* ]]; then
            fail "$kind with ISOVIEW_KEEP_TEST_FILES=1 ($where): kept '$kept', fixture '$fixture': $out"
        fi
        [[ "$kept" == "$prefix"* ]] && rm -rf "$kept"
    done
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "the test files were removed however the tests ended, and kept when asked"
