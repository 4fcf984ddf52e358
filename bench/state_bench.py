#!/usr/bin/env python3
"""Sweeps with the clean-file record (--state), against find and ripgrep.

Builds a tree of 100,000 files in 1,000 folders, 1% of them real Maya files (as
walk_bench.py builds it) plus 4 large scenes of 16 MiB, and lets it settle (the
record takes only files whose change time is 2 s old). Then, local and warm, in
alternating rounds (median of --rounds):

    first sweep     tavikmaya --quiet --state REC TREE, REC removed before each run
    second sweep    the same, REC as the first sweep left it
    walk            tavikmaya --dry-run --quiet TREE (no record: reads every Maya file)
    rg -j8          rg -j8 -l -uuu -F -e MayaMelUIConfigurationFile -g '*.ma' -g '*.mb' -g '*.mel' TREE
    find -type f    find TREE -type f

then changes 1% of the scenes (rewritten, touched to an old date, another scene
renamed over them, one of them infected) and checks that exactly those are read
again and the infected one is found. Then the same commands on the tree mirrored
through slowfs at 1 ms a request (../shared/tools/slowfs), each on a fresh mount but
the second sweep, which runs on the mount of its first sweep (a FUSE mount gets a
new device number each time, and the record keys files by device and inode). Last,
the peak RSS of the first and second sweep with --state on trees of 100,000 and
--memory-files files, 1% of them small scenes of their own (so the record holds a
row for each) and the rest hard links to a few fillers, so that a million files build
in a minute.
    bench/state_bench.py TAVIKMAYA [--rounds N] [--share-rounds N] [--scratch DIR]
                         [--memory-files N] [--skip-share] [--memory-only]
Needs root (or fusermount3), fuse3, libfuse3-dev, ripgrep and GNU time.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import share_bench  # noqa: E402  (slowfs mounts, the linked tree, ripgrep's arguments)
import walk_bench  # noqa: E402  (the tree builder and the run helper)

SETTLE_SECONDS = 2.1  # the record's settling time, and a little more


def add_large_scenes(tree, count=4, size=16 << 20):
    """Real scenes repeated to size: clean, and long to read."""
    sample = open(walk_bench.maya_files()[0], "rb").read()
    folder = os.path.join(tree, "large")
    os.makedirs(folder)
    for i in range(count):
        with open(os.path.join(folder, "large%d.ma" % i), "wb") as out:
            for _ in range(size // len(sample) + 1):
                out.write(sample)


def commands(cleaner, tree, record):
    return [
        ("first sweep", [cleaner, "--quiet", "--state", record, tree]),
        ("second sweep", [cleaner, "--quiet", "--state", record, tree]),
        ("walk", [cleaner, "--dry-run", "--quiet", tree]),
        ("rg -j8", ["rg", "-j8"] + share_bench.rg_glob + [tree]),
        ("find -type f", ["find", tree, "-type", "f"]),
    ]


def summary(cleaner, tree, record):
    out = subprocess.run([cleaner, "--json", "--quiet", "--state", record, tree],
                         stdout=subprocess.PIPE, check=False).stdout.decode()
    return json.loads(out.strip().splitlines()[-1])["summary"]


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def time_local(cleaner, tree, record, rounds):
    listed = commands(cleaner, tree, record)
    for _, command in listed:
        walk_bench.run(command)  # warm the cache
    seconds = {name: [] for name, _ in listed}
    for _ in range(rounds):
        for name, command in listed:
            if name == "first sweep":
                remove(record)
            seconds[name].append(walk_bench.run(command)[0])
    return {name: statistics.median(values) for name, values in seconds.items()}


def time_share(cleaner, tree, mountpoint, record, rounds):
    listed = commands(cleaner, mountpoint, record)
    seconds = {name: [] for name, _ in listed}
    for _ in range(rounds):
        for name, command in listed:
            if name == "second sweep":
                continue  # on the first sweep's mount, below
            share_bench.mount(tree, mountpoint, 1)
            try:
                if name == "first sweep":
                    remove(record)
                seconds[name].append(walk_bench.run(command)[0])
                if name == "first sweep":
                    seconds["second sweep"].append(walk_bench.run(dict(listed)["second sweep"])[0])
            finally:
                share_bench.unmount(mountpoint)
    return {name: statistics.median(values) for name, values in seconds.items()}


def print_times(title, values):
    print(title)
    for name, value in values.items():
        print("  %-13s %8.3f s" % (name, value))
    second = values["second sweep"]
    print("  second sweep: %.3fx the first sweep (%.1fx faster), %.2fx find -type f, %.2fx rg -j8"
          % (second / values["first sweep"], values["first sweep"] / second, second / values["find -type f"],
             second / values["rg -j8"]))
    print("  walk without --state: %.2fx find -type f, %.2fx rg -j8"
          % (values["walk"] / values["find -type f"], values["walk"] / values["rg -j8"]))
    sys.stdout.flush()


def change_some(tree, maya_paths):
    """1% of the scenes, in turn rewritten, touched to 2001, and replaced by another
    scene renamed over them; the first rewritten .ma infected. Returns how many."""
    changed = maya_paths[::100]
    infected = next(path for path in changed[::3] if path.endswith(".ma"))
    for i, path in enumerate(changed):
        kind = i % 3
        if kind == 0:
            data = open(path, "rb").read()
            if path == infected:
                data = b"//Maya ASCII\ncreateNode script -n \"MayaMelUIConfigurationFile\";\ncreateNode mesh;\n" + data
            with open(path, "wb") as out:
                out.write(data)
        elif kind == 1:
            subprocess.run(["touch", "-d", "2001-01-01", path], check=True)
        else:
            spare = path + ".spare.ma"
            shutil.copyfile(path, spare)
            os.rename(spare, path)
    return len(changed)


def build_memory_tree(root, count, samples_dir):
    os.makedirs(samples_dir, exist_ok=True)
    fillers = []

    def put_scene(src, path):
        with open(path, "wb") as out:
            out.write(b"//Maya ASCII 2024 scene\ncreateNode transform -n \"%s\";\n" % os.path.basename(path).encode())

    def put_filler(i, path):
        # A file takes at most 65,000 links on ext4: one filler for every 50,000 files.
        if i // 50000 == len(fillers):
            fillers.append(os.path.join(samples_dir, "filler%d" % len(fillers)))
            walk_bench.write_filler(i, fillers[-1])
        os.link(fillers[i // 50000], path)

    walk_bench.build_tree(root, count, put_scene, put_filler)


def time_all(cleaner, scratch, record, args):
    """The timings, and the check that exactly the changed scenes are read again."""
    tree = os.path.join(scratch, "tree")
    walk_bench.build_tree(tree, 100000)
    add_large_scenes(tree)
    maya_paths = sorted(os.path.join(folder, name) for folder, _, names in os.walk(tree)
                        for name in names if name.endswith((".ma", ".mb", ".mel")))
    time.sleep(SETTLE_SECONDS)
    print("100,000 files in 1,000 folders, 1%% real Maya files, and 4 scenes of 16 MiB: %d Maya files"
          % len(maya_paths))

    print_times("local, warm, median of %d alternating runs" % args.rounds,
                time_local(cleaner, tree, record, args.rounds))
    remove(record)
    subprocess.run([cleaner, "--quiet", "--state", record, tree], check=True)
    unchanged = summary(cleaner, tree, record)
    print("second sweep: %d Maya files read, %d unchanged" % (unchanged["maya_files"], unchanged["unchanged"]))
    changed = change_some(tree, maya_paths)
    after = summary(cleaner, tree, record)
    print("after changing %d scenes: %d read again, %d unchanged, %d infected found"
          % (changed, after["maya_files"], after["unchanged"], after["infected"]))
    for path in maya_paths:
        if os.path.exists(path + ".backup"):
            os.remove(path + ".backup")
    sys.stdout.flush()

    if not args.skip_share:
        mountpoint = os.path.join(scratch, "share")
        os.makedirs(mountpoint)
        time.sleep(SETTLE_SECONDS)  # the changed and repaired scenes
        print_times("slowfs at 1 ms a request, median of %d runs" % args.share_rounds,
                    time_share(cleaner, tree, mountpoint, record, args.share_rounds))
    shutil.rmtree(tree)



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tavikmaya")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--share-rounds", type=int, default=3)
    parser.add_argument("--scratch", default=None)
    parser.add_argument("--memory-files", type=int, default=1000000)
    parser.add_argument("--skip-share", action="store_true")
    parser.add_argument("--memory-only", action="store_true")
    args = parser.parse_args()
    cleaner = os.path.abspath(args.tavikmaya)
    scratch = tempfile.mkdtemp(prefix="tavik-state-bench-", dir=args.scratch)
    os.chmod(scratch, 0o700)
    record = os.path.join(scratch, "clean.db")
    try:
        if not args.memory_only:
            time_all(cleaner, scratch, record, args)
        print("peak RSS with --state (1% distinct small scenes, the rest hard links)")
        for count in sorted({100000, args.memory_files}):
            big = os.path.join(scratch, "t%d" % count)
            build_memory_tree(big, count, os.path.join(scratch, "samples"))
            time.sleep(SETTLE_SECONDS)
            remove(record)
            first_seconds, first_peak = walk_bench.run([cleaner, "--quiet", "--state", record, big])
            second_seconds, second_peak = walk_bench.run([cleaner, "--quiet", "--state", record, big])
            print("%8d files: first sweep %.1f MiB (%.1f s), second sweep %.1f MiB (%.1f s), record %.0f KiB"
                  % (count, first_peak / 1024, first_seconds, second_peak / 1024, second_seconds,
                     os.path.getsize(record) / 1024))
            sys.stdout.flush()
            shutil.rmtree(big)
    finally:
        mountpoint = os.path.join(scratch, "share")
        if os.path.ismount(mountpoint):
            share_bench.unmount(mountpoint)
        shutil.rmtree(scratch, ignore_errors=True)




if __name__ == "__main__":
    main()
