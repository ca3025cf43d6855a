#!/usr/bin/env python3
"""The library's layers: a file in source/LAYER/ includes only its own folder and the layers
below it (base < volume < surface < mesh < export < viewer and python, the two tops, neither
including the other), and only source/viewer/
includes GL, GLU or GLUT; and every file of source/ and tools/ stands in exactly one row of
the README's folder table. Reads the includes and the README; builds nothing.

Usage: layers_test.py SOURCE_DIR
"""
import os
import re
import sys

ORDER = ["base", "volume", "surface", "mesh", "export", "viewer", "python"]
RANK = {"base": 0, "volume": 1, "surface": 2, "mesh": 3, "export": 4, "viewer": 5, "python": 5}
GL = re.compile(r'#\s*include\s*[<"]GL/')
LOCAL = re.compile(r'#\s*include\s*"([a-z_]+)/[^"]+"')


def folder_table_faults(root):
    """Files of source/ and tools/ not in exactly one row of the README's folder table, and
    rows that name files that are not there. A row is `| `FOLDER/` | `a.{h,cpp}`, `b.h` | ... |`."""
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## Folders")
    end = text.find("\n## ", start + 1)
    rows = [line for line in text[start:end if end >= 0 else None].splitlines() if line.startswith("| `")]
    count = {}
    for row in rows:
        cells = [c.strip() for c in row.strip("|").split("|")]
        folder = cells[0].strip("`")
        for name in re.findall(r"`([^`]+)`", cells[1]):
            m = re.match(r"(.*)\.\{(.*)\}$", name)
            for n in [m.group(1) + "." + e for e in m.group(2).split(",")] if m else [name]:
                path = os.path.normpath(os.path.join(folder, n))
                count[path] = count.get(path, 0) + 1
    faults = []
    for top in ("source", "tools"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                path = os.path.relpath(os.path.join(folder, name), root)
                if count.get(path, 0) != 1:
                    faults.append("%s is in %d rows of the README's folder table, not one" % (path, count.get(path, 0)))
    faults += ["the README's folder table names %s, which is not there" % p for p in sorted(count)
               if not os.path.exists(os.path.join(root, p))]
    return faults


def main():
    source = os.path.join(sys.argv[1], "source")
    failures = []
    for layer in sorted(os.listdir(source)):
        folder = os.path.join(source, layer)
        if not os.path.isdir(folder):
            failures.append("source/%s is not in a layer's folder" % layer)
            continue
        if layer not in ORDER:
            failures.append("source/%s/ is not a layer (%s)" % (layer, ", ".join(ORDER)))
            continue
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    where = "source/%s/%s:%d" % (layer, name, number)
                    if GL.search(line) and layer != "viewer":
                        failures.append("%s includes GL outside source/viewer/: %s" % (where, line.strip()))
                    m = LOCAL.search(line)
                    included = m.group(1) if m else None
                    if included in RANK and (RANK[included] > RANK[layer] or
                                             (RANK[included] == RANK[layer] and included != layer)):
                        failures.append("%s includes a higher layer: %s" % (where, line.strip()))
    failures += folder_table_faults(sys.argv[1])
    for f in failures:
        print("FAIL: " + f)
    print("%d fault(s)" % len(failures) if failures else
          "every include goes to its own layer or below, every file to one row of the folder table")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
