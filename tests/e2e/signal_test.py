"""Signals during a write: SIGTERM, SIGINT, SIGHUP and SIGPIPE sent while a tool writes its output.

Each writer (make_volume's volume, isosurf's mesh export, isosurf --stream's mesh) is started
on a write large enough to take a while; as soon as its temporary file .NAME.partial-XXXXXX
appears beside the target, the signal is sent. The tool must then end by that same signal,
leave no temporary file, and leave the target's old contents untouched. So must a writer whose
progress goes to a pipe that its reader has closed (`isosurf --stream ... 2>&1 | head -1`).

Under a file size limit (ulimit -f), which the system enforces with SIGXFSZ, each writer (and
isoconvert) must instead fail its write: exit status 1 with the system's reason, no temporary
file, the target untouched.
"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import time

import e2e_support

SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGPIPE]


def writers(tools, d):
    isosurf, make_volume = tools
    volume = d + "/blobs.vol"
    return [
        # why, command, target (in d)
        ("make_volume writing 256 MB", [make_volume, "noise", "1024", "1024", "256", "1", "1", "1", d + "/noise.vol"],
         "noise.vol"),
        ("isosurf exporting an OBJ", [isosurf, "-o", d + "/mesh.obj", volume, "100"], "mesh.obj"),
        ("isosurf --stream writing a PLY", [isosurf, "--stream", "--no-progress", "-o", d + "/stream.ply", volume,
                                            "100"], "stream.ply"),
    ]


def partials(d, target):
    prefix = "." + target + ".partial-"
    return [n for n in os.listdir(d) if n.startswith(prefix)]


def left_behind(d, target):
    """What a write that did not finish must not leave: a temporary file, a changed target."""
    problems = []
    if partials(d, target):
        problems.append("temporary files left: %s" % partials(d, target))
    with open(os.path.join(d, target)) as f:
        if f.read() != "old contents\n":
            problems.append("the target was changed")
    return problems


def run_case(d, command, target, sig):
    """Returns the problems seen, none when the tool behaved."""
    path = os.path.join(d, target)
    with open(path, "w") as f:
        f.write("old contents\n")
    p = subprocess.Popen(command, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 300
    seen = False
    while p.poll() is None and time.monotonic() < deadline:
        if partials(d, target):
            seen = True
            p.send_signal(sig)
            break
        time.sleep(0.001)
    try:
        _, err = p.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return ["did not end within 120 s of the signal"]
    problems = []
    if not seen:
        return ["the write ended (exit status %d) before its temporary file was seen: %s"
                % (p.returncode, err.decode(errors="replace").strip())]
    if p.returncode != -sig:
        problems.append("exit status %d, expected death by signal %d" % (p.returncode, sig))
    return problems + left_behind(d, target)


def run_reader_gone(d, command, target):
    """The command with stderr a pipe nobody reads any more: it must die by SIGPIPE at its first
    progress line, leaving nothing behind."""
    with open(os.path.join(d, target), "w") as f:
        f.write("old contents\n")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        r = subprocess.run(command, cwd=d, stdout=subprocess.DEVNULL, stderr=write_end, timeout=300)
    finally:
        os.close(write_end)
    problems = [] if r.returncode == -signal.SIGPIPE else ["exit status %d, expected death by SIGPIPE" % r.returncode]
    return problems + left_behind(d, target)


def run_size_limited(d, command, target):
    """The write under a 2 MB file size limit: the problems seen, none when the tool behaved."""
    path = os.path.join(d, target)
    with open(path, "w") as f:
        f.write("old contents\n")

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (2 << 20, 2 << 20))
    r = subprocess.run(command, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=limit,
                       timeout=300)
    err = r.stderr.decode(errors="replace")
    problems = []
    if r.returncode != 1:
        problems.append("exit status %d, expected 1" % r.returncode)
    if "File too large" not in err:
        problems.append("stderr does not give the system's reason: %s" % err.strip())
    return problems + left_behind(d, target)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--isosurf", required=True)
    p.add_argument("--make-volume", required=True)
    p.add_argument("--isoconvert", default="", help="left out when isoconvert is not built")
    p.add_argument("--workdir", help="keep the test files here (default: a folder of its own, removed at the end)")
    args = p.parse_args()
    d = e2e_support.make_test_folder("signal", args.workdir)
    subprocess.run([args.make_volume, "blobs", "400", "400", "400", "1", "1", "1", d + "/blobs.vol"], check=True,
                   stdout=subprocess.DEVNULL)
    failures = 0
    tools = (os.path.abspath(args.isosurf), os.path.abspath(args.make_volume))
    for why, command, target in writers(tools, d):
        for sig in SIGNALS:
            problems = run_case(d, command, target, sig)
            if problems:
                failures += 1
                print("FAIL: %s, %s: %s\n  %s" % (why, sig.name, " ".join(command), "\n  ".join(problems)))
    isosurf = tools[0]
    piped = [isosurf, "--stream", "-o", d + "/piped.ply", d + "/blobs.vol", "100"]
    problems = run_reader_gone(d, piped, "piped.ply")
    if problems:
        failures += 1
        print("FAIL: isosurf --stream, its progress to a closed pipe: %s\n  %s" % (" ".join(piped), "\n  ".join(problems)))
    limited = writers(tools, d)
    if args.isoconvert:
        e2e_support.write_nifti(d + "/scan.nii", 128, 128, 128, [v % 256 for v in range(128 ** 3)])
        limited.append(("isoconvert writing 2 MB", [os.path.abspath(args.isoconvert), d + "/scan.nii",
                                                    d + "/scan.vol"], "scan.vol"))
    for why, command, target in limited:
        problems = run_size_limited(d, command, target)
        if problems:
            failures += 1
            print("FAIL: %s, past the file size limit: %s\n  %s" % (why, " ".join(command), "\n  ".join(problems)))
    if failures:
        print("%d failure(s)" % failures)
        return 1
    print("every writer ended by its signal and left nothing behind")
    return 0


if __name__ == "__main__":
    sys.exit(main())
