"""./run.sh SCAN without an isovalue, as a first-time user runs it on a machine without a
display: the NIfTI scan is converted into the cache under build/scans, the suggested
isovalue is taken and said, and the viewer reaches its first frame in a virtual X server
and is photographed. A second run with an isovalue finds the scan in the cache.

run.sh builds in build/; this test runs from that build, where the build has nothing left
to do.
"""
import argparse
import os
import subprocess
import sys
import time

import e2e_support


def ball(n, inside, outside):
    """An n^3 grid of outside with a ball of inside at its centre: two levels."""
    c, r = (n - 1) / 2, n / 3
    return [inside if (i - c) ** 2 + (j - c) ** 2 + (k - c) ** 2 <= r * r else outside
            for k in range(n) for j in range(n) for i in range(n)]


def run(source, args, workdir):
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    env["JOBS"] = "2"
    r = subprocess.run([source + "/run.sh"] + args, cwd=workdir, env=env, capture_output=True, timeout=600)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--source", required=True)
    p.add_argument("--workdir", required=True)
    args = p.parse_args()
    source, workdir = os.path.abspath(args.source), os.path.abspath(args.workdir)
    os.makedirs(workdir, exist_ok=True)
    scan = workdir + "/head.nii"
    e2e_support.write_nifti(scan, 16, 16, 16, ball(16, 180, 20), (1.0, 1.0, 2.0))
    os.utime(scan)  # a new modification time: a new cache entry on every run of the test
    shot = source + "/build/isoview-screenshot.png"
    started = time.time()
    problems = []

    def expect(cond, what, out, err):
        if not cond:
            problems.append("%s\n--- stdout:\n%s--- stderr:\n%s" % (what, out, err))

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
    expect(any(l.startswith("run.sh: %s is unchanged since it was converted to %s/build/scans/head-" % (scan, source))
               for l in lines), "second run: the cache was not used", out, err)
    expect("NIfTI, unsigned 8-bit integer, 16 x 16 x 16 voxels, spacing 1 1 2" in lines,
           "second run: the summary is not shown", out, err)
    expect("Iso-value = 150" in lines and not any("no isovalue given" in l for l in lines),
           "second run: the isovalue given is not used", out, err)

    for problem in problems:
        print("FAIL: " + problem)
    if problems:
        return 1
    print("run.sh converted the scan, took the suggested isovalue and reached the viewer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
