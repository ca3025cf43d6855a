# Sourced by the shell tests: make_test_folder NAME sets $dir to a new folder
# isoview-test-NAME-XXXXXX under $TMPDIR (else /tmp), removed when the script exits, whether
# it passed or failed, unless ISOVIEW_KEEP_TEST_FILES=1 keeps it and prints where.
make_test_folder() {
    dir=$(mktemp -d "${TMPDIR:-/tmp}/isoview-test-$1-XXXXXX") || exit 1
    trap end_test_folder EXIT
}

end_test_folder() {
    if [ "${ISOVIEW_KEEP_TEST_FILES:-}" = 1 ]; then
        echo "ISOVIEW_KEEP_TEST_FILES=1: the test files are kept in $dir"
    else
        chmod -R u+rwx "$dir" 2>/dev/null  # a test may leave a folder unreadable or unwritable
        rm -rf "$dir"
    fi
}
