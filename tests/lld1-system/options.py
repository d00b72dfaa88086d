"""A python3-sane client of the lld1 backend.

options.py DEVICE: prints the options offered, the source list and every
option's value, sets each option from the table below and prints the value
taken, then the scan parameters; one "name=value" line each.
"""
import sys

import sane

# Each option's new value; resolution 280 is taken as the nearest listed, 300.
SETTINGS = [("mode", "Gray"), ("resolution", 280), ("source", "ADF Duplex"),
            ("tl_x", 10.5), ("tl_y", 5.25), ("br_x", 100.0), ("br_y", 150.0)]


def show(dev, name):
    value = getattr(dev, name)
    print("%s=%s" % (name, "%.3f" % value if isinstance(value, float) else value))


def main():
    sane.init()
    dev = sane.open(sys.argv[1])
    try:
        options = [opt for opt in dev.get_options() if opt[1]]
        print("options=" + ",".join(opt[1] for opt in options))
        print("sources=" + ",".join(next(opt[8] for opt in options if opt[1] == "source")))
        for name, _ in SETTINGS:
            show(dev, name)
        for name, value in SETTINGS:
            setattr(dev, name, value)
            show(dev, name)
        try:
            dev.source = "Nowhere"
            print("unlisted source taken")
        except Exception:  # python3-sane raises the backend's SANE_STATUS_INVAL
            print("unlisted source refused")
        fmt, last, (pixels, lines), depth, line_bytes = dev.get_parameters()
        print("parameters=%s %d %dx%d %d bits %d bytes" % (fmt, last, pixels, lines, depth, line_bytes))
        return 0
    finally:
        dev.close()
        sane.exit()


if __name__ == "__main__":
    sys.exit(main())
