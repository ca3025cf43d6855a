"""./run.sh SCAN without an isovalue, as a first-time user runs it on a machine without a
display: the NIfTI scan is converted into the cache under build/scans, the suggested
isovalue is taken and said, and the viewer's first picture is drawn offscreen and saved,
in the smooth look unless the environment or --plain chooses the flat one. A second run with an isovalue finds the scan in the cache; a third,
after the scan is rewritten in place with its size and times kept, converts it again. A scan
of a ball and a slab beside it, with --keep-largest, is converted with the slab cleared, and
its cache entry is its own: the same scan converted whole is another. A scan of two labels,
with --labels, is converted as a label volume and shown at isovalue 0, in a cache entry of its
own.
Command lines run.sh refuses come first: they stop before anything is built.

run.sh builds in build/; this test runs from that build, where the build has nothing left
to do.
"""
import argparse
import atexit
import os
import re
import subprocess
import sys
import time

import e2e_support


def ball(n, inside, outside):
    """An n^3 grid of outside with a ball of inside at its centre: two levels."""
    c, r = (n - 1) / 2, n / 3
    return [inside if (i - c) ** 2 + (j - c) ** 2 + (k - c) ** 2 <= r * r else outside
            for k in range(n) for j in range(n) for i in range(n)]


def stamp(path):
    """Writes the time into the NIfTI header's description: content of its own, and so a new
    cache entry, on every run of the test."""
    with open(path, "r+b") as f:
        f.seek(148)
        f.write(("test run %.9f" % time.time()).encode().ljust(80, b"\0"))


def run(source, args, workdir, looks=None):
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY" and k != "ISOVIEW_SURFACE"}
    env.update(looks or {})
    env["JOBS"] = "2"
    r = subprocess.run([source + "/run.sh"] + args, cwd=workdir, env=env, capture_output=True, timeout=600)
    # The scans it converts are this test's own (a new path each run): out of the cache at the end.
    for line in r.stdout.decode(errors="replace").splitlines():
        if line.startswith("Wrote " + source + "/build/scans/") and not e2e_support.KEEP_TEST_FILES:
            converted = line[len("Wrote "):].split(", with its label table ")[0]
            for path in (converted, converted + ".txt", converted + ".labels"):
                atexit.register(e2e_support.remove_tree, path)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--source", required=True)
    p.add_argument("--workdir", help="keep the test files here (default: a folder of its own, removed at the end)")
    args = p.parse_args()
    source = os.path.abspath(args.source)
    workdir = e2e_support.make_test_folder("run-sh", args.workdir)
    scan = workdir + "/head.nii"
    e2e_support.write_nifti(scan, 16, 16, 16, ball(16, 180, 20), (1.0, 1.0, 2.0))
    stamp(scan)
    shot = source + "/build/isoview-screenshot.png"
    started = time.time()
    problems = []

    def expect(cond, what, out, err):
        if not cond:
            problems.append("%s\n--- stdout:\n%s--- stderr:\n%s" % (what, out, err))

    # A usage error is one line that names the mistake and points to --help.
    for args, message in [
            (["--keep-largest"], "--keep-largest takes a value and a scan"),
            (["--keep-largest", "99"], "--keep-largest takes a value and a scan"),
            (["--keep-largest", "bone", scan], "the --keep-largest value 'bone' is not a number"),
            (["--keep-largest", "1.2.3", scan], "the --keep-largest value '1.2.3' is not a number"),
            (["--keep-largest", "99", workdir + "/head.vol"], "--keep-largest takes a scan, not the volume "
             "file '%s/head.vol'" % workdir),
            (["--keep-largest", "99", scan, "100", "200"], "too many arguments"),
            (["--labels"], "--labels takes a scan"),
            (["--labels", workdir + "/head.vol"], "--labels takes a scan, not the volume file '%s/head.vol'" % workdir),
            (["--labels", scan, "256"], "with --labels the isovalue '256' is a level between stored labels, a "
             "whole number from 0 to 255"),
            (["--labels", "--keep-largest", "99", scan],
             "--labels keeps the scan's values as labels: --keep-largest cannot be given with it"),
            (["--keep-largets", "84", scan], "unknown option '--keep-largets'"),
            ([scan, "84", "--keep-largets"], "unknown option '--keep-largets'"),
            (["-k", scan], "unknown option '-k'"),
            ([scan, "abc"], "the value 'abc' is not a number"),
            ([scan, "12abc"], "the value '12abc' is not a number"),
            ([scan, ""], "the value '' is not a number"),
            ([workdir + "/head.vol", "1.5"], "the isovalue '1.5' is not a whole number"),
            ([workdir + "/head.vol", "abc"], "the isovalue 'abc' is not a whole number"),
            ([scan, "100", "200"], "too many arguments")]:
        status, out, err = run(source, args, workdir)
        expect(status == 2 and out == "" and err == "run.sh: %s; see ./run.sh --help\n" % message,
               "refused %r: exit status %d" % (args, status), out, err)
    status, out, err = run(source, ["--help"], workdir)
    expect(status == 0 and out.startswith("usage: ./run.sh [OPTIONS] [VOLUME|SCAN [ISOVALUE]]\n") and
           "--keep-largest V" in out and err == "", "--help: exit status %d" % status, out, err)

    # Otsu's threshold of two levels 20 and 180: the middle of the splits 20..179.
    status, out, err = run(source, [scan], workdir)
    lines = out.splitlines()
    expect(status == 0, "first run: exit status %d" % status, out, err)
    for line in ["Reading " + scan,
                 "NIfTI, unsigned 8-bit integer, 16 x 16 x 16 voxels, spacing 1 1 2",
                 "suggested isovalue 99 (value 99): Otsu's threshold of the output's histogram",
                 "run.sh: no isovalue given: using 99, the one 'isosurf --suggest' gives (Otsu's threshold of "
                 "the volume's histogram)",
                 "Iso-value = 99",
                 "Screenshot of the viewer's window: " + shot]:
        expect(line in lines, "first run: no line %r" % line, out, err)
    expect(any(l.startswith("Wrote " + source + "/build/scans/head-") and l.endswith(".vol") for l in lines),
           "first run: no converted volume in build/scans", out, err)
    expect(os.path.exists(shot) and os.path.getmtime(shot) >= started - 1, "no new screenshot", out, err)
    # The ball, lit, on the background: more than a handful of colours.
    colours = subprocess.run(["convert", shot, "-format", "%k", "info:"], capture_output=True, text=True).stdout
    expect(colours.strip().isdigit() and int(colours) > 10, "the screenshot shows no surface (%s colours)"
           % colours.strip(), out, err)
    triangles = [l for l in lines if l.startswith("Filling vertex/normal arrays... generated ")]
    expect(triangles and not triangles[0].endswith(" 0 triangles"), "no surface filled", out, err)

    # The same scan again, with an isovalue: converted before, its summary shown again.
    status, out, err = run(source, [scan, "150"], workdir)
    lines = out.splitlines()
    expect(status == 0, "second run: exit status %d" % status, out, err)
    expect(any(l.startswith("run.sh: %s is unchanged since it was converted: reusing %s/build/scans/head-"
                            % (scan, source)) for l in lines), "second run: the cache was not used", out, err)
    expect(not any(l.startswith("Wrote ") for l in lines), "second run: says it wrote the volume", out, err)
    expect("NIfTI, unsigned 8-bit integer, 16 x 16 x 16 voxels, spacing 1 1 2" in lines,
           "second run: the summary is not shown", out, err)
    expect("Iso-value = 150" in lines and not any("no isovalue given" in l for l in lines),
           "second run: the isovalue given is not used", out, err)

    # The scan rewritten in place by another of the same size, its times kept (as cp -p does):
    # converted again.
    st = os.stat(scan)
    e2e_support.write_nifti(scan, 16, 16, 16, ball(16, 240, 20), (1.0, 1.0, 2.0))
    stamp(scan)
    os.utime(scan, ns=(st.st_atime_ns, st.st_mtime_ns))
    expect(os.stat(scan).st_size == st.st_size, "the rewritten scan's size differs", "", "")
    status, out, err = run(source, [scan, "150"], workdir)
    lines = out.splitlines()
    expect(status == 0, "third run: exit status %d" % status, out, err)
    expect("Reading " + scan in lines and not any("is unchanged since" in l for l in lines),
           "third run: the old conversion was shown for a rewritten scan", out, err)
    expect("output percentiles (0..255): 1st 20, 50th 20, 99th 240" in lines, "third run: not the new scan's values",
           out, err)

    # A MetaImage whose data file is rewritten in place, its size and times kept: the key
    # covers the data file too, so the scan is converted again.
    mhd, raw = workdir + "/head.mhd", workdir + "/head.raw"
    with open(mhd, "w") as f:
        f.write("ObjectType = Image\nNDims = 3\nDimSize = 16 16 16\nElementSpacing = 1 1 1\n"
                "ElementType = MET_UCHAR\nElementDataFile = head.raw\n")
    with open(raw, "wb") as f:
        f.write(bytes(ball(16, 180, 20)))
    status, out, err = run(source, [mhd, "150"], workdir)
    expect(status == 0 and "Reading " + mhd in out.splitlines(), "MetaImage: exit status %d" % status, out, err)
    st = os.stat(raw)
    with open(raw, "r+b") as f:
        f.write(bytes(ball(16, 240, 20)))
    os.utime(raw, ns=(st.st_atime_ns, st.st_mtime_ns))
    status, out, err = run(source, [mhd, "150"], workdir)
    lines = out.splitlines()
    expect(status == 0 and "Reading " + mhd in lines and not any("is unchanged since" in l for l in lines) and
           "output percentiles (0..255): 1st 20, 50th 20, 99th 240" in lines,
           "MetaImage: the old conversion was shown for a data file rewritten in place", out, err)

    # A ball and a slab two voxels apart: two regions above 99; the slab's 4 x 12 x 2 voxels cleared.
    pair = workdir + "/head-and-table.nii"
    voxels = ball(16, 180, 20)
    for k in (1, 2):
        for j in range(2, 14):
            for i in range(12, 16):
                voxels[i + 16 * (j + 16 * k)] = 180
    e2e_support.write_nifti(pair, 16, 16, 16, voxels, (1.0, 1.0, 1.0))
    stamp(pair)
    kept_line = "largest region above 99: kept 1 of 2 regions, "
    status, out, err = run(source, ["--keep-largest", "99", pair], workdir)
    lines = out.splitlines()
    expect(status == 0, "--keep-largest: exit status %d" % status, out, err)
    expect("Reading " + pair in lines and any(l.startswith(kept_line) and l.endswith("; 96 voxels of the others "
                                                                                      "set to 0") for l in lines),
           "--keep-largest: the scan was not converted with the slab cleared", out, err)
    expect("run.sh: no isovalue given: using 99, the level of --keep-largest" in lines and "Iso-value = 99" in lines,
           "--keep-largest: its level is not the isovalue", out, err)
    status, out, err = run(source, [pair, "99"], workdir)
    lines = out.splitlines()
    expect(status == 0 and "Reading " + pair in lines and not any(l.startswith(kept_line) for l in lines),
           "the scan converted whole took the --keep-largest conversion from the cache", out, err)
    status, out, err = run(source, ["--keep-largest", "99", pair, "150"], workdir)
    lines = out.splitlines()
    expect(status == 0 and any("is unchanged since it was converted" in l for l in lines) and
           any(l.startswith(kept_line) for l in lines) and "Iso-value = 150" in lines,
           "--keep-largest again: the cache was not used, or not its own entry", out, err)

    volume = e2e_support.Volume(16, 16, 16, (1.0, 1.0, 1.0), ball(16, 180, 20)).write(workdir + "/ball.vol")
    # Without a display the screenshot is isosurf --picture's: the smooth look, unless the
    # environment chose a look (empty: the flat surface) or --plain asks for the viewer's own.
    def picture(look):
        out = workdir + "/expected.png"
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env["ISOVIEW_SURFACE"] = look
        subprocess.run([source + "/build/isosurf", "--picture", out, volume, "100"], env=env, check=True,
                       capture_output=True, timeout=120)
        with open(out, "rb") as f:
            data = f.read()
        os.remove(out)
        return data
    smooth, flat = picture("smooth"), picture("")
    expect(smooth != flat, "the smooth and the flat pictures are the same", "", "")
    for args, looks, want, why in [([volume, "100"], {}, smooth, "run.sh's own look"),
                                   ([volume, "100"], {"ISOVIEW_SURFACE": ""}, flat, "the look the user set"),
                                   (["--plain", volume, "100"], {"ISOVIEW_SURFACE": "smooth"}, flat, "--plain")]:
        status, out, err = run(source, args, workdir, looks)
        with open(shot, "rb") as f:
            expect(status == 0 and f.read() == want, "%s: not its picture (exit status %d)" % (why, status), out, err)

    # Two touching boxes of labels 3 and 7: a label volume, shown at isovalue 0 around both.
    atlas = workdir + "/atlas.nii"
    boxes = [(3 if i < 8 else 7) if 4 <= i < 12 and 4 <= j < 12 and 4 <= k < 12 else 0
             for k in range(16) for j in range(16) for i in range(16)]
    e2e_support.write_nifti(atlas, 16, 16, 16, boxes, (1.0, 1.0, 1.0))
    stamp(atlas)
    with open(workdir + "/atlas.nii.txt", "w") as f:
        f.write("3 left_box\r\n7 right_box\r\n")
    status, out, err = run(source, ["--labels", atlas], workdir)
    lines = out.splitlines()
    expect(status == 0, "--labels: exit status %d" % status, out, err)
    for line in ["labels: 2 distinct non-zero values, 3 .. 7, kept as they are",
                 "label table: %s/atlas.nii.txt: 2 of the 2 labels named, 0 coloured" % workdir,
                 "run.sh: no isovalue given: using 0, the surface around every label",
                 "Iso-value = 0"]:
        expect(line in lines, "--labels: no line %r" % line, out, err)
    expect(any(re.fullmatch(r"Wrote %s/build/scans/(atlas-\w+\.vol), with its label table \1\.labels"
                            % re.escape(source), l) for l in lines),
           "--labels: no label volume and table in build/scans", out, err)
    triangles = [l for l in lines if l.startswith("Filling vertex/normal arrays... generated ")]
    expect(triangles and not triangles[0].endswith(" 0 triangles"), "--labels: no surface filled", out, err)
    status, out, err = run(source, [atlas, "1"], workdir)
    lines = out.splitlines()
    expect(status == 0 and "Reading " + atlas in lines and not any(l.startswith("labels: ") for l in lines),
           "the scan converted plainly took the --labels conversion from the cache", out, err)
    status, out, err = run(source, ["--labels", atlas, "5"], workdir)
    expect(status == 0 and "is unchanged since it was converted" in out and "Iso-value = 5" in out.splitlines(),
           "--labels again: the cache was not used, or not the isovalue given", out, err)
    # The table beside the scan edited, the scan not: converted again, with the new names.
    with open(workdir + "/atlas.nii.txt", "w") as f:
        f.write("3 left_box\r\n7 right_part\r\n")
    status, out, err = run(source, ["--labels", atlas], workdir)
    expect(status == 0 and "is unchanged since it was converted" not in out and
           "label table: %s/atlas.nii.txt: 2 of the 2 labels named, 0 coloured" % workdir in out.splitlines(),
           "--labels with its table edited: the old conversion reused", out, err)

    # A CT-like scan of signed 16-bit Hounsfield units, -1024 to 3000: a value in its units is
    # opened at the isovalue the conversion maps it to, and said; one outside its values refused.
    ct = workdir + "/ct.nii"
    hu = [-1024 if v == 20 else 1000 for v in ball(16, 180, 20)]
    hu[0] = 3000
    e2e_support.write_nifti(ct, 16, 16, 16, hu, int16=True)
    for args, want, lines in [
            ([ct, "300"], 0, ["run.sh: 300 HU is isovalue 84", "Iso-value = 84"]),
            ([ct, "300.5"], 0, ["run.sh: 300.5 HU is isovalue 84", "Iso-value = 84"]),
            ([ct, "5000"], 2, []),
            (["--keep-largest", "300", ct], 0, ["--keep-largest-value 300: isovalue 84",
                                                 "run.sh: no isovalue given: using 84, the level of --keep-largest",
                                                 "Iso-value = 84"])]:
        status, out, err = run(source, args, workdir)
        expect(status == want and all(l in out.splitlines() for l in lines), "%r: exit status %d" % (args, status),
               out, err)
        if want == 2:
            expect(err.endswith("run.sh: 5000 HU is outside the volume's values, -1024 HU to 3000 HU\n"),
                   "%r: not refused in one line" % args, out, err)

    # With a display: the quit key's 255 after "Iso-value = " becomes 0, so that
    # `./run.sh x && next` goes on; a volume that cannot be opened keeps its 255.
    # A surface past the budget is shown whole on a coarser grid, unless --plain asks for the
    # viewer's own default, the part of the surface that fits.
    budget = {"JOBS": "2", "ISOVIEW_VERTEX_BUDGET": "120"}
    for args, keys, want, line, env in [
            ([volume, "100"], ("q",), 0, "Iso-value = 100", {"JOBS": "2"}),
            ([workdir + "/no-such.vol", "100"], (), 255, "Reading %s/no-such.vol" % workdir, {"JOBS": "2"}),
            ([volume, "100"], ("q",), 0, "showing the whole surface on the grid of every", budget),
            (["--plain", volume, "100"], ("q",), 0, "WARNING: vertex arrays full: kept 120 vertices", budget)]:
        viewer = e2e_support.Viewer(source + "/run.sh", args, workdir, name="run-sh-viewer", env=env)
        try:
            if keys:
                viewer.find_window()
                viewer.keys(*keys)
            status = viewer.wait_exit()
            out, err = viewer.stdout(), viewer.stderr()
            expect(status == want and any(line in l for l in out.splitlines()),
                   "%r with a display: exit status %s, expected %d, and a line with %r" % (args, status, want, line),
                   out, err)
        except e2e_support.Failure as e:
            problems.append("%r with a display: %s" % (args, e))
        finally:
            viewer.close()

    for problem in problems:
        print("FAIL: " + problem)
    if problems:
        return 1
    print("run.sh converted the scan, took the suggested isovalue and reached the viewer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
