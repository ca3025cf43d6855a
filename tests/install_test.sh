#!/usr/bin/env bash
# The installed programs: `cmake --install` into a temporary prefix, each tool run from there,
# then `cpack -G DEB` and the packages' metadata and contents read back with dpkg-deb, checked
# by lintian, and every header the build read and program cpack ran traced back to a package
# that a fresh machine has or that test.sh installs.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR with-isoconvert|without-isoconvert with-mpi|without-mpi
#        with-python|without-python
set -u
source=$1
build=$2
with_isoconvert=$([ "$3" = with-isoconvert ] && echo 1 || echo 0)
with_mpi=$([ "$4" = with-mpi ] && echo 1 || echo 0)
with_python=$([ "${5:-}" = with-python ] && echo 1 || echo 0)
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
[ "$with_mpi" -eq 0 ] || [ -x "$prefix/bin/isosurf-mpi" ] || fail "isosurf-mpi is not installed in $prefix/bin"
# A manual page for every program, gzipped without a name or time stamp (gzip -n).
for p in "${programs[@]}" $([ "$with_mpi" -eq 0 ] || echo isosurf-mpi); do
    page=$prefix/share/man/man1/$p.1.gz
    zcat "$page" 2>/dev/null | grep -q "^\.TH ${p^^} 1" || fail "no manual page for $p ($page)"
    [ "$(od -An -tu4 -j4 -N4 "$page" 2>/dev/null | tr -d ' ')" = 0 ] || fail "$page has a time stamp"
done
[ -z "$(readelf -d "$prefix/bin/isosurf" 2>/dev/null | grep -i 'libmpi')" ] || fail "the installed isosurf links MPI"

# The Python module, imported from the prefix as the README's PYTHONPATH line has it.
module_dir=$prefix/lib/python3/dist-packages
if [ "$with_python" -eq 1 ]; then
    out=$(cd "$dir" && PYTHONPATH=$module_dir /usr/bin/python3 -c \
        'import isoview, numpy; print(isoview.isosurface(numpy.full((3, 3, 3), 9, numpy.uint8), 0, cap=True).measures["pieces"], isoview.__file__)' 2>&1)
    [ "$out" = "1 $module_dir/$(basename "$module_dir"/isoview.*.so)" ] || fail "the installed module: '$out'"
else
    [ -z "$(ls "$module_dir" 2>/dev/null)" ] || fail "a Python module installed without being built"
fi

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

# The Debian packages: their Depends are the Debian libraries the programs link, OpenMPI's
# only in isoview-mpi. The maintainer is given as a packager gives it, the configured one
# checked to reach the package's configuration.
maintainer=$(sed -n 's/^ISOVIEW_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
grep -qF "set(CPACK_PACKAGE_CONTACT \"$maintainer\")" "$build/CPackConfig.cmake" ||
    fail "ISOVIEW_MAINTAINER '$maintainer' is not the package's contact"
[ -n "$maintainer" ] || maintainer="isoview install test <install-test@example.org>"
# Every program cpack runs, traced (execve), so that a package it needs and the machine
# happens to have (as `file` for dpkg-shlibdeps) is caught here rather than on a fresh one.
command -v strace >/dev/null || fail "strace is not installed (test.sh installs it)"
strace -f -z -qq -e trace=execve -e signal=none -o "$dir/cpack.trace" \
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$dir/package" -D "CPACK_PACKAGE_CONTACT=$maintainer" \
    >"$dir/cpack.log" 2>&1 || fail "cpack: $(cat "$dir/cpack.log")"
deb=$dir/package/isoview_0.1.0_amd64.deb
mpi_deb=$dir/package/isoview-mpi_0.1.0_amd64.deb
has_dependency() {  # has_dependency DEPENDS LIBRARY
    [[ ", $1," == *", $2 "* || ", $1," == *", $2,"* || ", $1," == *"| $2"* ]]
}
if [ ! -f "$deb" ]; then
    fail "cpack made no isoview .deb: $(ls "$dir/package") $(cat "$dir/cpack.log")"
else
    [ "$(dpkg-deb -f "$deb" Package)" = isoview ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] || fail "Maintainer: $(dpkg-deb -f "$deb" Maintainer)"
    depends=$(dpkg-deb -f "$deb" Depends)
    wanted=(libc6 libstdc++6 libglut3.12 libglu1-mesa libopengl0)
    [ "$with_isoconvert" -eq 0 ] || wanted+=(libinsighttoolkit5.2 libcairo2)
    for lib in "${wanted[@]}"; do
        has_dependency "$depends" "$lib" || fail "Depends lacks $lib: $depends"
    done
    [ "$with_isoconvert" -eq 1 ] || [[ "$depends" != *libinsighttoolkit* ]] || fail "ITK in Depends: $depends"
    [[ "$depends" != *mpi* ]] || fail "OpenMPI in isoview's Depends: $depends"
    [[ "$depends" != *python* ]] || fail "Python in isoview's Depends: $depends"
    contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for p in "${programs[@]}"; do
        grep -qx "./usr/bin/$p" <<<"$contents" || fail "the package lacks /usr/bin/$p"
        grep -qx "./usr/share/man/man1/$p.1.gz" <<<"$contents" || fail "the package lacks $p's manual page"
    done
    grep -q "mpi" <<<"$contents" && fail "isoview holds MPI files: $(grep mpi <<<"$contents")"
fi
if [ "$with_mpi" -eq 1 ]; then
    if [ ! -f "$mpi_deb" ]; then
        fail "cpack made no isoview-mpi .deb: $(ls "$dir/package")"
    else
        has_dependency "$(dpkg-deb -f "$mpi_deb" Depends)" libopenmpi3 ||
            fail "isoview-mpi's Depends lack libopenmpi3: $(dpkg-deb -f "$mpi_deb" Depends)"
        contents=$(dpkg-deb -c "$mpi_deb" | awk '{print $6}')
        for f in ./usr/bin/isosurf-mpi ./usr/share/man/man1/isosurf-mpi.1.gz; do
            grep -qx "$f" <<<"$contents" || fail "isoview-mpi lacks $f"
        done
    fi
elif [ -e "$mpi_deb" ]; then
    fail "an isoview-mpi package without MPI"
fi
python_deb=$dir/package/python3-isoview_0.1.0_amd64.deb
if [ "$with_python" -eq 1 ]; then
    if [ ! -f "$python_deb" ]; then
        fail "cpack made no python3-isoview .deb: $(ls "$dir/package")"
    else
        depends=$(dpkg-deb -f "$python_deb" Depends)
        for lib in python3 python3-numpy libc6 libstdc++6; do
            has_dependency "$depends" "$lib" || fail "python3-isoview's Depends lack $lib: $depends"
        done
        contents=$(dpkg-deb -c "$python_deb" | awk '{print $6}')
        grep -qx "./usr/lib/python3/dist-packages/isoview\..*\.so" <<<"$contents" ||
            fail "python3-isoview lacks the module: $contents"
        grep -qx "./usr/share/doc/python3-isoview/copyright" <<<"$contents" || fail "python3-isoview lacks its copyright"
    fi
elif [ -e "$python_deb" ]; then
    fail "a python3-isoview package without the module"
fi

# lintian: no errors, and only the warnings the README lists, each with its reason (none).
allowed_warnings=()
if ! command -v lintian >/dev/null; then
    fail "lintian is not installed (test.sh installs it)"
elif [ -f "$deb" ]; then
    # TMPDIR in the test's folder: lintian may leave its ELF cache database there.
    TMPDIR=$dir lintian --tag-display-limit 0 "$dir"/package/*.deb >"$dir/lintian.log" 2>&1
    while read -r level package tag rest; do
        case $level in
        E:) fail "lintian: $package $tag $rest" ;;
        W:) [[ " ${allowed_warnings[*]} " == *" $tag "* ]] || fail "lintian warning not in the README: $package $tag $rest" ;;
        esac
    done <"$dir/lintian.log"
fi

# A fresh machine: every package that the build read a header from (the compiler's
# dependency files) and that a program cpack ran comes from must be on every Debian machine
# (Essential, or of priority required) or installed by test.sh (its install_missing lines,
# with deps.sh's lists), directly or as a dependency of one of those.
needed=$(
    . "$source/scripts/deps.sh"
    install_missing() { printf '%s\n' "$@"; }
    install_npm() { :; }
    grep -E '^\s*install_missing ' "$source/test.sh" | while read -r line; do eval "$line"; done
)
[[ $'\n'"$needed"$'\n' == *$'\nfile\n'* ]] || fail "test.sh does not install file, which cpack runs"
listed=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances $needed 2>/dev/null | grep -v '^ ' | sort -u)
[ -n "$listed" ] || fail "apt-cache depends gave nothing for test.sh's packages"
owners() {  # owners PATH...: "PACKAGE PATH" for each path a Debian package holds
    local p
    for p in "$@"; do
        dpkg -S "$p" 2>/dev/null || dpkg -S "$(realpath "$p")" 2>/dev/null
    done | grep -v '^diversion ' | sed 's/^\([^:]*\)\(:[a-z0-9]*\)*: \(.*\)/\1 \3/'
}
ran=$(sed -n 's/^[0-9]* *execve("\([^"]*\)".*/\1/p' "$dir/cpack.trace" 2>/dev/null | sort -u)
[ -n "$ran" ] || fail "the trace of cpack holds no programs"
headers=$(find "$build/CMakeFiles" -name '*.o.d' -exec cat {} + 2>/dev/null | tr ' \\' '\n\n' | grep '^/usr/' | sort -u)
[ -n "$headers" ] || fail "no compiler dependency files under $build/CMakeFiles"
declare -A checked
while read -r package path; do
    package=${package%,}
    [ -n "$package" ] && [ -z "${checked[$package]:-}" ] || continue
    checked[$package]=1
    [[ "$(dpkg-query -W -f='${Essential}/${Priority}' "$package" 2>/dev/null)" =~ ^yes/|/required$ ]] && continue
    grep -qx "$package" <<<"$listed" || fail "the build or cpack uses $path, from $package, which test.sh does not install"
done < <(owners $ran; [ -z "$headers" ] || xargs dpkg -S <<<"$headers" 2>/dev/null | grep -v '^diversion ' |
         sed 's/^\([^:]*\)\(:[a-z0-9]*\)*: \(.*\)/\1 \3/')

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all install checks passed"
