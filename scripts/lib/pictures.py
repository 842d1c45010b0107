#!/usr/bin/env python3
"""The driver's pictures as PNG files, and the technician's guide's pictures.

Each bitmap (.bmp) that tamlin_driver.exe saved in a folder becomes a PNG file of
the same name beside it, and the bitmap goes. Pillow does the work (Debian's
python3-pil, installed for the system's python3); the same pixels always give the
same bytes.

The guide's pictures in docs/img/ are the driver's pictures of runs of built-in
scenarios: GUIDE_PICTURES, the one list of them, says which scenario's run takes
each, under which name the driver saves it (play.cpp of the driver says where
each is taken) and which file of docs/img/ it is. scripts/run-demo --screenshots
makes them; the e2e stage takes the same pictures in its own runs of those
scenarios and compares each file of docs/img/ with them, byte for byte, so that a
line reworded in the program cannot leave a picture that no longer shows it.

    pictures.py FOLDER               the bitmaps of FOLDER as PNG files
    pictures.py list                 the guide's pictures: SCENARIO SHOT NAME a line
    pictures.py scenarios            the scenarios whose runs take them, one a line
    pictures.py check IMG WORK       each IMG/NAME.png against WORK/SCENARIO/pictures/SHOT.png;
                                     exit 1 when one differs, is missing, or IMG holds
                                     a PNG file that the list does not name
"""

import glob
import os
import shutil
import subprocess
import sys

# The guide's pictures: (scenario, the driver's name of the shot, its name in
# docs/img/), in the order the guide shows them.
GUIDE_PICTURES = [
    ("no-driver", "settled", "no-driver"),
    ("no-adapter", "settled", "no-adapter"),
    ("bridged", "detection", "detection"),
    ("bridged", "programming", "programming"),
    ("bridged", "question", "question"),
    ("direct", "question", "alone-done"),
    ("direct", "detection-about", "about"),
    ("block-replies-lost", "settled", "failed"),
    ("unsupported", "unsupported", "unsupported"),
]
# Where a run keeps its pictures: the folder "pictures" of its work folder.
PICTURES_FOLDER = "pictures"


def convert(folder):
    from PIL import Image
    made = []
    for bitmap in sorted(glob.glob(os.path.join(folder, "*.bmp"))):
        png = bitmap[:-len(".bmp")] + ".png"
        with Image.open(bitmap) as picture:
            picture.convert("RGB").save(png, "PNG", optimize=True)
        os.remove(bitmap)
        made.append(png)
    return made


def python_with_pillow():
    """A Python that has Pillow: this one, or the system's, for which Debian
    installs it (a version manager's python3 may come first on PATH)."""
    for python in (sys.executable, "/usr/bin/python3", shutil.which("python3")):
        if python and subprocess.run([python, "-c", "import PIL"], stderr=subprocess.DEVNULL).returncode == 0:
            return python
    raise SystemExit("Pillow is missing (Debian: apt-get install python3-pil)")


def convert_in_any_python(folder):
    """convert(folder) in a Python that has Pillow; the PNG files made."""
    result = subprocess.run([python_with_pillow(), os.path.abspath(__file__), folder],
                            stdout=subprocess.PIPE, text=True, check=True)
    return result.stdout.split()


def scenarios():
    """The scenarios that take the guide's pictures, each once, in the list's order."""
    return list(dict.fromkeys(scenario for scenario, _, _ in GUIDE_PICTURES))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check(img, work):
    """The differences between the guide's pictures in img and those that the runs
    in work took now, one line each; none when every picture is as drawn now."""
    problems = []
    for scenario, shot, name in GUIDE_PICTURES:
        committed = os.path.join(img, f"{name}.png")
        drawn = os.path.join(work, scenario, PICTURES_FOLDER, f"{shot}.png")
        if not os.path.exists(drawn):
            problems.append(f"{drawn}: the run of {scenario} took no picture {shot}")
        elif not os.path.exists(committed):
            problems.append(f"{committed} is missing; the program draws it as {drawn}")
        elif read(committed) != read(drawn):
            problems.append(f"{committed} is not what the program draws now ({drawn})")
    listed = {f"{name}.png" for _, _, name in GUIDE_PICTURES}
    for png in sorted(glob.glob(os.path.join(img, "*.png"))):
        if os.path.basename(png) not in listed:
            problems.append(f"{png}: no scenario of the list takes it, so nothing can tell it is still true")
    return problems


def main(argv):
    if argv[1:] == ["list"]:
        print("\n".join(" ".join(p) for p in GUIDE_PICTURES))
        return 0
    if argv[1:] == ["scenarios"]:
        print("\n".join(scenarios()))
        return 0
    if len(argv) == 4 and argv[1] == "check":
        problems = check(argv[2], argv[3])
        for line in problems:
            print("FAIL  " + line)
        if problems:
            print("refresh the pictures with scripts/run-demo --screenshots, and look at them before committing")
            return 1
        print(f"the guide's {len(GUIDE_PICTURES)} pictures are what the program draws now")
        return 0
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    print("\n".join(convert(argv[1])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
