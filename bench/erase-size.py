#!/usr/bin/env python3
"""The erase-size look of envctl, timed as whole processes: `print` on an
image without --erase-size (the size found from the copies) against the
same `print` with that size given (16K for the full images, the default
128K for those with one copy), in alternating pairs in one run, the medians
compared.  Images of 8, 1,024 and 16,384 blocks of 16 KiB, each
full (a copy in every block, the ring of a long-used board: the look stops
at the copies at 0 and 16K) and with one copy only (every 4 KiB of the file
looked at).

  bench/erase-size.py ENVCTL [RUNS]     (default 200 pairs a case)
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

IMAGE = 16 * 1024
DATA = IMAGE - 5


def copy(seq, text):
    data = text.encode() + b"\0\0"
    data += b"\0" * (DATA - len(data))
    return struct.pack("<IB", zlib.crc32(data) & 0xFFFFFFFF, seq) + data


def image(path, blocks, full):
    with open(path, "wb") as f:
        for b in range(blocks):
            if b == 0 or full:
                f.write(copy(b % 256, "bootcmd=run boot\0serial=%d" % b))
            else:
                f.write(b"\xff" * IMAGE)


def run(args):
    t = time.perf_counter()
    r = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        sys.exit("failed: %s (%d)" % (" ".join(args), r.returncode))
    return time.perf_counter() - t


def main():
    envctl = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    print("envctl: %s; %d alternating pairs a case; medians" % (envctl, runs))
    print("| blocks of 16 KiB | copies | print, erase size found | with it given | ratio |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as d:
        for blocks in (8, 1024, 16384):
            for full in (True, False):
                path = os.path.join(d, "env.img")
                image(path, blocks, full)
                size = "16K" if full else "128K"
                for _ in range(5):  # the page cache warm
                    run([envctl, "--image", path, "--erase-size", size, "print"])
                found, given = [], []
                for _ in range(runs):
                    found.append(run([envctl, "--image", path, "print"]))
                    given.append(run([envctl, "--image", path, "--erase-size", size, "print"]))
                f, g = statistics.median(found), statistics.median(given)
                print("| %d | %s | %.0f us | %.0f us (%s) | %.2fx |" % (
                    blocks, "every block" if full else "block 0 only", f * 1e6, g * 1e6, size, f / g))
                os.remove(path)


if __name__ == "__main__":
    main()
