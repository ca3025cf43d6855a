#!/usr/bin/env python3
"""The library's layers: a file in source/LAYER/ includes only its own folder and the layers
below it (base < volume < surface < mesh < export < viewer), and only source/viewer/
includes GL, GLU or GLUT. Reads the includes; builds nothing.

Usage: layers_test.py SOURCE_DIR
"""
import os
import re
import sys

ORDER = ["base", "volume", "surface", "mesh", "export", "viewer"]
GL = re.compile(r'#\s*include\s*[<"]GL/')
LOCAL = re.compile(r'#\s*include\s*"([a-z_]+)/[^"]+"')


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
                    if m and m.group(1) in ORDER and ORDER.index(m.group(1)) > ORDER.index(layer):
                        failures.append("%s includes a higher layer: %s" % (where, line.strip()))
    for f in failures:
        print("FAIL: " + f)
    print("%d layering fault(s)" % len(failures) if failures else "every include goes to its own layer or below")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
