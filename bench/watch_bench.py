#!/usr/bin/env python3
"""The guard (tavikmaya --watch) measured, against inotifywait (inotify-tools) in the same run:
  - latency from a writer's close to the repaired file, median and 95th percentile,
    idle (one infected save at a time) and under a burst of 10,000 files from 8
    writers (2 % infected); inotifywait's close-to-event latency is the floor every
    inotify program stands on;
  - CPU time while nothing is written;
  - memory with 100,000 folders guarded (the guard's RSS and the kernel's watches);
  - the alternative not taken: fanotify marking the whole file system, how fast the
    mark is placed and how many events it brings while the guarded tree is idle.
Run as root.
    bench/watch_bench.py BUILD/tavikmaya [SCRATCH-DIR] [--folders N] [--burst N] [--bursts N] [--saves N]
"""
import argparse
import concurrent.futures
import ctypes
import os
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import tempfile
import threading
import time

CLEAN = (b'//Maya ASCII 2024 scene\n//Name: shot.ma\nrequires maya "2024";\ncurrentUnit -l centimeter;\n'
         b'createNode transform -n "pCube1";\n\tsetAttr ".t" -type "double3" 0 1 0 ;\n'
         b'createNode mesh -n "pCubeShape1" -p "pCube1";\n\tsetAttr -k off ".v";\n') * 8
AT = CLEAN.index(b"createNode ")
INFECTED = (CLEAN[:AT] + b'createNode script -n "MayaMelUIConfigurationFile";\n'
            b'\tsetAttr ".b" -type "string" "python(\\"import os\\")";\n' + CLEAN[AT:])


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


class Lines:
    """Lines of a child's output, each with the monotonic time it was read."""

    def __init__(self, stream):
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            now = time.monotonic()
            with self.changed:
                self.lines.append((now, raw.decode(errors="replace").rstrip("\n")))
                self.changed.notify_all()

    def wait(self, predicate, timeout=600):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate(self.lines):
                if not self.changed.wait(max(0, deadline - time.monotonic())):
                    raise SystemExit("timed out waiting for output")


def start_guard(exe, tree, scratch):
    notify_path = os.path.join(scratch, "notify.sock")
    if os.path.exists(notify_path):
        os.unlink(notify_path)
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    started = time.monotonic()
    guard = subprocess.Popen([exe, "--watch", tree], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=dict(os.environ, NOTIFY_SOCKET=notify_path))
    notify.settimeout(600)
    while b"READY=1" not in notify.recv(4096):
        pass
    ready = time.monotonic() - started
    notify.close()
    return guard, Lines(guard.stdout), Lines(guard.stderr), ready


def start_inotifywait(tree):
    started = time.monotonic()
    waiter = subprocess.Popen(["inotifywait", "-m", "-r", "-q", "-e", "close_write", "--format", "%w%f", tree],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # inotifywait says nothing when ready; a probe file's event shows it is.
    probe = os.path.join(tree, "probe")
    lines = Lines(waiter.stdout)
    while not lines.lines:
        write(probe, b"")
        time.sleep(0.05)
    return waiter, lines, time.monotonic() - started


def idle_latency(tree, lines, marker, count):
    """Writes one infected file at a time; the time from its close to its line."""
    latencies = []
    for n in range(count):
        path = os.path.join(tree, "idle", "save%04d.ma" % n)
        with open(path, "wb") as f:
            f.write(INFECTED)
            closed = time.monotonic()  # the close itself sends the event
        lines.wait(lambda got: any(line.endswith(marker + path) for _, line in got[-4:]))
        seen = next(t for t, line in reversed(lines.lines) if line.endswith(marker + path))
        latencies.append(seen - closed)
        time.sleep(0.02)  # idle between saves
    return latencies


def burst_writer(folder, count, every):
    start = time.monotonic()
    closes = {}
    for n in range(count):
        path = os.path.join(folder, "f%05d.ma" % n)
        infected = n % every == 0
        with open(path, "wb") as f:
            f.write(INFECTED if infected else CLEAN)
            closed = time.monotonic()
        if infected:
            closes[path] = closed
    return start, time.monotonic(), closes


def burst(tree, lines, marker, total, writers=8, every=50):
    folders = [os.path.join(tree, "burst%d" % time.monotonic_ns(), "w%d" % w) for w in range(writers)]
    for folder in folders:
        os.makedirs(folder)
    time.sleep(0.2)
    with concurrent.futures.ProcessPoolExecutor(writers) as pool:
        results = list(pool.map(burst_writer, folders, [total // writers] * writers, [every] * writers))
    begin = min(r[0] for r in results)
    end = max(r[1] for r in results)
    closes = {path: t for r in results for path, t in r[2].items()}
    lines.wait(lambda got: len({line for _, line in got if line.startswith(marker)} &
                               {marker + p for p in closes}) == len(closes))
    seen = {}
    for t, line in lines.lines:
        if line.startswith(marker) and line[len(marker):] in closes:
            seen.setdefault(line[len(marker):], t)
    latencies = [seen[p] - closes[p] for p in closes]
    return latencies, end - begin, max(seen.values()) - begin, len(closes)


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def memory_kib(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(value.split()[0])
    return values


def watch_slab_kib():
    """The kernel's inotify marks, where the slab is not merged with another."""
    try:
        with open("/proc/slabinfo") as f:
            for line in f:
                if line.startswith("inotify_inode_mark "):
                    fields = line.split()
                    return int(fields[2]) * int(fields[3]) // 1024
    except OSError:
        pass
    return None


def make_folders(top, count):
    """count folders below top (top included), some 300 to a folder."""
    per = max(1, int(count ** 0.5))
    os.makedirs(top)
    made, a = 1, 0
    while made < count:
        parent = os.path.join(top, "p%04d" % a)
        os.mkdir(parent)
        made += 1
        for b in range(min(per - 1, count - made)):
            os.mkdir(os.path.join(parent, "s%04d" % b))
            made += 1
        a += 1
    return made


def fanotify_filesystem(path, seconds):
    """Marks the file system that holds path for close-write events (FAN_MARK_FILESYSTEM,
    the one mark that needs no watch per folder) and counts the events of the next
    seconds, each one's path read from its descriptor as a guard would have to."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
    fan_cloexec, fan_nonblock, fan_close_write, fan_mark_add, fan_mark_filesystem = 1, 2, 8, 1, 0x100
    started = time.monotonic()
    fd = libc.fanotify_init(fan_cloexec | fan_nonblock, os.O_RDONLY)
    if fd < 0 or libc.fanotify_mark(fd, fan_mark_add | fan_mark_filesystem, fan_close_write, -100,
                                    path.encode()) != 0:
        return None
    placed = time.monotonic() - started
    events, inside = 0, 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        select.select([fd], [], [], max(0, end - time.monotonic()))
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            continue
        at = 0
        while at < len(data):
            length, _, _, _, _, event_fd, _ = struct.unpack_from("IBBHQii", data, at)
            if event_fd >= 0:
                events += 1
                inside += os.readlink("/proc/self/fd/%d" % event_fd).startswith(path + "/")
                os.close(event_fd)
            at += length
    os.close(fd)
    return placed, events, inside


def stop(process):
    process.send_signal(signal.SIGTERM)
    process.wait(60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("scratch", nargs="?")
    parser.add_argument("--folders", type=int, default=100000)
    parser.add_argument("--burst", type=int, default=10000)
    parser.add_argument("--saves", type=int, default=200)
    parser.add_argument("--bursts", type=int, default=3)
    args = parser.parse_args()
    exe = os.path.realpath(args.exe)
    scratch = tempfile.mkdtemp(prefix="watch-bench-", dir=args.scratch)
    tree = os.path.join(scratch, "tree")
    os.makedirs(os.path.join(tree, "idle"))
    try:
        print("== latency from a writer's close to its report (%d saves, idle)" % args.saves)
        waiter, lines, _ = start_inotifywait(tree)
        floor = idle_latency(tree, lines, "", args.saves)
        stop(waiter)
        shutil.rmtree(os.path.join(tree, "idle"))
        os.makedirs(os.path.join(tree, "idle"))
        guard, out, err, _ = start_guard(exe, tree, scratch)
        guarded = idle_latency(tree, out, "repaired: ", args.saves)
        print("inotifywait event: median %s, p95 %s" % (ms(statistics.median(floor)), ms(percentile(floor, 95))))
        print("guard repaired:    median %s, p95 %s (median %.1fx inotifywait's)" %
              (ms(statistics.median(guarded)), ms(percentile(guarded, 95)),
               statistics.median(guarded) / statistics.median(floor)))

        print("== burst: %d files from 8 writers, 2 %% infected (%d bursts)" % (args.burst, args.bursts))
        ratios = []
        for _ in range(args.bursts):
            ticks = cpu_ticks(guard.pid)
            overflows = sum("overflowed" in line for _, line in err.lines)
            latencies, writing, last, infected = burst(tree, out, "repaired: ", args.burst)
            ticks = cpu_ticks(guard.pid) - ticks
            overflowed = sum("overflowed" in line for _, line in err.lines) > overflows
            ratios.append(last / writing)
            print("writers took %.2f s; last of %d infected files repaired %.2f s after the first write (%.2fx the "
                  "writers' time); latency median %s, p95 %s; guard CPU %.2f s%s" %
                  (writing, infected, last, last / writing, ms(statistics.median(latencies)),
                   ms(percentile(latencies, 95)), ticks / os.sysconf("SC_CLK_TCK"),
                   "; the event queue overflowed and the tree was swept again" if overflowed else ""))
        print("last repair / writers' time: median %.2fx, worst %.2fx (goal 2x)" % (statistics.median(ratios),
                                                                                    max(ratios)))

        print("== CPU while idle (10 s)")
        time.sleep(2)
        before = cpu_ticks(guard.pid)
        time.sleep(10)
        print("guard: %d clock ticks of CPU in 10 s" % (cpu_ticks(guard.pid) - before))
        stop(guard)

        print("== memory with %d folders guarded" % args.folders)
        big = os.path.join(scratch, "big")
        made = make_folders(big, args.folders)
        slab_before = watch_slab_kib()
        guard, out, err, ready = start_guard(exe, big, scratch)
        slab = watch_slab_kib()
        mem = memory_kib(guard.pid)
        watching = next((line for _, line in err.lines if "watching" in line), "")
        print("guard: ready after %.2f s (sweep and watches), RSS %d KiB, peak %d KiB%s; %s" %
              (ready, mem["VmRSS"], mem["VmHWM"],
               "; kernel inotify marks %+d KiB" % (slab - slab_before) if slab is not None else "", watching))
        stop(guard)
        waiter, _, waited = start_inotifywait(big)
        wmem = memory_kib(waiter.pid)
        print("inotifywait -r: ready after %.2f s, RSS %d KiB, peak %d KiB (%d folders made)" %
              (waited, wmem["VmRSS"], wmem["VmHWM"], made))
        print("guard's RSS: %.2fx inotifywait's" % (mem["VmRSS"] / wmem["VmRSS"]))
        stop(waiter)

        print("== fanotify on the whole file system instead, while the tree is idle (10 s)")
        fan = fanotify_filesystem(big, 10)
        if fan:
            print("mark placed in %.3f ms; %d close-write events in 10 s, %d of them in the tree" %
                  (fan[0] * 1000, fan[1], fan[2]))
        else:
            print("fanotify unavailable: %s" % os.strerror(ctypes.get_errno()))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
