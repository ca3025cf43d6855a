#!/usr/bin/env bash
# The installed programs: `cmake --install` into a temporary prefix, each tool run from there,
# then `cpack -G DEB` and the package's metadata and contents read back with dpkg-deb.
# Usage: install_test.sh BUILD_DIR with-isoconvert|without-isoconvert
set -u
build=$1
with_isoconvert=$([ "$2" = with-isoconvert ] && echo 1 || echo 0)
. "$(dirname "$0")/test_folder.sh"
make_test_folder install
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

prefix=$dir/prefix
cmake --install "$build" --prefix "$prefix" >"$dir/install.log" 2>&1 || fail "cmake --install: $(cat "$dir/install.log")"
programs=(isoview isosurf make_volume)
[ "$with_isoconvert" -eq 0 ] || programs+=(isoconvert)
for p in "${programs[@]}"; do
    [ -x "$prefix/bin/$p" ] || fail "$p is not installed in $prefix/bin"
done
[ "$with_isoconvert" -eq 1 ] || [ ! -e "$prefix/bin/isoconvert" ] || fail "isoconvert installed without being built"
grep -q '^\.TH ISOVIEW 1' "$prefix/share/man/man1/isoview.1" 2>/dev/null || fail "no manual page for isoview"

# The installed tools at work, from the prefix: a volume, its surface, help.
bin=$prefix/bin
"$bin/make_volume" sample "$dir/sample.vol" >/dev/null || fail "installed make_volume"
last=$("$bin/isosurf" "$dir/sample.vol" 100 | tail -n 1)
[[ "$last" =~ ^mode=surface\ isovalue=100\ epsilon=0\ vertices=[1-9][0-9]*\  ]] || fail "installed isosurf: '$last'"
[ "$("$bin/isosurf" --suggest "$dir/sample.vol" | tail -n 1 | cut -d= -f1)" = suggested_isovalue ] ||
    fail "installed isosurf --suggest"
for p in isosurf make_volume $([ "$with_isoconvert" -eq 0 ] || echo isoconvert); do
    "$bin/$p" --help | grep -q "^usage: $p " || fail "installed $p --help"
done
if [ "$with_isoconvert" -eq 1 ]; then
    "$bin/isoconvert" "$dir/missing.nii" "$dir/x.vol" 2>"$dir/err"
    [ $? -eq 1 ] && grep -q "No such file or directory" "$dir/err" || fail "installed isoconvert: $(cat "$dir/err")"
fi
if [ -n "${DISPLAY:-}" ]; then  # the viewer's usage needs its window system (test.sh runs ctest under Xvfb)
    out=$("$bin/isoview" 2>&1)
    [ $? -eq 0 ] && [ "$out" = "usage: $bin/isoview datafile isovalue" ] || fail "installed isoview: '$out'"
else
    fail "DISPLAY is not set: test.sh runs this test under Xvfb"
fi

# The Debian package: its Depends are the Debian libraries the programs link.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$dir/package" >"$dir/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$dir/cpack.log")"
deb=$(ls "$dir"/package/isoview_*_*.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ]; then
    fail "cpack made no .deb: $(cat "$dir/cpack.log")"
else
    [ "$(dpkg-deb -f "$deb" Package)" = isoview ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
    depends=$(dpkg-deb -f "$deb" Depends)
    wanted=(libc6 libstdc++6 libglut3.12 libglu1-mesa libopengl0)
    [ "$with_isoconvert" -eq 0 ] || wanted+=(libinsighttoolkit5.2 libpng16-16)
    for lib in "${wanted[@]}"; do
        [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* || ", $depends," == *"| $lib"* ]] ||
            fail "Depends lacks $lib: $depends"
    done
    [ "$with_isoconvert" -eq 1 ] || [[ "$depends" != *libinsighttoolkit* ]] || fail "ITK in Depends: $depends"
    contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for p in "${programs[@]}"; do
        grep -qx "./usr/bin/$p" <<<"$contents" || fail "the package lacks /usr/bin/$p"
    done
    grep -qx "./usr/share/man/man1/isoview.1" <<<"$contents" || fail "the package lacks the manual page"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all install checks passed"
