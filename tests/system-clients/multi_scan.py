"""A python3-sane client of the stand-in backends.

multi_scan.py DEVICE SOURCE FOLDER LENGTH: scans the feeder's stack as the
stacks' tests ask (gray, 200 dpi, 1.28 inches wide, LENGTH millimetres long)
and writes each page's bytes as FOLDER/pN.raw, N from 1.
multi_scan.py DEVICE refused FOLDER LENGTH: on one handle, starts a scan of
each refused window and prints "refused: ERROR" (or "started"), then scans
the stack as above with the window corrected.
multi_scan.py DEVICE cancel FOLDER LENGTH ROUNDS: ROUNDS times, starts two
pages on the stack: once the reader has some of the first, it waits until a
second thread has cancelled the page, then goes on reading; prints one line a
page ("cancelled", "whole" or the error) and writes each whole page as
FOLDER/pN.raw. Then it ends the round's batch with a cancel.
multi_scan.py DEVICE scan FOLDER LENGTH: on one handle, four one-page scans
(dev.scan(): start, read, cancel); multi_scan.py DEVICE batch FOLDER LENGTH:
two batches of two pages, each ended by a cancel. Either writes the pages as
FOLDER/pN.raw, N from 1, and prints the error of a scan that fails
("scan: ERROR").
multi_scan.py DEVICE idle FOLDER LENGTH: reads with no page running: before
any start, after a start of a refused window and after a start on the empty
feeder; prints "start: STATUS" or "read: STATUS" for each call ("done" when
it succeeded).
multi_scan.py DEVICE busy FOLDER LENGTH: while the first page is read, starts
a second page and prints "start: STATUS", then opens the device a second time
and prints "open: STATUS" (and "second start: STATUS" when it opened); then
scans the stack as above.
multi_scan.py DEVICE reopen FOLDER LENGTH: sane.exit() with the device open,
init() and open() again; then scans the stack as above.
multi_scan.py DEVICE options: prints each option as
name|title|description|constraint[|value].
multi_scan.py DEVICE details: sets the values of DETAILS and prints each as
"name=value taken" with the info flags set.
"""
import os
import sys
import threading

import sane

# Windows (tl_x, tl_y, br_x, br_y in millimetres) that are refused: empty
# ones, ones the option ranges clamp to empty and ones of no lines.
REFUSED = [(0, 0, 0, 0), (50, 0, -10, 50), (300, 0, 32.512, 50), (0, 0, 32.512, 0), (0, 100, 32.512, 90)]

# Option values whose info flags and values taken are printed.
DETAILS = [("mode", "Lineart"), ("resolution", -2**31)]
INFO_FLAGS = [(sane._sane.INFO_INEXACT, "inexact"), (sane._sane.INFO_RELOAD_OPTIONS, "reload-options"),
              (sane._sane.INFO_RELOAD_PARAMS, "reload-params")]


def set_page(dev, source, length):
    dev.mode = "Gray"
    dev.resolution = 200
    dev.source = source
    dev.tl_x = dev.tl_y = 0
    dev.br_x = 32.512
    dev.br_y = length


def write_stack(dev, folder, first=1):
    for number, image in enumerate(dev.multi_scan(), first):
        with open(os.path.join(folder, "p%d.raw" % number), "wb") as out:
            out.write(image.tobytes())


def refused(dev, folder, length):
    for window in REFUSED:
        dev.tl_x, dev.tl_y, dev.br_x, dev.br_y = window
        try:
            dev.start()
            print("started")
        except sane._sane.error as e:
            print("refused: %s" % e)
        dev.cancel()
    set_page(dev, "ADF Front", length)
    write_stack(dev, folder)


def cancels(dev, folder, length, rounds):
    set_page(dev, "ADF Front", length)
    number = 0
    for _ in range(rounds):
        read_some = threading.Event()
        cancelled = threading.Event()

        def cancel():
            read_some.wait()
            dev.cancel()
            cancelled.set()
        canceller = threading.Thread(target=cancel)
        canceller.start()

        def progress(_done, _total):
            # The first page's reader waits for the cancel (a while at most).
            if not read_some.is_set():
                read_some.set()
                cancelled.wait(30)
        # The second page starts as soon as the first ended, the cancel
        # maybe still under way.
        for page in range(2):
            try:
                dev.start()
            except sane._sane.error as e:
                print("start: %s" % e)
            else:
                try:
                    image = dev.snap(True, progress if page == 0 else None)
                    number += 1
                    with open(os.path.join(folder, "p%d.raw" % number), "wb") as out:
                        out.write(image.tobytes())
                    print("whole")
                except sane._sane.error as e:
                    print("cancelled" if "cancel" in str(e).lower() else "read: %s" % e)
            finally:
                read_some.set()
        canceller.join()
        # The round's batch ends with sheets left; the next round's start
        # begins a new one.
        dev.cancel()


def scans(dev, kind, folder, length):
    set_page(dev, "ADF Front", length)
    number = 0

    def write(image):
        nonlocal number
        number += 1
        with open(os.path.join(folder, "p%d.raw" % number), "wb") as out:
            out.write(image.tobytes())
    for _ in range(4 if kind == "scan" else 2):
        try:
            if kind == "scan":
                write(dev.scan())
                continue
            pages = dev.multi_scan()
            for _ in range(2):
                write(next(pages))
        except (sane._sane.error, StopIteration) as e:
            print("scan: %s" % e)
        dev.cancel()


def attempt(what, call):
    try:
        call()
        print("%s: done" % what)
    except sane._sane.error as e:
        print("%s: %s" % (what, e))


def idle(dev, length):
    set_page(dev, "ADF Front", length)
    attempt("read", lambda: dev.snap(True))
    dev.tl_x, dev.tl_y, dev.br_x, dev.br_y = REFUSED[0]
    attempt("start", dev.start)
    # python3-sane reads an empty window for ever without calling sane_read.
    set_page(dev, "ADF Front", length)
    attempt("read", lambda: dev.snap(True))
    # On the empty feeder.
    attempt("start", dev.start)
    attempt("read", lambda: dev.snap(True))


def busy(name, dev, folder, length):
    set_page(dev, "ADF Front", length)

    def second():
        other = sane.open(name)
        try:
            set_page(other, "ADF Front", length)
            attempt("second start", other.start)
        finally:
            other.close()

    def progress(done, _total):
        if done == 1:
            attempt("start", dev.start)
            attempt("open", second)
    dev.start()
    with open(os.path.join(folder, "p1.raw"), "wb") as out:
        out.write(dev.snap(True, progress).tobytes())
    write_stack(dev, folder, 2)


def details(dev):
    for name, value in DETAILS:
        index = dev[name].index
        info = dev.dev.set_option(index, value)
        flags = [text for flag, text in INFO_FLAGS if info & flag]
        print("%s=%s %s" % (name, dev.dev.get_option(index), " ".join(flags)))


def reopen(name, folder, length):
    sane.init()
    old = sane.open(name)  # left open, and kept to the process's end
    sane.exit()
    sane.init()
    dev = sane.open(name)
    set_page(dev, "ADF Front", length)
    write_stack(dev, folder)
    dev.close()
    sane.exit()
    # libsane's dll backend frees its record of a backend at sane_exit, yet
    # closes a handle opened before through it: collecting `old` would crash
    # there. The process ends without collecting it.
    sys.stdout.flush()
    os._exit(0)


def main():
    if sys.argv[2] == "reopen":
        reopen(sys.argv[1], sys.argv[3], float(sys.argv[4]))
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
        elif sys.argv[2] == "details":
            details(dev)
        elif sys.argv[2] == "refused":
            refused(dev, sys.argv[3], float(sys.argv[4]))
        elif sys.argv[2] == "cancel":
            cancels(dev, sys.argv[3], float(sys.argv[4]), int(sys.argv[5]))
        elif sys.argv[2] in ("scan", "batch"):
            scans(dev, sys.argv[2], sys.argv[3], float(sys.argv[4]))
        elif sys.argv[2] == "idle":
            idle(dev, float(sys.argv[4]))
        elif sys.argv[2] == "busy":
            busy(sys.argv[1], dev, sys.argv[3], float(sys.argv[4]))
        else:
            set_page(dev, sys.argv[2], float(sys.argv[4]))
            write_stack(dev, sys.argv[3])
        return 0
    finally:
        dev.close()
        sane.exit()


if __name__ == "__main__":
    sys.exit(main())
