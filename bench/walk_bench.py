#!/usr/bin/env python3
"""The cleaner's walk against find(1) on the same warm tree, side by side.

Builds a tree of 100,000 files, 1% of them real Maya files, runs
`find TREE -type f` and `tavikmaya --dry-run --quiet TREE` alternately (best of
five each) and reports the ratio; then the cleaner's peak memory on trees of
25,000, 50,000 and 100,000 files, to show it stays flat.
    bench/walk_bench.py TAVIKMAYA [SCRATCH-DIR]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
testdata = os.path.join(here, "..", "..", "shared", "testdata", "maya-usd")


def maya_files():
    found = []
    for folder, _, names in os.walk(testdata):
        found += [os.path.join(folder, n) for n in names if n.lower().endswith((".ma", ".mb", ".mel"))]
    return sorted(found)


def write_filler(i, path):
    with open(path, "wb") as out:
        out.write(b"x" * 64)


def build_tree(root, count, put_maya=shutil.copyfile, put_filler=write_filler):
    """100 files a folder, 50 folders a group; put_maya(sample, path) and
    put_filler(i, path) make each file (copies and fresh files by default)."""
    samples = maya_files()
    per_dir = 100
    for d in range(count // per_dir):
        folder = os.path.join(root, "d%03d" % (d // 50), "s%04d" % d)
        os.makedirs(folder)
        for f in range(per_dir):
            i = d * per_dir + f
            if i % 100 == 0:  # 1% real Maya files
                src = samples[(i // 100) % len(samples)]
                put_maya(src, os.path.join(folder, "%d_%s" % (i, os.path.basename(src))))
            else:
                put_filler(i, os.path.join(folder, "file%d.txt" % i))


def run(command):
    """Seconds and peak RSS (KiB) of one run.

    A child's own ru_maxrss would count the RSS of this Python process, which the
    child had before its exec; GNU time forks from a small process instead."""
    gnu_time = "/usr/bin/time"
    with tempfile.NamedTemporaryFile(mode="r") as report:
        wrapped = [gnu_time, "-f", "%M", "-o", report.name] + command if os.path.exists(gnu_time) else command
        started = time.perf_counter()
        child = subprocess.Popen(wrapped, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - started
        code = os.waitstatus_to_exitcode(status)
        if code not in (0, 1):
            sys.exit("%s exited with %d" % (command, code))
        peak = int(report.read().split()[-1]) if wrapped is not command else usage.ru_maxrss
    return seconds, peak


def main():
    cleaner = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="tavik-walk-bench-", dir=sys.argv[2] if len(sys.argv) > 2 else None)
    try:
        peaks = []
        for count in (25000, 50000, 100000):
            tree = os.path.join(scratch, "t%d" % count)
            build_tree(tree, count)
            find = ["find", tree, "-type", "f"]
            ours = [cleaner, "--dry-run", "--quiet", tree]
            run(find), run(ours)  # warm the cache
            best_find = best_ours = float("inf")
            peak = 0
            for _ in range(5):
                best_find = min(best_find, run(find)[0])
                seconds, rss = run(ours)
                best_ours = min(best_ours, seconds)
                peak = max(peak, rss)
            peaks.append((count, peak))
            print("%6d files: find %.3f s, tavikmaya --dry-run %.3f s, ratio %.2f (target <= 1.5), peak RSS %.1f MiB"
                  % (count, best_find, best_ours, best_ours / best_find, peak / 1024))
            shutil.rmtree(tree)
        print("peak RSS by tree size: " + ", ".join("%d files %.1f MiB" % (c, p / 1024) for c, p in peaks))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
