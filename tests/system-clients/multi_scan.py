"""A python3-sane client of the lld2 backend.

multi_scan.py DEVICE SOURCE FOLDER LENGTH: scans the feeder's stack as the
stacks' tests ask (gray, 200 dpi, 1.28 inches wide, LENGTH millimetres long)
and writes each page's bytes as FOLDER/pN.raw, N from 1.
multi_scan.py DEVICE options: prints each option as
name|title|description|constraint[|value].
"""
import os
import sys

import sane


def main():
    sane.init()
    dev = sane.open(sys.argv[1])
    try:
        if sys.argv[2] == "options":
            for opt in dev.get_options():
                index, name, title, desc, _type, _unit, _size, _cap, constraint = opt
                if not name:
                    continue
                line = "%s|%s|%s|%s" % (name, title, desc, constraint)
                if name in ("brightness", "contrast"):
                    line += "|%d" % dev.dev.get_option(index)
                print(line)
            return 0
        dev.mode = "Gray"
        dev.resolution = 200
        dev.source = sys.argv[2]
        dev.br_x = 32.512
        dev.br_y = float(sys.argv[4])
        for number, image in enumerate(dev.multi_scan(), 1):
            with open(os.path.join(sys.argv[3], "p%d.raw" % number), "wb") as out:
                out.write(image.tobytes())
        return 0
    finally:
        dev.close()
        sane.exit()


if __name__ == "__main__":
    sys.exit(main())
