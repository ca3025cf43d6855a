#!/usr/bin/env bash
# Builds the project (Release) and opens the viewer:
#   ./run.sh                    on the sample volume at isovalue 100
#   ./run.sh SCAN [ISOVALUE]    on a scan: a DICOM series' directory or a .nii, .nii.gz, .nrrd,
#                               .nhdr, .mhd or .mha file, converted by isoconvert (ITK is
#                               installed when missing) into a cache under build/scans,
#                               kept for each path and content
#   ./run.sh VOLUME [ISOVALUE]  on a volume file
#   ./run.sh --keep-largest V SCAN [ISOVALUE]
#                               on a scan converted with only its largest connected region
#                               above V kept (isoconvert --keep-largest-value), such as a CT's
#                               head without its table; ISOVALUE is V when left out
#   ./run.sh --labels SCAN [ISOVALUE]
#                               on a label volume (a segmentation, an atlas) converted with
#                               isoconvert --labels; ISOVALUE is 0 when left out
# On a scan, ISOVALUE and V are in the scan's units (300 for bone in a CT's HU), opened at the
# isovalue the conversion maps them to.
# ./run.sh --help prints the usage. Without ISOVALUE it takes the one `isosurf --suggest` gives. Without an X display it
# draws the viewer's first picture offscreen (isosurf --picture) and saves it instead. JOBS in
# the environment sets the build's parallelism (default: every core).
set -euo pipefail
usage_text() {
    cat <<'EOF_USAGE'
usage: ./run.sh [OPTIONS] [VOLUME|SCAN [ISOVALUE]]
  VOLUME                 a volume file; without one, the sample volume at isovalue 100
  SCAN                   a DICOM series' directory or a .nii, .nii.gz, .nrrd, .nhdr, .mhd or
                         .mha file, converted once into build/scans
  ISOVALUE               for a VOLUME, the viewer's isovalue, a whole number such as 100; for a
                         SCAN, a value in the scan's units (decimals allowed, such as 300 for
                         bone in a CT's HU), opened at the isovalue it maps to; without one,
                         the one isosurf --suggest gives
  --keep-largest V       convert SCAN with only its largest connected region above V, in the
                         scan's units, kept; ISOVALUE is V when left out
  --labels               convert SCAN as a label volume, its values kept as labels with their
                         names and colours (isoconvert --labels), and show every label in its
                         colour (ISOVIEW_SURFACE=labels); ISOVALUE is 0 when left out (a label's
                         value shows it alone)
  --plain                the viewer as isoview alone shows it: its flat, terraced surface, none
                         of the environment switches below set, and any the environment has
                         cleared
The viewer runs with ISOVIEW_SURFACE=smooth, the smoothly shaded surface (labels with
--labels), unless the environment sets ISOVIEW_SURFACE itself (ISOVIEW_SURFACE= ./run.sh ... for the flat one), and
with ISOVIEW_OVER_BUDGET=whole: a surface past the vertex budget is shown whole, on a coarser
grid, rather than the part of it that fits. Without an X display, the viewer's first picture
is drawn offscreen (isosurf --picture) and saved as build/isoview-screenshot.png.
  -h, --help             this text
EOF_USAGE
}
# A usage error: one line naming the mistake and where the usage is, exit status 2.
usage() {
    echo "run.sh: $1; see ./run.sh --help" >&2
    exit 2
}
# A value in a scan's units: a decimal number, such as -1024, 300 or 97.5.
is_number() { [[ "$1" =~ ^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)$ ]]; }
# Every option is read here, in one loop, wherever it stands among the arguments; what is left
# is the positional arguments. An option-like word that no case takes is named as unknown.
keep=""  # the level of --keep-largest; empty: the scan converted whole
plain=""  # --plain: the viewer's own defaults, no switch set
labels=""  # --labels: the scan converted as a label volume
positional=()
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help)
            usage_text
            exit 0 ;;
        --keep-largest)
            [ $# -ge 2 ] || usage "--keep-largest takes a value and a scan"
            is_number "$2" || usage "the --keep-largest value '$2' is not a number"
            keep=$2
            shift 2 ;;
        --plain)
            plain=1
            shift ;;
        --labels)
            labels=1
            shift ;;
        --)
            shift
            positional+=("$@")
            break ;;
        -[0-9]*)  # a negative isovalue, checked with the positional arguments
            positional+=("$1")
            shift ;;
        -*)
            usage "unknown option '$1'" ;;
        *)
            positional+=("$1")
            shift ;;
    esac
done
set -- ${positional[@]+"${positional[@]}"}
is_scan() { [ -d "$1" ] || [[ "${1,,}" =~ \.(nii|nii\.gz|nrrd|nhdr|mhd|mha)$ ]]; }
[ $# -le 2 ] || usage "too many arguments"
[ $# -ge 1 ] || [ -z "$keep" ] || usage "--keep-largest takes a value and a scan"
[ $# -lt 1 ] || input=$(realpath -m -- "$1")  # named from where run.sh was started
# isoview reads any text as some isovalue ("abc" as 0); a typing mistake here is refused instead.
# A scan's value is a number in its units, checked against its map once it is converted.
if [ $# -ge 2 ] && is_scan "$input"; then
    is_number "$2" || usage "the value '$2' is not a number"
elif [ $# -ge 2 ]; then
    [[ "$2" =~ ^-?[0-9]+$ ]] || usage "the isovalue '$2' is not a whole number"
fi
[ -z "$keep" ] || is_scan "$input" || usage "--keep-largest takes a scan, not the volume file '$1'"
[ -z "$labels" ] || [ -z "$keep" ] || usage "--labels keeps the scan's values as labels: --keep-largest cannot be given with it"
[ -z "$labels" ] || [ $# -ge 1 ] || usage "--labels takes a scan"
[ -z "$labels" ] || is_scan "$input" || usage "--labels takes a scan, not the volume file '$1'"
# A label volume's bytes are labels, not a map of the scan's values: its isovalue is a byte.
[ -z "$labels" ] || [ $# -lt 2 ] || { [[ "$2" =~ ^[0-9]+$ ]] && [ "$((10#$2))" -le 255 ]; } ||
    usage "with --labels the isovalue '$2' is a level between stored labels, a whole number from 0 to 255"
cd "$(dirname "$0")"
. scripts/deps.sh
install_missing "${BUILD_PACKAGES[@]}"
jobs=$(build_jobs)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"

# A hash of the scan's path, its --keep-largest level and its content: of every file it reads
# (a MetaImage's or a detached NRRD's data files too, as isoconvert --files lists them), or of
# every file in a DICOM series' directory, each with its name. Times and inodes would miss a
# scan rewritten in place with its time kept (cp -p, rsync -t, tar x); reading it costs about a
# second a GB.
scan_key() {
    {
        printf '%s\n' "$input"
        [ -z "$keep" ] || printf 'keep-largest %s\n' "$keep"  # so a scan converted whole keeps its key
        [ -z "$labels" ] || printf 'labels\n'
        if [ -d "$input" ]; then
            (cd "$input" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha1sum)
        else
            build/isoconvert --files "$input" | while IFS= read -r file; do
                printf '%s\n' "$file"
                sha1sum <"$file" 2>/dev/null || echo "missing"  # isoconvert names a missing one
            done
        fi
        # A label volume's names and colours come from the tables isoconvert finds beside it:
        # an edited table is a new conversion too.
        if [ -n "$labels" ] && [ ! -d "$input" ]; then
            for table in "${input%.gz}.txt" "${input%.gz}.lut"; do
                [ ! -f "$table" ] || { printf '%s\n' "$table"; sha1sum <"$table"; }
            done
        fi
    } | sha1sum | cut -c1-12
}

# Converts the scan $input once for each path and content; prints the converter's summary,
# kept beside the volume for the next run. Leaves the volume's path in $volume.
convert_scan() {
    [ -e "$input" ] || { echo "run.sh: $input: No such file or directory" >&2; exit 1; }
    local name key summary
    name=$(basename "$input")
    name=${name%.gz}
    name=${name%.*}
    install_missing "${CONVERT_PACKAGES[@]}"
    cmake -S . -B build >/dev/null  # finds ITK if it was just installed
    cmake --build build -j "$jobs" --target isoconvert >/dev/null  # it lists the files the key reads
    key=$(scan_key)
    volume=$PWD/build/scans/$name-$key.vol
    summary=$volume.txt
    if [ -f "$volume" ] && [ -f "$summary" ] && { [ -z "$labels" ] || [ -f "$volume.labels" ]; }; then
        # The conversion's summary, less its "Wrote" line: nothing is written this time.
        echo "run.sh: $input is unchanged since it was converted: reusing $volume"
        sed '/^Wrote /d' "$summary"
        return
    fi
    mkdir -p build/scans
    build/isoconvert "$input" "$volume" ${keep:+--keep-largest-value "$keep"} ${labels:+--labels} | tee "$summary.part"
    mv "$summary.part" "$summary"
}

if [ $# -eq 0 ]; then
    volume=build/sample.vol iso=100
    [ -f "$volume" ] || build/make_volume sample "$volume"
elif is_scan "$input"; then
    convert_scan
else
    volume=$input
fi
# The viewer's isovalue for a value in the scan's units, said in one line ("300 HU is isovalue
# 84"); a scan whose conversion recorded no map (every value alike) takes a whole number as is.
isovalue_of() {
    local out status=0
    out=$(build/isosurf --isovalue-of "$1" "$volume" 2>&1) || status=$?
    if [ "$status" -eq 0 ]; then
        iso=$(sed -n 's/^isovalue=//p' <<<"$out")
        echo "run.sh: $(head -n 1 <<<"$out")"
    elif [[ "$out" == *"records no map"* ]] && [[ "$1" =~ ^[0-9]+$ ]]; then
        iso=$1
    else
        out=${out#isosurf: }
        echo "run.sh: ${out#--isovalue-of }" >&2
        exit 2
    fi
}
if [ $# -ge 2 ] && [ -n "$labels" ]; then
    iso=$((10#$2))
elif [ $# -ge 2 ] && is_scan "$input"; then
    isovalue_of "$2"
elif [ $# -ge 2 ]; then
    iso=$2
elif [ -n "$keep" ]; then
    isovalue_of "$keep"
    echo "run.sh: no isovalue given: using $iso, the level of --keep-largest"
elif [ -n "$labels" ]; then
    iso=0
    echo "run.sh: no isovalue given: using 0, the surface around every label"
elif [ -z "${iso:-}" ]; then
    iso=$(build/isosurf --suggest "$volume" | sed -n 's/^suggested_isovalue=//p')
    echo "run.sh: no isovalue given: using $iso, the one 'isosurf --suggest' gives (Otsu's threshold of the" \
        "volume's histogram)"
fi

# The viewer's switches: the smooth surface (a label volume's labels), unless the user chose
# a look; a surface past the budget shown whole; --plain leaves the viewer's own defaults.
if [ -n "$plain" ]; then
    unset ISOVIEW_OVER_BUDGET ISOVIEW_SURFACE
else
    export ISOVIEW_OVER_BUDGET=whole
    export ISOVIEW_SURFACE=${ISOVIEW_SURFACE-$([ -n "$labels" ] && echo labels || echo smooth)}
fi

if [ -n "${DISPLAY:-}" ]; then
    # The viewer ends with 255 both on its quit key and when it cannot load the volume; only
    # the first comes after "Iso-value = ", so its output is kept to tell them apart.
    log=build/isoview.log status=0
    build/isoview "$volume" "$iso" | tee "$log" || status=${PIPESTATUS[0]}
    [ "$status" -ne 1 ] || echo "run.sh: isoview could not open a window on DISPLAY=$DISPLAY." \
        "Unset DISPLAY to get a screenshot from a virtual X server instead." >&2
    [ "$status" -ne 255 ] || ! grep -q '^Iso-value = ' "$log" || status=0
    exit "$status"
fi

echo "No X display (DISPLAY is not set), so isoview cannot open its window here."
echo "Drawing its first picture offscreen instead (isosurf --picture: no X server needed)."
install_missing libgl1-mesa-dri  # Mesa's software GL, for a machine without a GPU
shot=build/isoview-screenshot.png
build/isosurf --picture "$shot" "$volume" "$iso"
echo "Screenshot of the viewer's window: $(pwd)/$shot"
