#!/usr/bin/env bash
# The isosurf binary end to end: its output lines, isovalue parsing, usage errors and the
# binary STL it writes, read back byte by byte and by admesh.
# Usage: isosurf_test.sh ISOSURF MAKE_VOLUME
set -u
isosurf=$1
make_volume=$2
command -v admesh >/dev/null || { echo "FAIL: admesh is not installed (./test.sh installs it)"; exit 1; }

. "$(dirname "$0")/../test_folder.sh"
make_test_folder isosurf
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs isosurf with the given arguments; leaves $out, $err and $rc.
run() {
    "$isosurf" "$@" >"$dir/out" 2>"$dir/err"
    rc=$?
    out=$(cat "$dir/out")
    err=$(cat "$dir/err")
}

# 2 x 2 x 2 voxels of size 2: corner 0 is 0, the others 200.
cube="$dir/cube.vol"
printf 'line 1\nline 2\nline 3\nline 4\ndimensions 2 2 2\nspacing 2 2 2\nline 7\nline 8\nline 9\nline 10\n' >"$cube"
printf '\000\310\310\310\310\310\310\310' >>"$cube"

# The whole output of a surface run.
run "$cube" 100
expected="Reading $cube
2 x 2 x 2 voxels
voxel sizes: 2.000, 2.000, 2.000"
[ "$rc" -eq 0 ] || fail "surface run exited $rc: $err"
[ "$(printf '%s\n' "$out" | head -n 3)" = "$expected" ] || fail "reader lines: $out"
printf '%s\n' "$out" | grep -qx 'Filling vertex/normal arrays... generated 6 triangles' || fail "fill line: $out"
printf '%s\n' "$out" | grep -qx 'done, 18 array vertices used (1 per point, 4 per quad, 3 per triangle)' ||
    fail "done line: $out"
last=$(printf '%s\n' "$out" | tail -n 1)
ms='[0-9]+\.[0-9]{3}'
[[ "$last" =~ ^mode=surface\ isovalue=100\ epsilon=0\ vertices=18\ fill_ms=$ms\ first_fill_ms=$ms\ load_ms=$ms$ ]] ||
    fail "summary line: '$last'"

# The isovalue: a whole number from 0 to 255 in base 10; anything else refused with status 2
# (the viewer alone keeps its own reading, 300 as 44).
while read -r arg want; do
    run "$cube" "$arg"
    last=$(printf '%s\n' "$out" | tail -n 1)
    if [ "$want" = refused ]; then
        [ "$rc" -eq 2 ] && [ -z "$out" ] &&
            [ "$err" = "isosurf: the isovalue '$arg' is not a whole number from 0 to 255; see isosurf --help" ] ||
            fail "isovalue '$arg': expected a refusal, got rc=$rc '$last' $err"
    else
        [ "$rc" -eq 0 ] && [[ "$last" == "mode=surface isovalue=$want "* ]] ||
            fail "isovalue '$arg': expected $want, got rc=$rc '$last' $err"
    fi
done <<'EOF'
300 refused
0x80 refused
255 255
+7 7
007 7
-1 refused
12abc refused
99999999999 refused
EOF

# The other modes and epsilon.
while IFS='|' read -r want options iso; do
    # shellcheck disable=SC2086
    run $options "$cube" "$iso"
    last=$(printf '%s\n' "$out" | tail -n 1)
    [ "$rc" -eq 0 ] && [[ "$last" == "$want fill_ms="* ]] ||
        fail "'$options $iso': expected '$want', got rc=$rc '$last' $err"
done <<'EOF'
mode=points isovalue=200 epsilon=0 vertices=7|--mode points|200
mode=points isovalue=100 epsilon=255 vertices=8|--mode points --epsilon 255|100
mode=boxes isovalue=0 epsilon=0 vertices=24|--mode boxes|0
mode=surface isovalue=100 epsilon=3 vertices=18|--epsilon 3 --mode surface|100
EOF
# The positional arguments may come before the options too.
run "$cube" 200 --mode boxes
[[ "$(printf '%s\n' "$out" | tail -n 1)" == "mode=boxes isovalue=200 epsilon=0 vertices=168 "* ]] ||
    fail "options after the arguments: $out"

# Bad arguments: the usage (without arguments) or a one-line reason and a pointer to --help
# on stderr, nothing read, a non-zero exit.
while IFS='|' read -r why args; do
    # shellcheck disable=SC2086
    run $args
    [ "$rc" -ne 0 ] || fail "$why: exit status 0"
    [[ "$err" == *"usage: isosurf ["* || "$err" == "isosurf: "*"; see isosurf --help" ]] ||
        fail "$why: no usage line: '$err'"
    [ -z "$out" ] || fail "$why: printed '$out'"
done <<EOF
no arguments|
only the volume|$cube
three arguments|$cube 100 7
an unknown mode|--mode lines $cube 100
an epsilon over 255|--epsilon 256 $cube 100
a negative epsilon|--epsilon -1 $cube 100
an epsilon that is no number|--epsilon 4x $cube 100
an unknown option|--frobnicate $cube 100
an option without its value|$cube 100 --mode
-o outside surface mode|--mode points -o $dir/p.stl $cube 100
EOF
[ ! -e "$dir/p.stl" ] || fail "-o outside surface mode wrote a file"

# A volume that cannot be opened: the reader's message, the system's reason and status 255.
run "$dir/missing.vol" 100
[ "$rc" -eq 255 ] || fail "missing volume: exit status $rc"
[ "$err" = "read_volume(): Could not open file '$dir/missing.vol' for reading!
isosurf: '$dir/missing.vol': No such file or directory" ] || fail "missing volume: '$err'"

# The STL of the cube: header, count, then the first triangle of tetrahedron 0137, wound to
# face corner 0, the one voxel at or below the isovalue: normal (-1,0,0), corners (1,0,0),
# (1,1,1), (1,1,0), at the edges' midpoints; a zero attribute word.
run --midpoints -o "$dir/cube.stl" "$cube" 100
[ "$rc" -eq 0 ] || fail "-o: exit status $rc: $err"
[ "$(stat -c %s "$dir/cube.stl")" -eq $((84 + 6 * 50)) ] || fail "cube.stl size $(stat -c %s "$dir/cube.stl")"
[ "$(od -An -tu4 -j80 -N4 "$dir/cube.stl" | tr -d ' ')" = 6 ] || fail "cube.stl triangle count"
first=$(od -An -tf4 -j84 -N48 "$dir/cube.stl" | tr -s ' \n' ' ')
[ "$first" = " -1 0 0 1 0 0 1 1 1 1 1 0 " ] || fail "cube.stl first triangle: '$first'"
attributes=$(for t in 0 1 2 3 4 5; do od -An -tu2 -j$((84 + 50 * t + 48)) -N2 "$dir/cube.stl"; done | tr -d ' \n')
[ "$attributes" = 000000 ] || fail "cube.stl attribute words: '$attributes'"

# No triangle: a valid STL of 84 bytes.
run -o "$dir/empty.stl" "$cube" 255
[ "$rc" -eq 0 ] && [ "$(stat -c %s "$dir/empty.stl")" -eq 84 ] || fail "empty surface STL"

# A file that cannot be written: a message and a non-zero exit.
run -o "$dir/no-such-dir/x.stl" "$cube" 100
[ "$rc" -ne 0 ] && [[ "$err" == *"$dir/no-such-dir/x.stl"* ]] || fail "unwritable STL: rc=$rc '$err'"

# A real surface with unequal voxel sizes, read by a mesh tool written elsewhere.
"$make_volume" blobs 40 36 30 1 1 1.5 "$dir/blobs.vol" >/dev/null || fail "make_volume"
for iso in 60 100 160; do
    run -o "$dir/blobs.stl" "$dir/blobs.vol" "$iso"
    vertices=$(printf '%s\n' "$out" | tail -n 1 | sed -n 's/.* vertices=\([0-9]*\) .*/\1/p')
    [ "$rc" -eq 0 ] && [ -n "$vertices" ] && [ "$vertices" -gt 0 ] || { fail "blobs at $iso: rc=$rc '$out'"; continue; }
    triangles=$((vertices / 3))
    [ "$(stat -c %s "$dir/blobs.stl")" -eq $((84 + 50 * triangles)) ] || fail "blobs at $iso: STL size"
    facets=$(admesh "$dir/blobs.stl" 2>&1 | awk '/^Number of facets/ {print $5}')
    [ "$facets" = "$triangles" ] || fail "blobs at $iso: admesh read '$facets' facets, expected $triangles"
done

# The thread count and repeated fills change only the time: the same file, byte for byte.
run -o "$dir/one.stl" --threads 1 "$dir/blobs.vol" 100
for options in "--threads 3" "--threads 0 --repeat 3"; do
    # shellcheck disable=SC2086
    run -o "$dir/other.stl" $options "$dir/blobs.vol" 100
    [ "$rc" -eq 0 ] && cmp -s "$dir/one.stl" "$dir/other.stl" || fail "'$options' wrote a different STL"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all isosurf checks passed"
