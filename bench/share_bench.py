#!/usr/bin/env python3
"""The cleaner on a slow network share, against ripgrep and find.

Builds two trees, one flat (20,000 files in 200 folders, 1% of them real Maya
files) and one deep and uneven like a studio's project tree (15,000 files in 300
folders 1 to 6 levels deep, from 6 to 3,566 files a folder, 2% real Maya files),
and mirrors each through slowfs (../shared/tools/slowfs), which makes every file-system
request wait a fixed time, like a round trip to an NFS or SMB server. At 1 ms and
at 0.3 ms per request it times, in alternating rounds and on a fresh mount for
every run (so no tool finds anything cached):

    tavikmaya --dry-run --quiet --jobs 1    the walk without read-ahead
    tavikmaya --dry-run --quiet             the default read-ahead
    rg -j8 -l -uuu -F -e MayaMelUIConfigurationFile -g '*.ma' -g '*.mb' -g '*.mel'
    find TREE -type f

and prints the medians and the highest peak RSS. Then the same commands on the local tree, warm, and the
cleaner's peak RSS on trees of 25,000, 100,000 and 1,000,000 files (measured with
GNU time, from Debian's "time" package).
    bench/share_bench.py TAVIKMAYA [--rounds N] [--scratch DIR] [--skip-memory] [--shapes flat,deep]
Needs root (or fusermount3), fuse3, libfuse3-dev and ripgrep.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import walk_bench  # noqa: E402  (the tree builder and the run helper)

slowfs = os.path.join(here, "..", "..", "shared", "tools", "slowfs")
rg_glob = ["-l", "-uuu", "-F", "-e", "MayaMelUIConfigurationFile", "-g", "*.ma", "-g", "*.mb", "-g", "*.mel"]


def commands(cleaner, tree):
    return [
        ("tavikmaya --jobs 1", [cleaner, "--dry-run", "--quiet", "--jobs", "1", tree]),
        ("tavikmaya (default)", [cleaner, "--dry-run", "--quiet", tree]),
        ("rg (default)", ["rg"] + rg_glob + [tree]),
        ("rg -j8", ["rg", "-j8"] + rg_glob + [tree]),
        ("find -type f", ["find", tree, "-type", "f"]),
    ]


def mount(source, mountpoint, latency_ms):
    subprocess.run([slowfs, source, mountpoint, "--latency-ms", str(latency_ms)], check=True)


def unmount(mountpoint):
    for _ in range(50):
        if subprocess.run(["fusermount3", "-u", mountpoint], stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.1)
    sys.exit("cannot unmount " + mountpoint)


def time_on_share(cleaner, source, mountpoint, latency_ms, rounds):
    """Median seconds and highest peak RSS (KiB) of each command."""
    names = [name for name, _ in commands(cleaner, mountpoint)]
    seconds = {name: [] for name in names}
    peaks = {name: 0 for name in names}
    for _ in range(rounds):
        for name, command in commands(cleaner, mountpoint):
            mount(source, mountpoint, latency_ms)
            try:
                elapsed, peak = walk_bench.run(command)
            finally:
                unmount(mountpoint)
            seconds[name].append(elapsed)
            peaks[name] = max(peaks[name], peak)
    return {name: statistics.median(values) for name, values in seconds.items()}, peaks


def time_local(cleaner, tree, rounds):
    listed = commands(cleaner, tree)
    for _, command in listed:
        walk_bench.run(command)  # warm the cache
    seconds = {name: [] for name, _ in listed}
    peaks = {name: 0 for name, _ in listed}
    for _ in range(rounds):
        for name, command in listed:
            elapsed, peak = walk_bench.run(command)
            seconds[name].append(elapsed)
            peaks[name] = max(peaks[name], peak)
    return {name: statistics.median(values) for name, values in seconds.items()}, peaks


def build_linked_tree(root, count, samples_dir):
    """A tree like walk_bench's, but of hard links, so a million files build in seconds."""
    os.makedirs(samples_dir, exist_ok=True)
    # Links to private copies, so that the shared samples stay untouched.
    copies = {}
    for i, src in enumerate(walk_bench.maya_files()):
        copies[src] = os.path.join(samples_dir, "%d_%s" % (i, os.path.basename(src)))
        shutil.copyfile(src, copies[src])
    # A file takes at most 65,000 links on ext4: one filler for every 50,000 files.
    fillers = []

    def put_filler(i, path):
        if i // 50000 == len(fillers):
            fillers.append(os.path.join(samples_dir, "filler%d" % len(fillers)))
            walk_bench.write_filler(i, fillers[-1])
        os.link(fillers[i // 50000], path)

    walk_bench.build_tree(root, count, lambda src, path: os.link(copies[src], path), put_filler)


def build_deep_tree(root, count=15000, folders=300):
    """A project tree as studios keep them (show/seq/shot/dept/task/version/...):
    folders 1 to 6 levels deep, most holding a few files, a few thousands;
    every 50th file (2%) a real Maya file. The same tree on every run."""
    rng = random.Random(16)
    samples = walk_bench.maya_files()
    paths = []  # (path, depth), every folder but the root
    for i in range(folders):
        # A new folder below a random one that is not yet 6 deep; the root's share
        # shrinks as the tree grows, so most folders lie 3 to 6 levels down.
        parents = [("", 0)] + [p for p in paths if p[1] < 6]
        parent, depth = rng.choice(parents)
        paths.append((os.path.join(parent, "f%03d" % i), depth + 1))
    # Heavy-tailed sizes: a few thousand-file folders (renders, caches), many small ones.
    weights = [min(rng.paretovariate(1.0), 3000.0) for _ in paths]
    scale = (count - 3 * folders) / sum(weights)
    sizes = [3 + int(w * scale) for w in weights]
    sizes[0] += count - sum(sizes)
    i = 0
    for (folder, _), size in zip(paths, sizes):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        for _ in range(size):
            if i % 50 == 0:
                src = samples[(i // 50) % len(samples)]
                shutil.copyfile(src, os.path.join(root, folder, "%d_%s" % (i, os.path.basename(src))))
            else:
                walk_bench.write_filler(i, os.path.join(root, folder, "file%d.txt" % i))
            i += 1
    return sizes, [d for _, d in paths]


def print_table(title, rows, columns):
    print(title)
    print("| " + " | ".join([""] + columns) + " |")
    print("|" + "---|" * (len(columns) + 1))
    for label, (values, peaks) in rows:
        print("| " + " | ".join([label] + ["%.3f s" % values[c] for c in columns]) + " |")
    for label, (values, peaks) in rows:
        print("| peak RSS, " + label + " | " + " | ".join("%.1f MiB" % (peaks[c] / 1024) for c in columns) + " |")
    for label, (values, _) in rows:
        print("%s: default %.2fx rg -j8, %.2fx rg, %.2fx find; --jobs 1 %.2fx find"
              % (label, values["tavikmaya (default)"] / values["rg -j8"],
                 values["tavikmaya (default)"] / values["rg (default)"],
                 values["tavikmaya (default)"] / values["find -type f"],
                 values["tavikmaya --jobs 1"] / values["find -type f"]))
    sys.stdout.flush()


shapes = {
    "flat": ("20,000 files in 200 folders, 1% Maya files", lambda tree: walk_bench.build_tree(tree, 20000)),
    "deep": ("15,000 files in 300 folders 1 to 6 levels deep, 6 to 3,566 files a folder, 2% Maya files",
             build_deep_tree),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tavikmaya")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scratch", default=None)
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--shapes", default="flat,deep", help="tree shapes to time: flat, deep or both")
    args = parser.parse_args()
    cleaner = os.path.abspath(args.tavikmaya)
    scratch = tempfile.mkdtemp(prefix="tavik-share-bench-", dir=args.scratch)
    try:
        mountpoint = os.path.join(scratch, "share")
        os.makedirs(mountpoint)
        for shape in args.shapes.split(","):
            title, build = shapes[shape]
            tree = os.path.join(scratch, shape)
            build(tree)
            columns = [name for name, _ in commands(cleaner, tree)]
            rows = []
            for latency in (1, 0.3):
                rows.append(("%g ms per request" % latency,
                             time_on_share(cleaner, tree, mountpoint, latency, args.rounds)))
            rows.append(("local folder, warm", time_local(cleaner, tree, max(args.rounds, 5))))
            print_table("%s, median of %d alternating runs" % (title, args.rounds), rows, columns)
            shutil.rmtree(tree)

        if not args.skip_memory:
            # The pool reads ahead on the share; locally, with --jobs 1, the walk reads alone.
            print("peak RSS by tree size: default read-ahead on the share at 0.3 ms, --jobs 1 on the local tree")
            for count in (25000, 100000, 1000000):
                big = os.path.join(scratch, "t%d" % count)
                build_linked_tree(big, count, os.path.join(scratch, "samples"))
                mount(big, mountpoint, 0.3)
                try:
                    seconds, shared_peak = walk_bench.run([cleaner, "--dry-run", "--quiet", mountpoint])
                finally:
                    unmount(mountpoint)
                local_peak = walk_bench.run([cleaner, "--dry-run", "--quiet", "--jobs", "1", big])[1]
                print("%7d files: %.1f MiB on the share (%.1f s), %.1f MiB local with --jobs 1"
                      % (count, shared_peak / 1024, seconds, local_peak / 1024))
                sys.stdout.flush()
                shutil.rmtree(big)
    finally:
        if os.path.ismount(os.path.join(scratch, "share")):
            unmount(os.path.join(scratch, "share"))
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
