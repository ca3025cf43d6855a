"""The tools' command lines: help, usage errors, error reasons and warnings.

One table of command lines, each with the exit status and what standard output and standard
error must be (regular expressions matched against the whole text). Paths in a row are
written with {dir} (the work directory) and {tool} for the tool's own path; each command runs
in the work directory, so a relative name is a file there.
"""
import argparse
import os
import re
import random
import resource
import subprocess
import sys

import e2e_support

USAGE_ISOSURF = r"usage: isosurf \[options\] VOLUME ISOVALUE\n"
USAGE_MAKE_VOLUME = r"usage: make_volume sample OUT\n"
USAGE_ISOCONVERT = r"usage: isoconvert INPUT \[OUTPUT\]"
ANY = r".*"
NOTHING = r""


def help_text(usage, options):
    """A help text: the usage first, then every option named."""
    return usage + "".join(r"(?=.*\n  %s)" % re.escape(o) for o in options) + ANY


def usage_error(message):
    """A usage error: the mistake in one line, with a pointer to the tool's --help."""
    program = message.split(":", 1)[0]
    return re.escape("%s; see %s --help\n" % (message, program))


def rows(tools, d):
    isosurf, make_volume, isoconvert = tools["isosurf"], tools["make_volume"], tools["isoconvert"]
    cube, empty = d + "/cube.vol", d + "/empty.vol"
    isosurf_help = help_text(USAGE_ISOSURF, ["--mode", "--epsilon", "--threads", "--repeat", "-o", "--suggest",
                                             "-h, --help"])
    reader_lines = re.escape("Reading %s\n2 x 2 x 2 voxels\nvoxel sizes: 2.000, 2.000, 2.000\n" % cube)

    ct, bad_values = d + "/ct.vol", d + "/bad-values.vol"

    def not_an_isovalue(text):
        return usage_error("isosurf: the isovalue '%s' is not a whole number from 0 to 255" % text)

    table = [
        # why, command, status, stdout, stderr
        (NEEDS_LIMIT, [isosurf, "-o", d + "/noise.ply", d + "/noise.vol", "128"], 1, ANY,
         re.escape("isosurf: not enough memory for the surface's mesh; isosurf --stream writes it a slab at a "
                   "time\n")),
        ("isosurf --help", [isosurf, "--help"], 0, isosurf_help, NOTHING),
        ("isosurf -h, among other arguments", [isosurf, cube, "-h", "100"], 0, isosurf_help, NOTHING),
        ("isosurf without arguments", [isosurf], 2, NOTHING, USAGE_ISOSURF + ANY),
        ("isosurf with an unknown option", [isosurf, "--frobnicate", cube, "100"], 2, NOTHING,
         usage_error("isosurf: unknown option --frobnicate")),
        ("isosurf --suggest with an isovalue too", [isosurf, "--suggest", cube, "100"], 2, NOTHING,
         usage_error("isosurf: --suggest takes VOLUME alone")),
        ("isosurf -o where no file can be made: the system's reason",
         [isosurf, "-o", "/proc/x.stl", cube, "100"], 1, reader_lines + ANY,
         re.escape("isosurf: Could not open file '/proc/x.stl' for writing: No such file or directory\n")),
        ("isosurf -o into a missing directory", [isosurf, "-o", d + "/no-such-dir/x.stl", cube, "100"], 1, ANY,
         re.escape("isosurf: Could not open file '%s/no-such-dir/x.stl' for writing: No such file or directory\n"
                   % d)),
        # Special outputs: what is not a regular file is refused, never replaced.
        ("isosurf -o onto a FIFO", [isosurf, "-o", d + "/fifo.stl", cube, "100"], 1, reader_lines + ANY,
         re.escape("isosurf: Could not open file '%s/fifo.stl' for writing: it is a FIFO, which is never "
                   "replaced\n" % d)),
        ("isosurf --stream -o onto a directory", [isosurf, "--stream", "--no-progress", "-o", d + "/folder.ply", cube,
                                                  "100"], 1, ANY,
         re.escape("isosurf: Could not open file '%s/folder.ply' for writing: it is a directory, which is never "
                   "replaced\n" % d)),
        ("make_volume onto a symlink to a character device", [make_volume, "sample", d + "/null.vol"], 1, NOTHING,
         re.escape("write_volume(): Could not open file '%s/null.vol' for writing: it is a character device, which "
                   "is never replaced\n" % d)),
        ("isosurf --stream started by mpirun (3 processes) says it is built without MPI",
         ["env", "OMPI_COMM_WORLD_SIZE=3", isosurf, "--stream", "--no-progress", cube, "100"], 0, ANY,
         re.escape("WARNING: this isosurf is built without MPI, so each of the 3 processes mpirun started does "
                   "the whole work; isosurf-mpi shares it among them\n")),
        ("isosurf --stream as mpirun's only process: no word", ["env", "OMPI_COMM_WORLD_SIZE=1", isosurf, "--stream",
                                                                "--no-progress", cube, "100"], 0, ANY, NOTHING),
        ("isosurf on a missing volume: the reader's message, then the reason",
         [isosurf, d + "/missing.vol", "100"], 255, re.escape("Reading %s/missing.vol\n" % d),
         re.escape("read_volume(): Could not open file '%s/missing.vol' for reading!\n"
                   "isosurf: '%s/missing.vol': No such file or directory\n" % (d, d))),
        ("isosurf on a directory", [isosurf, d, "100"], 255, ANY,
         re.escape("read_volume(): Could not open file '%s' for reading!\nisosurf: '%s': Is a directory\n" % (d, d))),
        ("isosurf --suggest on a missing volume", [isosurf, "--suggest", d + "/missing.vol"], 255, ANY,
         ANY + re.escape("isosurf: '%s/missing.vol': No such file or directory\n" % d)),
        # An ISOVALUE is a whole number from 0 to 255: the viewer's reading (300 as 44) is refused.
        ("an isovalue of -1", [isosurf, cube, "-1"], 2, NOTHING, not_an_isovalue("-1")),
        ("an isovalue of 300", [isosurf, cube, "300"], 2, NOTHING, not_an_isovalue("300")),
        ("an isovalue that is no number", [isosurf, cube, "bone"], 2, NOTHING, not_an_isovalue("bone")),
        ("an isovalue with trailing letters", [isosurf, cube, "12abc"], 2, NOTHING, not_an_isovalue("12abc")),
        ("an isovalue of 300 where the volume records its map: --value named", [isosurf, ct, "300"], 2, NOTHING,
         usage_error("isosurf: the isovalue '300' is not a whole number from 0 to 255: for 300 HU in the scan's "
                     "units, give --value 300")),
        ("an ISOVALUE missing", [isosurf, cube], 2, NOTHING,
         usage_error("isosurf: ISOVALUE is missing (or --value V, in the scan's units)")),
        ("a one-letter typo in an option: named, one line", [isosurf, "--larges", "-o", d + "/x.stl", cube, "100"],
         2, NOTHING, usage_error("isosurf: unknown option --larges")),
        # --value V in the scan's units, from the map the volume records.
        ("--value in the scan's units", [isosurf, "--value", "300", ct], 0,
         re.escape("value 300 HU: level 83.9 of the volume's 0..255, the surface of isovalue 83 with its vertices "
                   "where the values reach 83.9 (300 HU)\nReading %s\n" % ct) + ANY +
         "mode=surface isovalue=83 " + ANY, NOTHING),
        ("--value on a whole level: a sixteenth of a step above it", [isosurf, "--value", "200", d + "/mri.vol"],
         0, re.escape("value 200: level 200 of the volume's 0..255, the surface of isovalue 200 with its vertices "
                      "where the values reach 200.1 (200.062)\n") + ANY, NOTHING),
        ("--value a hair below a whole level: a sixteenth of a step below it", [isosurf, "--value", "199.999",
                                                                              d + "/mri.vol"],
         0, re.escape("value 199.999: level 200 of the volume's 0..255, the surface of isovalue 199 with its vertices "
                      "where the values reach 199.9 (199.938)\n") + ANY, NOTHING),
        ("--value with an ISOVALUE too", [isosurf, "--value", "300", ct, "84"], 2, NOTHING,
         usage_error("isosurf: give ISOVALUE or --value V, not both")),
        ("--value that is no number", [isosurf, "--value", "bone", ct], 2, NOTHING,
         usage_error("isosurf: --value takes a number in the scan's units")),
        ("--value on a volume without a map", [isosurf, "--value", "300", cube], 2, NOTHING,
         re.escape("isosurf: --value 300: '%s' records no map to the scan's values (isoconvert writes one): give an "
                   "ISOVALUE from 0 to 255 instead\n" % cube)),
        ("--value past the map's top", [isosurf, "--value", "5000", ct], 2, NOTHING,
         re.escape("isosurf: --value 5000 HU is outside the volume's values, -1024 HU to 3000 HU\n")),
        ("--value below the map's bottom", [isosurf, "--value", "-1100", ct], 2, NOTHING,
         re.escape("isosurf: --value -1100 HU is outside the volume's values, -1024 HU to 3000 HU\n")),
        ("--value on a damaged values line", [isosurf, "--value", "300", bad_values], 2, NOTHING,
         re.escape("isosurf: --value 300: '%s': its values line does not read as OFFSET STEP units UNIT\n"
                   % bad_values)),
        ("--isovalue-of: the viewer's isovalue for a value, from the map alone", [isosurf, "--isovalue-of", "300", ct],
         0, re.escape("300 HU is isovalue 84\nisovalue=84\n"), NOTHING),
        ("--isovalue-of with decimals, rounded as isoconvert writes the voxels", [isosurf, "--isovalue-of",
                                                                                   "-1016.1", ct],
         0, re.escape("-1016.1 HU is isovalue 1\nisovalue=1\n"), NOTHING),
        ("--isovalue-of on a volume without a map", [isosurf, "--isovalue-of", "300", cube], 2, NOTHING,
         re.escape("isosurf: --isovalue-of 300: '%s' records no map to the scan's values (isoconvert writes one): "
                   "give an ISOVALUE from 0 to 255 instead\n" % cube)),
        ("--isovalue-of with an export", [isosurf, "--isovalue-of", "300", "-o", d + "/x.stl", ct], 2, NOTHING,
         usage_error("isosurf: --isovalue-of takes VOLUME alone")),
        ("--value and --isovalue-of together", [isosurf, "--isovalue-of", "300", "--value", "300", ct], 2, NOTHING,
         usage_error("isosurf: give one --value or --isovalue-of")),
        ("--value on a missing volume: the reader's failure", [isosurf, "--value", "300", d + "/missing.vol"], 255,
         ANY, ANY + re.escape("isosurf: '%s/missing.vol': No such file or directory\n" % d)),
        ("isovalues 0 and 255 are whole numbers in range", [isosurf, cube, "255"], 0, ANY, NOTHING),
        # The frames: one at a time; RAS of a file that records no frame is the grid's, warned.
        ("isosurf --ras and --grid together", [isosurf, "--measure", "--ras", "--grid", cube, "100"], 2, NOTHING,
         usage_error("isosurf: --ras and --grid are two frames: give one")),
        ("isosurf --grid without an export", [isosurf, "--grid", cube, "100"], 2, NOTHING,
         usage_error("isosurf: --grid shapes the exported surface: it needs -o or --measure")),
        ("isosurf --ras of a file without a frame", [isosurf, "--measure", "--ras", cube, "100"], 0, ANY,
         re.escape("isosurf: WARNING: '%s' records no scanner frame: exporting in grid coordinates\n" % cube)),
        ("isosurf of a file whose frame lines do not read", [isosurf, "--measure", d + "/bad-frame.vol", "100"], 0,
         ANY, re.escape("isosurf: WARNING: '%s/bad-frame.vol': its origin and direction lines do not read as "
                        "numbers: exporting in grid coordinates\n" % d)),
        ("isosurf --largest of an empty surface: nothing to keep", [isosurf, "--measure", "--largest", cube, "255"], 0,
         reader_lines + ANY + re.escape("largest piece: the surface is empty: there is no piece to keep\n") + ANY,
         NOTHING),
        ("isosurf --grid twice is one frame", [isosurf, "--measure", "--grid", "--grid", cube, "100"], 0, ANY,
         NOTHING),
        ("isovalue 0", [isosurf, cube, "0"], 0, ANY, NOTHING),
        ("a header that describes no voxels", [isosurf, empty, "100"], 0,
         ANY + "mode=surface isovalue=100 epsilon=0 vertices=0 " + ANY,
         re.escape("isosurf: WARNING: '%s' describes no voxels (0 x 2 x 2): there is nothing to fill\n" % empty)),
        ("isosurf --suggest: the percentiles, then the middle of the splits between 0 and 200",
         [isosurf, "--suggest", cube], 0,
         reader_lines + re.escape("percentiles (0..255): 1st 0, 50th 200, 99th 200\nsuggested_isovalue=99\n"),
         NOTHING),
        ("isosurf --stream on a file shorter than its header: the reader's warning once, over several slabs",
         [isosurf, "--stream", "--no-progress", "--slab-slices", "2", d + "/short.vol", "100"], 0,
         re.escape("Reading %s/short.vol\n2 x 2 x 4 voxels\nvoxel sizes: 2.000, 2.000, 2.000\n"
                   "WARNING: not all data could be read!\nmeasures: vertices=" % d) + r"(?!.*WARNING)" + ANY,
         NOTHING),
        ("isosurf --suggest on a volume of one value", [isosurf, "--suggest", d + "/flat.vol"], 0,
         ANY + re.escape("suggested_isovalue=7\n"),
         re.escape("isosurf: WARNING: the voxels hold a single value: no isovalue separates them\n")),

        ("make_volume --help", [make_volume, "--help"], 0,
         help_text(USAGE_MAKE_VOLUME, ["sample:", "blobs:", "NX NY NZ:", "SX SY SZ:"]), NOTHING),
        ("make_volume -h", [make_volume, "-h"], 0, USAGE_MAKE_VOLUME + ANY, NOTHING),
        ("make_volume without arguments", [make_volume], 2, NOTHING, USAGE_MAKE_VOLUME + ANY),
        ("make_volume with an unknown option", [make_volume, "--size", "2", "sample", d + "/x.vol"], 2, NOTHING,
         usage_error("make_volume: unknown option --size")),
        ("make_volume sample with more than OUT", [make_volume, "sample", d + "/x.vol", "2"], 2, NOTHING,
         usage_error("make_volume: sample takes OUT alone")),
        ("make_volume with too few arguments", [make_volume, "noise", "2", "2"], 2, NOTHING,
         usage_error("make_volume: takes sample OUT, or a kind, NX NY NZ SX SY SZ and OUT: 3 arguments given")),
        ("make_volume with an unknown kind", [make_volume, "cubes", "2", "2", "2", "1", "1", "1", d + "/x.vol"], 2,
         NOTHING, usage_error("make_volume: unknown kind of volume 'cubes'")),
        ("make_volume with a dimension of 0", [make_volume, "noise", "0", "2", "2", "1", "1", "1", d + "/x.vol"], 2,
         NOTHING, usage_error("make_volume: each dimension must be a whole number from 1 to 4096, not '0'")),
        # Volumes past the viewer's 2^31 voxels are written a slab at a time; only each axis is
        # bounded, checked before anything is written.
        ("make_volume of 4097 voxels along z", [make_volume, "noise", "2", "2", "4097", "1", "1", "1",
                                                d + "/x.vol"], 2, NOTHING,
         usage_error("make_volume: each dimension must be a whole number from 1 to 4096, not '4097'")),
        ("make_volume: -- ends the options, so OUT may begin with -", [make_volume, "--", "noise", "2", "2", "2", "1",
                                                                       "1", "1", "-dash.vol"], 0,
         re.escape("wrote -dash.vol: noise, 2 x 2 x 2 voxels, sizes 1, 1, 1\n"), NOTHING),
        # The picture without a display: EGL alone, no X server asked for.
        ("isosurf --picture with no X display at all", ["env", "-u", "DISPLAY", isosurf, "--picture", d + "/p.png",
                                                        cube, "100"], 0,
         reader_lines + ANY + re.escape("wrote %s/p.png: a 640x480 picture\n" % d), NOTHING),
        ("isosurf --picture past the GL's limit: the limit named, before the volume is read",
         [isosurf, "--picture", d + "/p.png", "--size", "4097x10", cube, "100"], 2, NOTHING,
         r"isosurf: --size 4097x10 is past the GL's limit of \d+x\d+\n"),
        ("isosurf --picture where EGL has no display", ["env", "__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json",
                                                        isosurf, "--picture", d + "/p.png", cube, "100"], 1,
         NOTHING, r"isosurf: no EGL display: [^\n]*\n"),
        ("isosurf --picture into a missing directory", [isosurf, "--picture", d + "/no-such-dir/p.png", cube, "100"],
         1, reader_lines + ANY,
         re.escape("isosurf: Could not open file '%s/no-such-dir/p.png' for writing: No such file or directory\n"
                   % d)),
        ("isosurf --picture onto a FIFO", [isosurf, "--picture", d + "/fifo.png", cube, "100"], 1, ANY,
         re.escape("isosurf: Could not open file '%s/fifo.png' for writing: it is a FIFO, which is never "
                   "replaced\n" % d)),
        ("make_volume into a missing directory", [make_volume, "sample", d + "/no-such-dir/s.vol"], 1, NOTHING,
         "write_volume\\(\\): Could not open file '%s/no-such-dir/s.vol' for writing: No such file or directory\n"
         % re.escape(d)),
    ]
    table += bad_value_rows(isosurf, make_volume, d)
    table += frame_rows(isosurf, d)
    if isoconvert:
        table += isoconvert_rows(isoconvert, d)
    return table


def bad_value_rows(isosurf, make_volume, d):
    """Values that would end outside the float range, missing values, hex numbers, options that
    do nothing in the mode given: exit status 2 and the usage, nothing read or written."""
    cube, wide = d + "/cube.vol", d + "/wide.vol"
    float_range = " is outside the float range (magnitudes up to 3.40282e+38)"

    def isosurf_error(why, args, message):
        return (why, [isosurf] + args, 2, NOTHING, usage_error("isosurf: " + message))

    def make_volume_error(why, args, message):
        return (why, [make_volume] + args, 2, NOTHING, usage_error("make_volume: " + message))
    dimension = "each dimension must be a whole number from 1 to 4096, not '%s'"
    size = "each voxel size must be a number within the float range (magnitudes up to 3.40282e+38), not '%s'"
    return [
        isosurf_error("--origin past the float range", ["-o", d + "/o.stl", "--origin", "1e39", "0", "0", cube, "100"],
                      "--origin 1e39" + float_range),
        isosurf_error("--origin past the float range, negative", ["--measure", "--origin", "0", "-3.5e38", "0", cube,
                                                                  "100"], "--origin -3.5e38" + float_range),
        ("--origin within the float range that shifts the grid past it", [isosurf, "--measure", "--origin",
                                                                          "3e38", "0", "-1", wide, "100"], 2,
         re.escape("Reading %s\n" % wide) + ANY,
         usage_error("isosurf: --origin 3e+38 0 -1 puts a corner of the grid at 4e+38 0 -1, outside the float "
                          "range (magnitudes up to 3.40282e+38)")),
        isosurf_error("--origin past the double range", ["--measure", "--origin", "0", "0", "1e400", cube, "100"],
                      "--origin takes three numbers, X Y Z"),
        isosurf_error("--origin with two numbers at the end", [cube, "100", "--measure", "--origin", "1", "2"],
                      "--origin is missing its value: it takes three numbers, X Y Z"),
        isosurf_error("--mode at the end", [cube, "100", "--mode"],
                      "--mode is missing its value: it takes surface, points or boxes"),
        isosurf_error("-o at the end", [cube, "100", "-o"],
                      "-o is missing its value: it takes FILE.stl, FILE.ply, FILE.obj or FILE.glb"),
        isosurf_error("--epsilon followed by an option", ["--epsilon", "--mode", "points", cube, "100"],
                      "--epsilon is missing its value: it takes a whole number from 0 to 255"),
        isosurf_error("--memory without --stream", ["--memory", "1G", cube, "100"], "--memory works only with --stream"),
        isosurf_error("--slab-slices without --stream", ["--slab-slices", "4", cube, "100"],
                      "--slab-slices works only with --stream"),
        isosurf_error("--no-progress without --stream", ["--no-progress", cube, "100"],
                      "--no-progress works only with --stream"),
        isosurf_error("--slab-slices 1", ["--stream", "--slab-slices", "1", cube, "100"],
                      "--slab-slices takes a whole number from 2 to 2147483647"),
        isosurf_error("a hex --memory", ["--stream", "--memory", "0x40000000", cube, "100"],
                      "--memory takes a size such as 2G, 512M or 1000000 (bytes)"),
        isosurf_error("a hex --simplify", ["-o", d + "/o.stl", "--simplify", "0x1p-2", cube, "100"],
                      "--simplify takes a number of voxel widths above 0"),
        isosurf_error("a hex --threads", ["--threads", "0x4", cube, "100"],
                      "--threads takes a whole number from 0 to 4096"),
        isosurf_error("a hex --origin", ["--measure", "--origin", "0x10", "0", "0", cube, "100"],
                      "--origin takes three numbers, X Y Z"),
        isosurf_error("--picture not named .png", ["--picture", d + "/p.jpg", cube, "100"],
                      "'%s/p.jpg': the picture's name must end in .png" % d),
        isosurf_error("--picture with -o", ["--picture", d + "/p.png", "-o", d + "/o.stl", cube, "100"],
                      "--picture draws the picture alone: it does not take -o"),
        isosurf_error("--picture with --repeat", ["--picture", d + "/p.png", "--repeat", "2", cube, "100"],
                      "--picture draws the picture alone: it does not take --repeat"),
        isosurf_error("--picture --labels with an isovalue", ["--picture", d + "/p.png", "--labels", cube, "100"],
                      "--picture --labels takes VOLUME alone: the labels have no isovalue"),
        isosurf_error("--picture --labels --only of two labels", ["--picture", d + "/p.png", "--labels", "--only",
                                                                  "1,2", cube], "--picture --labels --only takes one "
                      "label value, 1 or more"),
        isosurf_error("--picture --labels --only 0", ["--picture", d + "/p.png", "--labels", "--only", "0", cube],
                      "--picture --labels --only takes one label value, 1 or more"),
        isosurf_error("--picture --labels --smooth", ["--picture", d + "/p.png", "--labels", "--smooth", "3", cube],
                      "--picture --labels draws the viewer's labels look: it takes --only V and the picture's options "
                      "alone"),
        isosurf_error("--size without --picture", ["--size", "10x10", cube, "100"], "--size works only with --picture"),
        isosurf_error("--turn without --picture", ["--turn", "1,2", cube, "100"], "--turn works only with --picture"),
        isosurf_error("--picture at the end", [cube, "100", "--picture"],
                      "--picture is missing its value: it takes FILE.png"),
    ] + [isosurf_error("--size " + why, ["--picture", d + "/p.png", "--size", text, cube, "100"],
                       "--size takes WIDTHxHEIGHT in pixels, such as 1920x1080, each 1 or more, not '%s'" % text)
         for text, why in (("0x10", "of no width"), ("10x0", "of no height"), ("10x", "without a height"),
                           ("x10", "without a width"), ("10x10x", "with more after it"), ("-5x5", "negative"),
                           ("10X10", "with a capital X"), ("10x+5", "with a sign"), ("1e3x10", "in exponent form"),
                           ("99999999999x1", "past the int range"))
    ] + [isosurf_error("--turn " + why, ["--picture", d + "/p.png", "--turn", text, cube, "100"],
                       "--turn takes two numbers of degrees, X,Y, such as 30,-10, not '%s'" % text)
         for text, why in (("30", "with one number"), ("30,", "with an empty second"), ("a,b", "of words"),
                           ("1e39,0", "past the float range"), ("1,2,3", "with three numbers"))
    ] + [
        isosurf_error("after --, a third argument", ["--", cube, "100", "--mode"], "too many arguments"),
        ("isosurf: -- ends the options, so VOLUME may begin with -", [isosurf, "--", "-cube.vol", "100"], 0,
         re.escape("Reading -cube.vol\n") + ANY, NOTHING),
        make_volume_error("make_volume: a dimension with trailing letters", ["noise", "16abc", "2", "2", "1", "1", "1",
                                                                           d + "/x.vol"], dimension % "16abc"),
        make_volume_error("make_volume: a hex dimension", ["noise", "0x10", "2", "2", "1", "1", "1", d + "/x.vol"],
                          dimension % "0x10"),
        make_volume_error("make_volume: a voxel size past the double range", ["noise", "2", "2", "2", "1", "1e400",
                                                                            "1", d + "/x.vol"], size % "1e400"),
        make_volume_error("make_volume: a voxel size past the float range", ["noise", "2", "2", "2", "1", "1", "1e39",
                                                                           d + "/x.vol"], size % "1e39"),
        make_volume_error("make_volume: a voxel size that is no number", ["noise", "2", "2", "2", "1.5mm", "1", "1",
                                                                        d + "/x.vol"], size % "1.5mm"),
    ]


def frame_rows(isosurf, d):
    """Voxel sizes and recorded frames that would put the mesh outside the float range: refused
    before any work, for every export and the stream, with what overflows named (exit status 1;
    2 for --origin, a bad option). A direction that scales the grid is no frame: warned, and the
    mesh is exported in grid coordinates. Nothing named refused.* may be written."""
    float_range = "outside the float range (magnitudes up to 3.40282e+38)\n"

    def refused(why, args, message, status=1):
        return (why, [isosurf] + args, status, ANY, re.escape("isosurf: " + message))

    origin_frame = "'%s/far.vol': its recorded frame (origin 1e+300 0 0, direction 1 0 0 0 1 0 0 0 1) puts a corner " \
                   "of the grid at 1e+300 0 0, " % d + float_range
    nan_sizes = "'%s/nan-size.vol': its voxel sizes nan 1 1 are not all finite numbers, and the mesh's positions " \
                "would not be either\n" % d
    huge_sizes = "'%s/huge-size.vol': its voxel sizes 3e+38 3e+38 3e+38 put a corner of the grid at 6e+38 0 0, " % d \
                 + float_range
    no_frame = "it places the grid in no scanner's frame (--grid exports in grid coordinates)\n"
    stream = ["--stream", "--no-progress"]
    return [
        refused("a recorded origin of 1e300, to GLB", ["-o", d + "/refused.glb", d + "/far.vol", "100"], origin_frame),
        refused("a recorded origin of 1e300, measured", ["--measure", d + "/far.vol", "100"], origin_frame),
        refused("a recorded origin of 1e300, streamed", stream + ["-o", d + "/refused.ply", d + "/far.vol", "100"],
                origin_frame),
        refused("a NaN voxel size, simplified", ["--simplify", "0.5", "-o", d + "/refused.ply", d + "/nan-size.vol",
                                                 "100"], nan_sizes),
        refused("a NaN voxel size, streamed", stream + [d + "/nan-size.vol", "100"], nan_sizes),
        refused("an infinite voxel size, to OBJ", ["-o", d + "/refused.obj", d + "/inf-size.vol", "100"],
                "'%s/inf-size.vol': its voxel sizes inf 1 1 are not all finite numbers, and the mesh's positions "
                "would not be either\n" % d),
        refused("voxel sizes of 3e38, in grid coordinates", ["--grid", "-o", d + "/refused.stl", d + "/huge-size.vol",
                                                            "100"], huge_sizes),
        refused("voxel sizes of 3e38, simplified", ["--simplify", "0.5", "-o", d + "/refused.ply",
                                                    d + "/huge-size.vol", "100"], huge_sizes),
        refused("voxel sizes of 3e38, streamed", stream + ["-o", d + "/refused.stl", d + "/huge-size.vol", "100"],
                huge_sizes),
        ("--stream --origin that shifts the grid past the float range", [isosurf] + stream + [
            "-o", d + "/refused.ply", "--origin", "3e38", "0", "-1", d + "/wide.vol", "100"], 2, ANY,
         usage_error("isosurf: --origin 3e+38 0 -1 puts a corner of the grid at 4e+38 0 -1, " +
                     float_range.strip())),
        # A direction that scales the grid, or is not finite, is no frame: refused before any work.
        refused("a direction of columns 1e100 long", ["--measure", d + "/scaled.vol", "100"],
                "'%s/scaled.vol': its direction is not a turn: its column 1 has length 1e+100, not 1: %s" % (d, no_frame)),
        refused("a direction of 1e300 by 1e-300, determinant 1, to GLB", ["-o", d + "/refused.glb", d + "/lopsided.vol",
                                                                          "100"],
                "'%s/lopsided.vol': its direction is not a turn: its column 1 has length 1e+300, not 1: %s"
                % (d, no_frame)),
        refused("a NaN in the direction, streamed", stream + ["-o", d + "/refused.ply", d + "/nan-direction.vol", "100"],
                "'%s/nan-direction.vol': its direction holds a number that is not finite: %s" % (d, no_frame)),
        ("a direction that scales the grid, in grid coordinates", [isosurf, "--grid", "--measure", d + "/scaled.vol",
                                                                   "100"], 0, ANY + r"measures: vertices=[1-9]" + ANY,
         NOTHING),
        # A pipe can be read once: its header is read once, by the reader, and the stream refuses it.
        ("a volume through a pipe: the whole mesh", ["sh", "-c", "cat cube.vol | %s -o pipe.ply /dev/stdin 100"
                                                     % isosurf], 0,
         re.escape("Reading /dev/stdin\n2 x 2 x 2 voxels\n") + ANY + r"triangles=[1-9]" + ANY, NOTHING),
        ("--stream through a pipe", ["sh", "-c", "cat cube.vol | %s --stream --no-progress -o refused.ply /dev/stdin "
                                                 "100" % isosurf], 1, NOTHING,
         re.escape("isosurf: '/dev/stdin' is a FIFO, which can be read only once: --stream reads the volume at "
                   "offsets, in two passes when it writes a file; give it a regular file\n")),
    ]


def isoconvert_rows(isoconvert, d):
    isoconvert_help = help_text(USAGE_ISOCONVERT, ["--range", "--window", "--level", "--crop", "--histogram",
                                                   "--histogram-size", "-h, --help"])
    scan = d + "/scan.nii"
    return [
        ("isoconvert --help", [isoconvert, "--help"], 0, isoconvert_help, NOTHING),
        ("isoconvert -h", [isoconvert, "-h"], 0, isoconvert_help, NOTHING),
        ("isoconvert without arguments", [isoconvert], 2, NOTHING, USAGE_ISOCONVERT + ANY),
        ("isoconvert with an unknown option", [isoconvert, "--scale", "2", "a.nii", "b.vol"], 2, NOTHING,
         usage_error("isoconvert: unknown option --scale")),
        ("isoconvert on a missing scan: the system's reason", [isoconvert, d + "/missing.nii", d + "/x.vol"], 1,
         ANY, re.escape("isoconvert: %s/missing.nii: No such file or directory\n" % d)),
        ("isoconvert with INPUT alone", [isoconvert, scan], 2, NOTHING,
         usage_error("isoconvert: OUTPUT is missing: it may be left out only with --level or --histogram")),
        ("isoconvert to an output named like a NIfTI: warned, written as asked", [isoconvert, scan, d + "/out.nii.gz"],
         0, ANY + re.escape("Wrote %s/out.nii.gz\n" % d), re.escape("isoconvert: WARNING: '%s/out.nii.gz' is named "
                                                                     "like a NIfTI file, but is written as a volume "
                                                                     "file for isoview and isosurf\n" % d)),
        ("isoconvert to an output named .vol: no warning", [isoconvert, scan, d + "/out.vol"], 0, ANY, NOTHING),
        ("isoconvert with options and no INPUT", [isoconvert, "--level", "5"], 2, NOTHING,
         usage_error("isoconvert: INPUT is missing")),
        # Bad values: a missing one named as missing, numbers the float mapping cannot hold.
        ("isoconvert --level without its number", [isoconvert, scan, "--level"], 2, NOTHING,
         usage_error("isoconvert: --level is missing its value: it takes a number")),
        ("isoconvert --histogram without its file", [isoconvert, scan, "--histogram"], 2, NOTHING,
         usage_error("isoconvert: --histogram is missing its value: it takes FILE.png")),
        ("isoconvert --histogram followed by an option", [isoconvert, scan, "--histogram", "--level", "5"], 2,
         NOTHING, usage_error("isoconvert: --histogram is missing its value: it takes FILE.png")),
        ("isoconvert --range with one number", [isoconvert, scan, d + "/x.vol", "--range", "1"], 2, NOTHING,
         usage_error("isoconvert: --range is missing its value: it takes two numbers, MIN MAX")),
        ("isoconvert --range past the float range", [isoconvert, scan, d + "/x.vol", "--range", "-1e308", "1e308"],
         2, NOTHING, usage_error("isoconvert: --range -1e+308 1e+308 reaches outside the float range "
                                      "(magnitudes up to 3.40282e+38)")),
        ("isoconvert --window whose top passes the float range",
         [isoconvert, scan, d + "/x.vol", "--window", "1.7e308", "1e308"], 2, NOTHING,
         usage_error("isoconvert: --window 1.7e+308 1e+308 reaches outside the float range "
                          "(magnitudes up to 3.40282e+38)")),
        ("isoconvert --window whose ends round to one number", [isoconvert, scan, d + "/x.vol", "--window", "1e30",
                                                               "1"], 2, NOTHING,
         usage_error("isoconvert: --window 1e+30 1 gives a range too narrow to map at the values' precision")),
        ("isoconvert --level past the float range", [isoconvert, scan, "--level", "1e39"], 2, NOTHING,
         usage_error("isoconvert: --level 1e39 is outside the float range (magnitudes up to 3.40282e+38)")),
        ("isoconvert --histogram-size without --histogram", [isoconvert, scan, d + "/x.vol", "--histogram-size",
                                                             "100x100"], 2, NOTHING,
         usage_error("isoconvert: --histogram-size sizes the picture of --histogram, which is not given")),
        ("isoconvert: -- ends the options, so a file may begin with -",
         [isoconvert, "--level", "100", "--", "-scan.nii"], 0,
         re.escape("Reading -scan.nii\n") + ANY + re.escape("level 100: isovalue 100\n"), NOTHING),
        ("isoconvert: an OUTPUT that begins with - after --", [isoconvert, scan, "--", "--out.vol"], 0,
         ANY + re.escape("Wrote --out.vol\n"), NOTHING),
        ("isoconvert --histogram-size too small", [isoconvert, scan, "--histogram", d + "/h.png",
                                                   "--histogram-size", "5x5"], 2, NOTHING,
         usage_error("isoconvert: --histogram-size takes WIDTHxHEIGHT, 16 to 10000 pixels each")),
        ("isoconvert --keep-largest above every voxel: nothing to keep", [isoconvert, scan, "--keep-largest", "255",
                                                                          "--level", "1"], 0,
         ANY + re.escape("largest region above 255: no voxel is above 255: there is no region to keep\n") + ANY,
         NOTHING),
        ("isoconvert --level alone only prints", [isoconvert, scan, "--level", "100"], 0,
         ANY + re.escape("level 100: isovalue 100\n"), NOTHING),
        ("isoconvert into a missing directory", [isoconvert, scan, d + "/no-such-dir/x.vol"], 1, ANY,
         re.escape("isoconvert: write_volume(): Could not open file '%s/no-such-dir/x.vol' for writing: No such "
                   "file or directory\n" % d)),
        ("isoconvert onto a character device: refused, never replaced", [isoconvert, scan, "/dev/null"], 1, ANY,
         re.escape("isoconvert: write_volume(): Could not open file '/dev/null' for writing: it is a character "
                   "device, which is never replaced\n")),
        ("isoconvert --histogram onto a FIFO", [isoconvert, scan, "--histogram", d + "/fifo.stl"], 1, ANY,
         re.escape("isoconvert: Could not open file '%s/fifo.stl' for writing: it is a FIFO, which is never "
                   "replaced\n" % d)),
        ("isoconvert --histogram into a missing directory", [isoconvert, scan, "--histogram",
                                                             d + "/no-such-dir/h.png"], 1, ANY,
         re.escape("isoconvert: Could not open file '%s/no-such-dir/h.png' for writing: No such file or "
                   "directory\n" % d)),
    ]


def write_fixtures(d):
    def volume(path, dims, data):
        with open(path, "wb") as f:
            f.write(("line 1\nline 2\nline 3\nline 4\ndimensions %d %d %d\nspacing 2 2 2\n"
                     "line 7\nline 8\nline 9\nline 10\n" % dims).encode() + bytes(data))
    volume(d + "/cube.vol", (2, 2, 2), [0] + [200] * 7)
    volume(d + "/empty.vol", (0, 2, 2), [])
    volume(d + "/flat.vol", (2, 2, 2), [7] * 8)
    volume(d + "/-cube.vol", (2, 2, 2), [0] + [200] * 7)
    with open(d + "/wide.vol", "wb") as f:  # voxels 1e38 wide along x
        f.write(b"l1\nl2\nl3\nl4\ndimensions 2 2 2\nspacing 1e38 1 1\nl7\nl8\nl9\nl10\n" + bytes([0] + [200] * 7))
    volume(d + "/short.vol", (2, 2, 4), [0] + [200] * 7)  # half the voxels past the end
    with open(d + "/bad-frame.vol", "wb") as f:  # a direction line of eight numbers
        f.write(b"isoview volume\nsource: x\norigin 1 2 3 units mm\ndirection 1 0 0 0 1 0 0 0\ndimensions 2 2 2\n"
                b"spacing 2 2 2\nline 7\nline 8\nline 9\nline 10\n" + bytes([0] + [200] * 7))
    with open(d + "/noise.vol", "wb") as f:  # 160^3 noise: 30 M triangles, a mesh past 1 GB
        f.write(b"l1\nl2\nl3\nl4\ndimensions 160 160 160\nspacing 1 1 1\nl7\nl8\nl9\nl10\n" +
                random.Random(7).randbytes(160 ** 3))
    def framed(name, origin, direction, spacing="2 2 2", n=2):
        with open(d + "/" + name, "wb") as f:
            f.write(("isoview volume\nsource: x\norigin %s units mm\ndirection %s\ndimensions %d %d %d\n"
                     "spacing %s\nline 7\nline 8\nline 9\nline 10\n" % (origin, direction, n, n, n, spacing)).encode()
                    + bytes([0] + [200] * (n ** 3 - 1)))
    identity = "1 0 0 0 1 0 0 0 1"
    framed("far.vol", "1e300 0 0", identity)
    framed("nan-size.vol", "0 0 0", identity, "nan 1 1")
    framed("inf-size.vol", "0 0 0", identity, "inf 1 1")
    framed("huge-size.vol", "0 0 0", identity, "3e38 3e38 3e38", 3)
    framed("scaled.vol", "0 0 0", "1e100 0 0 0 1e100 0 0 0 1e100")
    framed("lopsided.vol", "0 0 0", "1e300 0 0 0 1e-300 0 0 0 1")
    framed("nan-direction.vol", "0 0 0", "nan 0 0 0 1 0 0 0 1")
    with open(d + "/ct.vol", "wb") as f:  # a CT's map, -1024 to 3000 HU
        f.write(b"l1\nl2\nl3\nl4\ndimensions 2 2 2\nspacing 2 2 2\nvalues -1024 15.780392156862745 units HU\n"
                b"l8\nl9\nl10\n" + bytes([0] + [200] * 7))
    with open(d + "/mri.vol", "wb") as f:  # a map of unknown units, bytes standing for themselves
        f.write(b"l1\nl2\nl3\nl4\ndimensions 2 2 2\nspacing 2 2 2\nvalues 0 1 units unknown\n"
                b"l8\nl9\nl10\n" + bytes([0] + [250] * 7))
    with open(d + "/bad-values.vol", "wb") as f:  # a step of 0
        f.write(b"l1\nl2\nl3\nl4\ndimensions 2 2 2\nspacing 2 2 2\nvalues -1024 0 units HU\n"
                b"l8\nl9\nl10\n" + bytes([0] + [200] * 7))
    os.mkfifo(d + "/fifo.stl")
    os.mkfifo(d + "/fifo.png")
    os.mkdir(d + "/folder.ply")
    os.symlink("/dev/null", d + "/null.vol")
    e2e_support.write_nifti(d + "/scan.nii", 2, 2, 2, [0, 50, 100, 150, 200, 250, 255, 10])
    e2e_support.write_nifti(d + "/-scan.nii", 2, 2, 2, [0, 50, 100, 150, 200, 250, 255, 10])


# A row that only the address-space limit below makes fail (the sanitizer build runs without it).
NEEDS_LIMIT = "isosurf -o of a mesh past the memory: names --stream"


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--isosurf", required=True)
    p.add_argument("--make-volume", required=True)
    p.add_argument("--isoconvert", default="", help="left out when isoconvert is not built")
    p.add_argument("--sanitizer", action="store_true",
                   help="the tools are built with AddressSanitizer, which an address-space limit would stop")
    p.add_argument("--workdir", help="keep the test files here (default: a folder of its own, removed at the end)")
    args = p.parse_args()
    d = e2e_support.make_test_folder("cli", args.workdir)
    write_fixtures(d)
    tools = {"isosurf": args.isosurf, "make_volume": args.make_volume, "isoconvert": args.isoconvert}
    failures = 0
    for why, command, status, out, err in rows(tools, d):
        if args.sanitizer and why == NEEDS_LIMIT:
            continue
        # Mesa's software GL, which the pictures draw with, maps more address space than the
        # limit leaves, and its threads deadlock the leak checker's slow unwinding (which only
        # ITK's suppressions need).
        picture = "--picture" in command
        env = dict(os.environ)
        if picture:
            env.pop("LSAN_OPTIONS", None)
        r = subprocess.run(command, capture_output=True, timeout=120, cwd=d, env=env,  # relative names are in d
                           preexec_fn=None if args.sanitizer or picture else limit_memory)
        stdout, stderr = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
        problems = []
        if r.returncode != status:
            problems.append("exit status %d, expected %d" % (r.returncode, status))
        if not re.fullmatch(out, stdout, re.S):
            problems.append("stdout does not match %r:\n%s" % (out, stdout))
        if not re.fullmatch(err, stderr, re.S):
            problems.append("stderr does not match %r:\n%s" % (err, stderr))
        left = [n for n in os.listdir(d) if n.startswith("refused") or n.startswith(".refused")]
        if left:
            problems.append("files written: %s" % left)
            for n in left:
                os.remove(os.path.join(d, n))
        if problems:
            failures += 1
            print("FAIL: %s: %s\n  %s" % (why, " ".join(command), "\n  ".join(problems)))
    if failures:
        print("%d failure(s)" % failures)
        return 1
    print("all command lines behaved")
    return 0


if __name__ == "__main__":
    sys.exit(main())
