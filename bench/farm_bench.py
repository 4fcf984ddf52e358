#!/usr/bin/env python3
"""A sweep cut into parts: how evenly the plan cuts, what planning lists, and what
parts run at once add on a slow share.

Balance: a skewed tree of FILES files (default 100,000), half of them directly in
one folder, the rest spread unevenly over 1,000 folders of uneven depth (each new
folder hangs under a random earlier one). `tavikmaya --plan --parts N` for several N,
then every part is run (`--part K --dry-run --json`) and the files each part really
examined are counted: the biggest part against the mean part, and the share of all
folders that planning listed.

Share: 20,000 files in 200 folders (1% real Maya files) mirrored through slowfs
(../shared/tools/slowfs) at 1 ms a request, mounted afresh for every run. One plain
`tavikmaya --dry-run --quiet` against a plan plus 1, 2, 4 and 8 parts run at once on
this machine (medians of ROUNDS alternating rounds); throughput in files a second.
    bench/farm_bench.py TAVIKMAYA [--files N] [--rounds N] [--scratch DIR] [--skip-share]
Needs root (or fusermount3), fuse3 and libfuse3-dev for the share.
"""
import argparse
import json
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
import walk_bench  # noqa: E402  (the tree builder)
import share_bench  # noqa: E402  (mounting slowfs, the linked tree)


def build_skewed_tree(root, files, samples_dir):
    """Half the files in root/big, the rest over 1,000 folders of uneven depth."""
    os.makedirs(samples_dir, exist_ok=True)
    made = [0]

    def put(path):  # hard links, at most 50,000 to a file (ext4 allows 65,000)
        filler = os.path.join(samples_dir, "filler%d" % (made[0] // 50000))
        if made[0] % 50000 == 0:
            walk_bench.write_filler(made[0], filler)
        os.link(filler, path)
        made[0] += 1

    rng = random.Random(13)
    big = os.path.join(root, "big")
    os.makedirs(big)
    half = files // 2
    for i in range(half):
        put(os.path.join(big, "frame%07d.exr" % i))
    folders = []
    for i in range(1000):
        parent = root if not folders or rng.random() < 0.05 else rng.choice(folders)
        folder = os.path.join(parent, "f%04d" % i)
        os.makedirs(folder)
        folders.append(folder)
    # Uneven: each folder's share drawn from a long-tailed distribution.
    weights = [rng.paretovariate(1.5) for _ in folders]
    total = sum(weights)
    left = files - half
    counts = [int(left * w / total) for w in weights]
    counts[0] += left - sum(counts)
    for folder, count in zip(folders, counts):
        for i in range(count):
            put(os.path.join(folder, "file%06d.txt" % i))
    return len(folders) + 1  # and big


def run_json(command):
    out = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode("utf-8", "replace")
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def balance(cleaner, tree, folders, scratch, parts_list):
    rows = []
    for parts in parts_list:
        plan = os.path.join(scratch, "plan-%d" % parts)
        started = time.perf_counter()
        planned = run_json([cleaner, "--plan", plan, "--parts", str(parts), "--json", tree])[0]["plan"]
        plan_seconds = time.perf_counter() - started
        examined = []
        for part in range(parts):
            lines = run_json([cleaner, "--plan", plan, "--part", str(part), "--dry-run", "--json", "--jobs", "1"])
            examined.append(next(line["summary"]["files"] for line in lines if "summary" in line))
        mean = statistics.mean(examined)
        rows.append({
            "parts": parts, "pieces": planned["pieces"], "biggest/mean": max(examined) / mean,
            "smallest/mean": min(examined) / mean, "files": sum(examined),
            "listed": planned["folders_listed"], "folders": folders,
            "listed share": planned["folders_listed"] / folders, "plan s": plan_seconds})
    return rows


def timed(command):
    started = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - started


def sweep_at_once(cleaner, mount, plan, parts):
    """Seconds to plan, then seconds with every part running at once."""
    plan_seconds = timed([cleaner, "--plan", plan, "--parts", str(parts), mount])
    started = time.perf_counter()
    children = [subprocess.Popen([cleaner, "--plan", plan, "--part", str(k), "--dry-run", "--quiet", "--json"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for k in range(parts)]
    for child in children:
        child.wait()
    return plan_seconds, time.perf_counter() - started


def share(cleaner, scratch, rounds, files):
    source = os.path.join(scratch, "share-source")
    share_bench.build_linked_tree(source, files, os.path.join(scratch, "share-samples"))
    mount = os.path.join(scratch, "mnt")
    os.makedirs(mount, exist_ok=True)
    times = {"plain": []}
    for parts in (1, 2, 4, 8):
        times[parts] = []
    for _ in range(rounds):
        share_bench.mount(source, mount, 1)
        times["plain"].append(timed([cleaner, "--dry-run", "--quiet", mount]))
        share_bench.unmount(mount)
        for parts in (1, 2, 4, 8):
            share_bench.mount(source, mount, 1)
            times[parts].append(sweep_at_once(cleaner, mount, os.path.join(scratch, "share-plan"), parts))
            share_bench.unmount(mount)
    plain = statistics.median(times["plain"])
    print("\nslowfs at 1 ms, %d files, medians of %d rounds:" % (files, rounds))
    print("| | seconds (plan + parts) | files/s | vs one plain run |")
    print("|---|---|---|---|")
    print("| one plain run | %.2f | %.0f | 1.00x |" % (plain, files / plain))
    for parts in (1, 2, 4, 8):
        plan_s = statistics.median(t[0] for t in times[parts])
        run_s = statistics.median(t[1] for t in times[parts])
        total = plan_s + run_s
        print("| %d part%s at once | %.2f (%.2f + %.2f) | %.0f | %.2fx |" % (
            parts, "" if parts == 1 else "s", total, plan_s, run_s, files / total, plain / total))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cleaner")
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--share-files", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scratch")
    parser.add_argument("--skip-share", action="store_true")
    parser.add_argument("--skip-balance", action="store_true")
    args = parser.parse_args()
    cleaner = os.path.abspath(args.cleaner)
    scratch = tempfile.mkdtemp(prefix="farm-bench-", dir=args.scratch)
    try:
        if not args.skip_balance:
            tree = os.path.join(scratch, "skewed")
            folders = build_skewed_tree(tree, args.files, os.path.join(scratch, "samples"))
            print("skewed tree: %d files, %d folders, half the files in one folder" % (args.files, folders))
            print("| parts | pieces | biggest / mean part | smallest / mean | files in parts | folders listed | "
                  "of all folders | plan s |")
            print("|---|---|---|---|---|---|---|---|")
            for row in balance(cleaner, tree, folders, scratch, [4, 16, 64]):
                print("| %(parts)d | %(pieces)d | %(biggest/mean).2f | %(smallest/mean).2f | %(files)d | %(listed)d | "
                      "%(listed share).1f%% | %(plan s).2f |" % dict(row, **{"listed share": row["listed share"] * 100}))
        if not args.skip_share:
            share(cleaner, scratch, args.rounds, args.share_files)
    finally:
        for mount in [os.path.join(scratch, "mnt")]:
            if os.path.ismount(mount):
                share_bench.unmount(mount)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
