#!/usr/bin/env python3
"""tavikmaya --watch end to end: a real guard process on a real tree, real writes and
real kernel events, repaired files checked byte for byte, readiness and stopping read
from a notify socket of the test's own. Run as root (it lowers inotify limits for a
moment and restores them).
    tests/guard/guard_e2e_test.py BUILD/tavikmaya
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

EXE = os.path.realpath(sys.argv[1])
HERE = os.path.dirname(os.path.realpath(__file__))
TESTDATA = os.path.realpath(os.path.join(HERE, "../../../shared/testdata/maya-usd"))
SLOWFS = os.path.realpath(os.path.join(HERE, "../../../shared/tools/slowfs"))
WAIT = 30  # seconds any single awaited report may take on a loaded machine
INOTIFY = "/proc/sys/fs/inotify/"

# The infection's block as it sits in a Maya ASCII scene, before a node of the host.
BLOCK = (b'createNode script -n "MayaMelUIConfigurationFile";\n'
         b'\tsetAttr ".b" -type "string" "python(\\"import os\\")";\n')
HOSTS = [os.path.join(TESTDATA, "test/testSamples", name) for name in
         ("cylinder/usdCylinder.ma", "tree/tree.ma", "primPath/primPath.ma", "reorderCmd/primitives.ma")]
MEL_INFECTED = b"proc a(){}\n// Maya Mel UI Configuration File.Maya Mel UI Configuration File..\nevil();\n"
MEL_CLEAN = b"proc a(){}\n"


def fail(message):
    print("watch e2e: FAILED: " + message, flush=True)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Scenes:
    """Real clean scenes and infected copies of them: the repair must give the host back."""

    def __init__(self):
        self.hosts = [read(path) for path in HOSTS]

    def clean(self, n):
        return self.hosts[n % len(self.hosts)]

    def infected(self, n):
        host = self.clean(n)
        at = host.index(b"\ncreateNode ") + 1
        return host[:at] + BLOCK + host[at:]


def set_limit(name, value):
    with open(INOTIFY + name, "w") as f:
        f.write(str(value))


def get_limit(name):
    with open(INOTIFY + name) as f:
        return int(f.read())


class Guard:
    """A tavikmaya --watch process, its reports and its notify socket."""

    def __init__(self, scratch, tree, *options, ready=True):
        self.socket_path = os.path.join(scratch, "notify-%d.sock" % time.monotonic_ns())
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.socket_path)
        self.changed = threading.Condition()
        self.records = []  # JSON objects from stdout
        self.errors = []   # stderr lines
        env = dict(os.environ, NOTIFY_SOCKET=self.socket_path)
        self.process = subprocess.Popen([EXE, "--watch", "--json", *options, tree], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.readers = [threading.Thread(target=self._read, args=(self.process.stdout, True), daemon=True),
                        threading.Thread(target=self._read, args=(self.process.stderr, False), daemon=True)]
        for reader in self.readers:
            reader.start()
        if ready:
            self.expect_datagram("READY=1")

    def _read(self, stream, json_lines):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if json_lines:
                try:
                    line = json.loads(line)
                except ValueError:  # reports written over each other
                    line = {"broken": line}
            with self.changed:
                (self.records if json_lines else self.errors).append(line)
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def expect_datagram(self, state):
        self.notify.settimeout(WAIT)
        try:
            message = self.notify.recv(4096).decode()
        except socket.timeout:
            fail("no %s from the guard; stderr: %s" % (state, self.errors))
        check(state in message.split("\n"), "expected %s, got %r" % (state, message))

    def wait_for(self, what, predicate):
        deadline = time.monotonic() + WAIT
        with self.changed:
            while not predicate():
                left = deadline - time.monotonic()
                check(left > 0 and self.process.poll() is None,
                      "%s: not seen (exit %s); reports %s; stderr %s" %
                      (what, self.process.poll(), self.records[-5:], self.errors))
                self.changed.wait(min(left, 1))

    def repaired(self, path):
        return [r for r in self.records if r.get("path") == path and r.get("result") == "repaired"]

    def wait_repaired(self, paths):
        paths = list(paths)
        self.wait_for("repair of %d files" % len(paths), lambda: all(self.repaired(p) for p in paths))

    def wait_stderr(self, text):
        self.wait_for("stderr %r" % text, lambda: any(text in line for line in self.errors))

    def cpu_ticks(self):
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime

    def stop(self, how=signal.SIGTERM):
        self.process.send_signal(how)
        try:
            status = self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            fail("the guard did not stop on %s" % how)
        for reader in self.readers:
            reader.join(WAIT)
        self.expect_datagram("STOPPING=1")
        self.notify.close()
        return status


def main():
    check(os.geteuid() == 0, "run as root")
    scenes = Scenes()
    scratch = tempfile.mkdtemp(prefix="tavik-watch-")
    tree = os.path.join(scratch, "projects")
    outside = os.path.join(scratch, "elsewhere")
    os.makedirs(os.path.join(tree, "shots", "sh010"))
    os.makedirs(outside)
    expected = {}  # path: the bytes it must hold at the end
    backups = {}   # path: the infected bytes its backup must hold

    def infect(path, n):
        write(path, scenes.infected(n))
        expected[path] = scenes.clean(n)
        backups[path] = scenes.infected(n)

    def sentinel(name):
        """An infected file written last: once its repair is reported, every earlier event was handled."""
        path = os.path.join(tree, name)
        infect(path, 0)
        guard.wait_repaired([path])

    # Before the start: one infected scene for the first sweep, one clean, a clean real
    # scene that an artist will save over, and a log with an earlier line.
    infect(os.path.join(tree, "shots", "before.ma"), 1)  # for the first sweep
    write(os.path.join(tree, "shots", "sh010", "clean.ma"), scenes.clean(2))
    expected[os.path.join(tree, "shots", "sh010", "clean.ma")] = scenes.clean(2)
    log = os.path.join(scratch, "guard.log")
    write(log, b"[scan] earlier\n")

    # Ready only after the first sweep, which repaired the old infection.
    before = os.path.join(tree, "shots", "before.ma")
    guard = Guard(scratch, tree, "--log", log, "--exclude", "skip*")
    check(read(before) == expected[before] and os.path.exists(before + ".backup"),
          "READY=1 came before the first sweep's repair")
    guard.wait_repaired([before])
    guard.wait_stderr("watching 3 folders under " + tree)
    check(read(log).startswith(b"[scan] earlier\n[scan] " + tree.encode()), "log not appended: %r" % read(log)[:200])

    # A plain save, and a MEL script.
    infect(os.path.join(tree, "shots", "sh010", "plain.ma"), 2)
    write(os.path.join(tree, "shots", "tool.mel"), MEL_INFECTED)
    expected[os.path.join(tree, "shots", "tool.mel")] = MEL_CLEAN
    backups[os.path.join(tree, "shots", "tool.mel")] = MEL_INFECTED
    guard.wait_repaired([os.path.join(tree, "shots", "sh010", "plain.ma"), os.path.join(tree, "shots", "tool.mel")])

    # A slow writer in pieces: while it holds the file open another writer closes it,
    # and the guard must leave the half-written (already infected) file alone.
    slow = os.path.join(tree, "shots", "slow.ma")
    data = scenes.infected(3)
    pieces = [data[i:i + len(data) // 4 + 1] for i in range(0, len(data), len(data) // 4 + 1)]
    writer = open(slow, "wb")
    writer.write(pieces[0] + pieces[1])
    writer.flush()
    with open(slow, "r+b"):
        pass
    sentinel("sentinel-1.ma")
    check(not os.path.exists(slow + ".backup") and read(slow) == pieces[0] + pieces[1],
          "a file open for writing was repaired")
    for piece in pieces[2:]:
        writer.write(piece)
        writer.flush()
    writer.close()
    expected[slow] = scenes.clean(3)
    backups[slow] = data
    guard.wait_repaired([slow])

    # A save through a temporary name over an existing clean scene.
    saved = os.path.join(tree, "shots", "sh010", "clean.ma")
    write(saved + ".saving", scenes.infected(2))
    os.rename(saved + ".saving", saved)
    backups[saved] = scenes.infected(2)
    guard.wait_repaired([saved])

    # An artist on an infected workstation saves one scene again and again: every
    # infected save is repaired, and every infected version is kept.
    again = os.path.join(tree, "shots", "sh010", "again.ma")
    names = [again + suffix for suffix in (".backup", ".2.backup", ".3.backup", ".4.backup")]
    for n in range(4):
        write(again, scenes.infected(n))
        guard.wait_for("repair %d of %s" % (n + 1, again), lambda: len(guard.repaired(again)) == n + 1)
        check(guard.repaired(again)[-1].get("backup") == names[n],
              "save %d of a scene repaired before: kept as %r" % (n + 1, guard.repaired(again)[-1].get("backup")))
    for n, name in enumerate(names):
        check(read(name) == scenes.infected(n), "infected save %d is not kept as %s" % (n + 1, name))
    expected[again] = scenes.clean(3)
    backups[again] = scenes.infected(0)

    # New deep folders, each written to at once, before the guard can have watched it.
    deep = os.path.join(tree, "new", "a", "b", "c", "d")
    os.makedirs(deep)
    level = deep
    deep_files = []
    for n in range(5):
        deep_files.append(os.path.join(level, "deep%d.ma" % n))
        infect(deep_files[-1], n)
        level = os.path.dirname(level)
    guard.wait_repaired(deep_files)

    # A folder moved in from outside the tree, with files in folders below it; then a
    # file written deep inside it, and the folder moved within the tree.
    moved = os.path.join(outside, "delivery")
    os.makedirs(os.path.join(moved, "assets", "props"))
    for n, name in enumerate(("one.ma", "assets/two.ma", "assets/props/three.ma")):
        write(os.path.join(moved, name), scenes.infected(n))
    os.rename(moved, os.path.join(tree, "delivery"))
    moved_in = [os.path.join(tree, "delivery", name) for name in ("one.ma", "assets/two.ma", "assets/props/three.ma")]
    for n, path in enumerate(moved_in):
        expected[path] = scenes.clean(n)
        backups[path] = scenes.infected(n)
    guard.wait_repaired(moved_in)
    later = os.path.join(tree, "delivery", "assets", "props", "later.ma")
    infect(later, 1)
    guard.wait_repaired([later])
    os.rename(os.path.join(tree, "delivery"), os.path.join(tree, "delivered"))
    renamed = os.path.join(tree, "delivered", "assets", "after-move.ma")
    infect(renamed, 2)
    guard.wait_repaired([renamed])
    for table in (expected, backups):
        for path in list(table):
            if path.startswith(os.path.join(tree, "delivery") + "/"):
                table[path.replace("/delivery/", "/delivered/")] = table.pop(path)

    # Excluded names are neither watched nor examined.
    os.makedirs(os.path.join(tree, "skipped"))
    write(os.path.join(tree, "skipped", "kept.ma"), scenes.infected(0))
    write(os.path.join(tree, "skip.ma"), scenes.infected(0))
    sentinel("sentinel-2.ma")
    check(not os.path.exists(os.path.join(tree, "skipped", "kept.ma.backup")) and
          not os.path.exists(os.path.join(tree, "skip.ma.backup")), "an excluded file was repaired")

    # Links made in the tree to infected scenes outside it: a symbolic link's file is
    # repaired where it lies, a hard link under its own name.
    target = os.path.join(outside, "linked.ma")
    write(target, scenes.infected(1))
    link = os.path.join(tree, "shots", "link.ma")
    os.symlink(target, link)
    hard_outside = os.path.join(outside, "hard.ma")
    write(hard_outside, scenes.infected(2))
    hard = os.path.join(tree, "shots", "hard.ma")
    os.link(hard_outside, hard)
    expected[hard] = scenes.clean(2)
    backups[hard] = scenes.infected(2)
    guard.wait_repaired([link, hard])
    check(os.path.islink(link) and read(target) == scenes.clean(1) and read(target + ".backup") == scenes.infected(1),
          "the linked scene was not repaired where it lies")

    # A burst from 8 writers, each into a folder of its own made at once; one file in
    # five infected. The guard repairs several at once: each report is a whole line.
    burst = []

    def burst_writer(w):
        folder = os.path.join(tree, "burst", "w%d" % w)
        os.makedirs(folder)
        for n in range(40):
            path = os.path.join(folder, "f%02d.ma" % n)
            write(path, scenes.infected(n) if n % 5 == 0 else scenes.clean(n))

    os.makedirs(os.path.join(tree, "burst"))
    writers = [threading.Thread(target=burst_writer, args=(w,)) for w in range(8)]
    for thread in writers:
        thread.start()
    for thread in writers:
        thread.join()
    for w in range(8):
        for n in range(40):
            path = os.path.join(tree, "burst", "w%d" % w, "f%02d.ma" % n)
            expected[path] = scenes.clean(n)
            if n % 5 == 0:
                burst.append(path)
                backups[path] = scenes.infected(n)
    guard.wait_repaired(burst)
    check(not [r for r in guard.records if "broken" in r], "reports written over each other: %s" %
          [r for r in guard.records if "broken" in r][:3])

    # Log rotation: the old file keeps what was written, the reopened one what follows.
    os.rename(log, log + ".1")
    guard.process.send_signal(signal.SIGHUP)
    after = os.path.join(tree, "after-rotation.ma")
    infect(after, 1)
    guard.wait_repaired([after])
    check(read(log) == b"[scan] %s\n[repaire] 1: %s\n" % (after.encode(), after.encode()),
          "reopened log: %r" % read(log))
    check(b"after-rotation" not in read(log + ".1") and read(log + ".1").startswith(b"[scan] earlier\n"),
          "rotated log: %r" % read(log + ".1")[:300])

    # Its own repairs do not set it off again, and idle means idle: once the last clean
    # copy has been examined, a whole second passes without a clock tick of CPU.
    deadline = time.monotonic() + WAIT
    while True:
        ticks = guard.cpu_ticks()
        count = len(guard.records)
        time.sleep(1)
        if guard.cpu_ticks() == ticks:
            break
        check(time.monotonic() < deadline, "the guard keeps using CPU while nothing is written")
    check(len(guard.records) == count, "reports while nothing was written: %s" % guard.records[count:])
    status = guard.stop()
    check(status == 0, "exit status %d after SIGTERM" % status)
    check(all(r.get("result") == "repaired" for r in guard.records if "result" in r),
          "a failed or repeated repair: %s" % [r for r in guard.records if r.get("result") != "repaired"])
    for path in expected:
        saves = 4 if path == again else 1
        check(len(guard.repaired(path)) <= saves, "%s repaired more often than it was infected" % path)
    for path, content in expected.items():
        check(read(path) == content, "%s: wrong content after the guard" % path)
        if path in backups:
            check(read(path + ".backup") == backups[path], "%s: wrong backup" % path)
        else:
            check(not os.path.exists(path + ".backup"), "%s: a clean file was repaired" % path)
    check(guard.records[-1].get("summary", {}).get("failed") == 0, "summary: %s" % guard.records[-1])

    # The queue overflows while the guard is held: said, and everything swept again,
    # folders made meanwhile included. With a clean-file record (--state), both the
    # first sweep and the one after the overflow leave the files it has unread.
    record = os.path.join(scratch, "clean.db")
    time.sleep(2.1)  # files are recorded once their change time is 2 s old
    subprocess.run([EXE, "--quiet", "--exclude", "skip*", "--state", record, tree], check=True, timeout=WAIT)
    recorded = json.loads(subprocess.run([EXE, "--json", "--quiet", "--dry-run", "--exclude", "skip*", "--state",
                                          record, tree],
                                         capture_output=True, timeout=WAIT).stdout.splitlines()[-1])["summary"]
    check(recorded["unchanged"] > 0 and recorded["maya_files"] == 0, "record before the guard: %s" % recorded)
    queued = get_limit("max_queued_events")
    set_limit("max_queued_events", 32)
    try:
        guard = Guard(scratch, tree, "--quiet", "--state", record)
    finally:
        set_limit("max_queued_events", queued)
    guard.process.send_signal(signal.SIGSTOP)
    lost = []
    for n in range(60):  # some 120 events into watched folders fill the queue of 32
        path = os.path.join(tree, "shots", "sh010", "flood%02d.ma" % n)
        if n % 6 == 0:
            infect(path, n)
            lost.append(path)
        else:
            write(path, b"//Maya ASCII clean %d\n" % n)
    os.makedirs(os.path.join(tree, "flood", "f3"))  # its event is lost too
    guard.process.send_signal(signal.SIGCONT)
    guard.wait_stderr("overflowed")
    guard.wait_repaired(lost)
    after_flood = os.path.join(tree, "flood", "f3", "after.ma")
    infect(after_flood, 0)
    guard.wait_repaired([after_flood])
    check(guard.stop(signal.SIGINT) == 0, "exit status after SIGINT")
    unchanged = guard.records[-1].get("summary", {}).get("unchanged", 0)
    check(unchanged >= 2 * recorded["unchanged"], "unchanged %d, not twice %d" % (unchanged, recorded["unchanged"]))
    for path in lost + [after_flood]:
        check(read(path) == expected[path], "%s: wrong content after the overflow" % path)

    # It cannot start: a PATH missing, or too few watches for the tree.
    missing = subprocess.run([EXE, "--watch", os.path.join(scratch, "nowhere")], capture_output=True, timeout=WAIT)
    check(missing.returncode == 2 and b"no such folder" in missing.stderr, "missing PATH: %s" % (missing,))
    watches = get_limit("max_user_watches")
    set_limit("max_user_watches", 8)
    try:
        limited = subprocess.run([EXE, "--watch", "--quiet", tree], capture_output=True, timeout=WAIT)
    finally:
        set_limit("max_user_watches", watches)
    check(limited.returncode == 2 and b"fs.inotify.max_user_watches" in limited.stderr,
          "watch limit: %s" % (limited,))

    # A PATH that is a link to a folder is guarded through the link.
    link_path = os.path.join(scratch, "shots-link")
    os.symlink(os.path.join(tree, "shots"), link_path)
    guard = Guard(scratch, link_path, "--quiet")
    through = os.path.join(tree, "shots", "sh010", "through-link.ma")
    infect(through, 3)
    guard.wait_repaired([os.path.join(link_path, "sh010", "through-link.ma")])
    check(guard.stop() == 0 and read(through) == expected[through], "the guard through a link")

    # A guarded folder that goes away ends the guard with exit status 2, so that a
    # service manager restarts it and the start then says what is wrong.
    doomed = os.path.join(scratch, "doomed")
    os.makedirs(os.path.join(doomed, "sub"))
    guard = Guard(scratch, doomed, "--quiet")
    os.rename(doomed, doomed + "-moved")
    try:
        status = guard.process.wait(WAIT)
    except subprocess.TimeoutExpired:
        fail("the guard kept running after its folder was moved away")
    for reader in guard.readers:
        reader.join(WAIT)
    guard.expect_datagram("STOPPING=1")
    check(status == 2 and any("was moved, removed or unmounted" in line for line in guard.errors),
          "exit status %d after the guarded folder was moved away: %s" % (status, guard.errors))

    # On a FUSE mount it warns that only this machine's writes are seen.
    if os.path.exists("/dev/fuse"):
        mount = os.path.join(scratch, "share")
        os.makedirs(mount)
        subprocess.run([SLOWFS, os.path.join(tree, "shots"), mount, "--latency-ms", "0"], check=True, timeout=120)
        try:
            guard = Guard(scratch, mount, "--quiet")
            guard.wait_stderr("is on a network file system (FUSE)")
            check(guard.stop() == 0, "exit status on the share")
        finally:
            subprocess.run(["fusermount3", "-u", mount], timeout=WAIT)
    else:
        print("watch e2e: no /dev/fuse, network warning not checked")

    for host, path in zip(scenes.hosts, HOSTS):
        check(read(path) == host, "test data changed: " + path)
    subprocess.run(["rm", "-rf", scratch])
    print("watch e2e: passed (%d files checked)" % len(expected))


def new_tree(scratch, name):
    tree = os.path.join(scratch, name)
    os.makedirs(tree)
    return tree


def infected_copy(scenes, path, n=0):
    write(path, scenes.infected(n))
    return path


def test_folder_links(scratch, scenes):
    """Folder links are neither entered by the guard's sweep nor watched, even when a
    folder is swapped for one before the guard lists it; a link named like a scene is
    no scene."""
    tree = new_tree(scratch, "links")
    outside = new_tree(scratch, "links-outside")
    far = infected_copy(scenes, os.path.join(outside, "far.ma"))
    os.symlink(outside, os.path.join(tree, "root"))
    guard = Guard(scratch, tree)
    guard.wait_stderr("watching 1 folder under " + tree)
    check(read(far) == scenes.infected(0), "the first sweep went through a folder link")
    # A folder made, then replaced by a link to another tree before the guard lists it.
    guard.process.send_signal(signal.SIGSTOP)
    swapped = os.path.join(tree, "swapped")
    os.mkdir(swapped)
    os.rmdir(swapped)
    os.symlink(outside, swapped)
    os.symlink(".", os.path.join(tree, "here.ma"))
    guard.process.send_signal(signal.SIGCONT)
    sentinel = infected_copy(scenes, os.path.join(tree, "sentinel.ma"), 1)
    guard.wait_repaired([sentinel])
    later = infected_copy(scenes, os.path.join(outside, "later.ma"), 2)
    sentinel = infected_copy(scenes, os.path.join(tree, "sentinel2.ma"), 1)
    guard.wait_repaired([sentinel])
    check(guard.stop() == 0, "exit status")
    check(read(far) == scenes.infected(0) and read(later) == scenes.infected(2),
          "the guard repaired files through a folder link: %s" % guard.records)
    check(not [line for line in guard.errors if "moved or replaced" in line or "here.ma" in line],
          "a link was taken for a moved folder or a scene: %s" % guard.errors)


def test_mounts(scratch, scenes):
    """A file system mounted inside the guarded tree is swept and watched; once it is
    unmounted, the folder beneath is watched again. Both are said."""
    tree = new_tree(scratch, "mounts")
    point = os.path.join(tree, "mnt")
    os.makedirs(point)
    staged = new_tree(scratch, "mounts-staged")
    subprocess.run(["mount", "-t", "tmpfs", "tavik-test", staged], check=True)
    bound = False
    try:
        os.makedirs(os.path.join(staged, "deep"))
        waiting = infected_copy(scenes, os.path.join(staged, "deep", "waiting.ma"), 1)
        guard = Guard(scratch, tree, "--quiet")
        subprocess.run(["mount", "--bind", staged, point], check=True)
        bound = True
        guard.wait_stderr("mounted under " + tree)
        guard.wait_repaired([os.path.join(point, "deep", "waiting.ma")])
        on_mount = infected_copy(scenes, os.path.join(point, "deep", "new.ma"), 2)
        guard.wait_repaired([on_mount])
        # Busy only while a repair there is under way.
        deadline = time.monotonic() + WAIT
        while subprocess.run(["umount", point], capture_output=True).returncode != 0:
            check(time.monotonic() < deadline, "the guard keeps the mount busy")
            time.sleep(0.1)
        bound = False
        guard.wait_stderr("unmounted under " + tree)
        beneath = infected_copy(scenes, os.path.join(point, "beneath.ma"), 3)
        guard.wait_repaired([beneath])
        check(guard.stop() == 0, "exit status")
        check(read(waiting) == scenes.clean(1) and read(beneath) == scenes.clean(3), "mount repairs")
    finally:
        if bound:
            subprocess.run(["umount", point])
        subprocess.run(["umount", staged])


def test_hard_link_while_writing(scratch, scenes):
    """A hard link made to a file while it is open for writing is examined too."""
    tree = new_tree(scratch, "hardlinks")
    guard = Guard(scratch, tree, "--quiet")
    first = os.path.join(tree, "hl.ma")
    second = os.path.join(tree, "hl2.ma")
    with open(first, "wb") as writer:
        writer.write(scenes.infected(1))
        writer.flush()
        os.link(first, second)
        time.sleep(0.2)  # the link's event is read while the writer still holds the file
    guard.wait_repaired([first, second])
    check(guard.stop() == 0, "exit status")
    check(read(first) == scenes.clean(1) and read(second) == scenes.clean(1), "a name left infected")


def test_log_failures(scratch, scenes):
    """A log that cannot be reopened is kept; a write that fails is said at once, once,
    and the guard's stop status says the log is incomplete."""
    tree = new_tree(scratch, "logs")
    logs = new_tree(scratch, "logdir")
    log = os.path.join(logs, "guard.log")
    guard = Guard(scratch, tree, "--quiet", "--log", log)
    os.rename(logs, logs + ".old")
    guard.process.send_signal(signal.SIGHUP)
    guard.wait_stderr("cannot reopen the log file")
    first = infected_copy(scenes, os.path.join(tree, "first.ma"), 1)
    guard.wait_repaired([first])
    check(guard.stop() == 0, "exit status with a log kept")
    check(b"[repaire] 1: " + first.encode() in read(os.path.join(logs + ".old", "guard.log")),
          "the old log was dropped: %r" % read(os.path.join(logs + ".old", "guard.log")))

    guard = Guard(scratch, tree, "--quiet", "--log", "/dev/full")
    files = [infected_copy(scenes, os.path.join(tree, "full%d.ma" % n), n) for n in range(2)]
    guard.wait_repaired(files)
    guard.wait_stderr("cannot write the log file /dev/full")
    said = [line for line in guard.errors if "cannot write the log file" in line]
    check(len(said) == 1, "the failure said %d times: %s" % (len(said), guard.errors))
    status = guard.stop()
    check(status == 2, "exit status %d after a failed log write" % status)


def test_events_during_first_sweep(scratch, scenes):
    """Events are read while the first sweep runs: a slow first sweep does not let
    the kernel's queue overflow."""
    if not os.path.exists("/dev/fuse"):
        print("watch e2e: no /dev/fuse, events during the first sweep not checked")
        return
    source = new_tree(scratch, "slow-source")
    for n in range(8):
        os.makedirs(os.path.join(source, "d%d" % n))
        for m in range(3):
            write(os.path.join(source, "d%d" % n, "s%d.ma" % m), scenes.clean(m))
    mount = new_tree(scratch, "slow")
    subprocess.run([SLOWFS, source, mount, "--latency-ms", "20"], check=True, timeout=120)
    queued = get_limit("max_queued_events")
    set_limit("max_queued_events", 16)
    guard = None
    try:
        guard = Guard(scratch, mount, "--quiet", "--jobs", "1", ready=False)
        time.sleep(1)  # the folders are watched, the sweep under way
        for n in range(40):
            write(os.path.join(mount, "d0", "new%02d.ma" % n), scenes.clean(n))
        guard.expect_datagram("READY=1")
        check(guard.stop() == 0, "exit status")
        check(not [line for line in guard.errors if "overflowed" in line],
              "events went unread during the first sweep: %s" % guard.errors)
    finally:
        set_limit("max_queued_events", queued)
        if guard and guard.process.poll() is None:
            guard.process.kill()
            guard.process.wait()
        subprocess.run(["fusermount3", "-u", mount], timeout=WAIT)


def test_vaccine_family(scratch, scenes):
    """The vaccine family is guarded as the Oskerel one: its script nodes cut from a
    scene, its lines cut from userSetup.py (a studio's own kept), its dropped module
    kept as a backup and removed; each report names the family."""
    tree = new_tree(scratch, "vaccine")
    scripts = os.path.join(tree, "maya", "scripts")
    os.makedirs(scripts)
    guard = Guard(scratch, tree, "--quiet")
    nodes = (b'createNode script -n "vaccine_gene";\n\trename -uid "5B9E";\n'
             b'\tsetAttr ".b" -type "string" "petri_dish_gene = [\'import sys\']";\n\tsetAttr ".st" 1;\n'
             b'\tsetAttr ".stp" 1;\ncreateNode script -n "ref:breed_gene";\n'
             b'\tsetAttr ".b" -type "string" "gene = eval(cmds.getAttr(\'vaccine_gene.notes\'))";\n'
             b'\tsetAttr ".st" 1;\n\tsetAttr ".stp" 1;\n')
    host = scenes.clean(1)
    at = host.index(b"createNode ")
    scene = os.path.join(tree, "shot.ma")
    write(scene, host[:at] + nodes + host[at:])
    startup = (b"import sys\r\nimport maya.cmds as cmds\r\n"
               b"maya_path = cmds.internalVar(userAppDir=True) + '/scripts'\r\n"
               b"if maya_path not in sys.path:\r\n    sys.path.append(maya_path)\r\nimport vaccine\r\n"
               b"cmds.evalDeferred('leukocyte = vaccine.phage()')\r\ncmds.evalDeferred('leukocyte.occupation()')")
    setup = os.path.join(scripts, "userSetup.py")
    write(setup, b"import studio_tools\n" + startup + b"\nstudio_tools.start()\n")
    module_text = b"# @File    : vaccine.py\nclass phage:\n    def occupation(self): pass\n"
    module = os.path.join(scripts, "vaccine.py")
    write(module, module_text)
    guard.wait_for("the vaccine files handled", lambda: all(
        [r for r in guard.records if r.get("path") == path and r.get("result") == result and r.get("family") == "vaccine"]
        for path, result in ((scene, "repaired"), (setup, "repaired"), (module, "removed"))))
    check(guard.stop() == 0, "exit status")
    check(read(scene) == host, "the scene is not the host again")
    check(read(setup) == b"import studio_tools\nstudio_tools.start()\n", "userSetup.py: %r" % read(setup))
    check(not os.path.exists(module) and read(module + ".backup") == module_text, "the module")


TESTS = [test_events_during_first_sweep, test_vaccine_family, test_folder_links, test_mounts, test_hard_link_while_writing, test_log_failures]


def run_tests(names):
    check(os.geteuid() == 0, "run as root")
    scenes = Scenes()
    for test in TESTS:
        if names and test.__name__ not in names:
            continue
        scratch = tempfile.mkdtemp(prefix="tavik-watch-")
        test(scratch, scenes)
        subprocess.run(["rm", "-rf", scratch])
        print("watch e2e: %s passed" % test.__name__, flush=True)


if __name__ == "__main__":
    signal.alarm(600)  # a hung guard ends the test
    # Named tests alone when given (tests/cli/watch_e2e_test.py EXE test_mounts ...).
    chosen = sys.argv[2:]
    if not chosen:
        main()
    run_tests(chosen)
