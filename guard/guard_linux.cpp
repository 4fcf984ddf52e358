// The guard on Linux, through inotify: one watch per folder, placed before the folder
// is listed, so a folder that appears cannot hide a file written before its watch.
#include "guard/guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "engine/file_system.h"
#include "engine/unique_fd_posix.h"
#include "guard/guard_events.h"
#include "scan/mount_table_posix.h"
#include "scan/name_pattern.h"
#include "scan/open_beneath_posix.h"

namespace guard {
namespace {

// What a guarded folder reports: a file written and closed, anything moved in or out,
// anything made (folders and links are examined when they appear), and the folder's
// own end. The watch is placed on the folder the guard opened, named through its
// handle, so a folder swapped for a link meanwhile is never watched in its stead.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::atomic<int>* g_stop = nullptr;
std::atomic<int> g_reopenLog{0};
// The wake-up pipe's writing end, read by the signal handlers on whichever thread takes
// the signal. The pipe is made once and never closed, so a handler never writes to a
// descriptor that was closed or reused meanwhile.
std::atomic<int> g_wakeWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in signal handlers");

void Wake() {
    const int saved = errno;
    const int fd = g_wakeWrite.load(std::memory_order_relaxed);
    if (fd >= 0) [[maybe_unused]] const ssize_t written = ::write(fd, "", 1);
    errno = saved;
}

extern "C" void OnStopSignal(int) {
    if (g_stop) g_stop->store(1, std::memory_order_relaxed);
    Wake();
}

extern "C" void OnHangUp(int) {
    g_reopenLog.store(1, std::memory_order_relaxed);
    Wake();
}

const GuardActions* g_actions = nullptr;

void Say(const std::string& text) { g_actions->say("tavikmaya: " + text + "\n"); }

std::string ReadLimit(const char* file) {
    std::ifstream in(file);
    std::string value;
    in >> value;
    return value.empty() ? "?" : value;
}

// Whether path lies below folder (both without a trailing '/'), or is it.
bool IsAtOrBelow(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder == "/" || path[folder.size()] == '/'));
}

// The mount points of the mount table open at fd, read again from its start.
std::multiset<std::string> ReadMountPoints(int fd) {
    std::string bytes;
    char buffer[16384];
    if (::lseek(fd, 0, SEEK_SET) == 0) {
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(got));
    }
    std::istringstream text(bytes);
    std::multiset<std::string> points;  // a point twice where one mount stands on another
    for (const maya::MountEntry& mount : maya::ParseMountInfo(text)) points.insert(mount.mountPoint);
    return points;
}

// The systemd notify protocol: one datagram on the Unix socket named by $NOTIFY_SOCKET
// ("@" starts a name in the abstract namespace). Without the variable nothing is sent.
void NotifyServiceManager(const std::string& state) {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (!socketName || !*socketName) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(socketName);
    if (length >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, socketName, length);
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const maya::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    if (::sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) < 0)
        Say("cannot notify the service manager: " + std::string(std::strerror(errno)));
}

// The kind of network file system path lies on, or null for a local one. The kernel
// reports only what this machine does to such a file system.
const char* NetworkFileSystemName(const std::string& path) {
    struct statfs info;
    if (::statfs(path.c_str(), &info) != 0) return nullptr;
    switch (static_cast<std::uint32_t>(info.f_type)) {
    case 0x6969: return "NFS";
    case 0x517B: return "SMB";
    case 0xFF534D42: return "SMB/CIFS";
    case 0xFE534D42: return "SMB2";
    case 0x65735546: return "FUSE";
    case 0x00C36400: return "Ceph";
    case 0x01021997: return "9P";
    case 0x5346414F: return "AFS";
    default: return nullptr;
    }
}

// Whether another process has file open for writing: a read lease is granted only
// while nothing can write it, and does not conflict with readers. Where no lease can be
// taken at all (another owner's file without CAP_LEASE, a file system without leases)
// it answers false and the repair's own checks are the guard.
bool IsOpenForWritingElsewhere(const std::string& file) {
    maya::IFileSystem& fs = maya::RealFileSystem();
    maya::FileHandle lease = maya::kInvalidFile;
    const maya::LeaseState state = fs.TryLease(file, maya::LeaseKind::Read, &lease);
    if (state == maya::LeaseState::Held) fs.ReleaseLease(lease);
    return state == maya::LeaseState::FileInUse;
}

// inotify's report as an event of the guard's; false for one it does not act on.
bool EventFromRecord(const inotify_event& record, GuardEvent* event) {
    const std::uint32_t mask = record.mask;
    if (mask & IN_Q_OVERFLOW)
        event->kind = EventKind::Overflow;
    else if (mask & IN_IGNORED)
        event->kind = EventKind::WatchGone;
    else if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))
        event->kind = EventKind::FolderGone;
    else if (mask & IN_CLOSE_WRITE)
        event->kind = EventKind::Written;
    else if (mask & IN_MOVED_TO)
        event->kind = EventKind::MovedIn;
    else if (mask & IN_MOVED_FROM)
        event->kind = EventKind::MovedOut;
    else if (mask & IN_CREATE)
        event->kind = EventKind::Created;
    else
        return false;
    event->watch = record.wd;
    event->folder = (mask & IN_ISDIR) != 0;
    // The name is padded with nulls to the record's length.
    event->name = record.len ? std::string(record.name) : std::string();
    return true;
}

class CGuard {
public:
    CGuard(const GuardOptions& options, const GuardActions& actions, int wakeRead)
        : options(options), actions(actions), wakeRead(wakeRead), events(options.excludes) {}

    int Run(std::atomic<int>* stop) {
        if (!Start()) return 2;
        // Events are read during the first sweep too, so that the kernel's queue does
        // not fill and folders made meanwhile are watched as they come.
        actions.sweepAll([this] { ReadEvents(); });
        if (!*stop) {
            for (std::size_t i = 0; i < roots.size(); ++i)
                if (!options.quiet) Say("watching " + Folders(rootFolders[i]) + " under " + roots[i]);
            NotifyServiceManager("READY=1\nSTATUS=watching " + Folders(events.FolderCount()));
        }
        int status = 0;
        while (!*stop) {
            if (!events.HasPending()) WaitForEvents();
            ReadEvents();
            CheckMounts();
            // After the events are read: a rotation signalled before a write is seen
            // before that write's repair is logged.
            if (g_reopenLog.exchange(0)) {
                actions.reopenLog();
            }
            if (rootGone) {
                status = 2;
                break;
            }
            if (events.TakeResweep()) Resweep();
            if (events.HasPending() && !*stop) ExamineSome();
        }
        NotifyServiceManager("STOPPING=1");
        return status;
    }

private:
    static std::string Folders(std::size_t count) {
        return std::to_string(count) + (count == 1 ? " folder" : " folders");
    }

    bool Start() {
        for (const maya::PathString& given : options.roots) {
            std::string root = given;
            while (root.size() > 1 && root.back() == '/') root.pop_back();
            struct stat info;
            const bool found = ::stat(root.c_str(), &info) == 0;
            if (!found || !S_ISDIR(info.st_mode)) {
                Say(given + ": cannot guard it: " +
                    (found ? "not a folder" : errno == ENOENT ? "no such folder" : std::strerror(errno)));
                return false;
            }
            if (const char* network = NetworkFileSystemName(root))
                Say("warning: " + root + " is on a network file system (" + network +
                    "): only what this machine writes there is seen; run the guard on the file server itself");
            // The root is reached as given (through a link, if it is one); everything
            // below it from its handle, through no link.
            maya::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
            char* real = fd ? ::realpath(root.c_str(), nullptr) : nullptr;
            if (!real) {
                Say(given + ": cannot guard it: " + std::strerror(errno));
                return false;
            }
            roots.push_back(root);
            rootFds.push_back(std::move(fd));
            realRoots.push_back(real);
            ::free(real);
        }
        if (roots.empty()) {
            Say("--watch needs the folders to guard");
            return false;
        }
        inotify.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify) {
            Say(errno == EMFILE ? "cannot watch: too many inotify instances (fs.inotify.max_user_instances is " +
                                      ReadLimit("/proc/sys/fs/inotify/max_user_instances") + "); raise it with sysctl"
                                : "cannot watch: " + std::string(std::strerror(errno)));
            return false;
        }
        // Mounts and unmounts below the roots are seen through the mount table, which
        // reports a change as POLLPRI.
        mountInfo.Reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        if (mountInfo) mounts = ReadMountPoints(mountInfo.Get());
        for (const std::string& root : roots) {
            const std::size_t before = placed;
            rootWatch = -1;
            if (!WatchTree(root, nullptr)) return false;
            if (rootWatch < 0) {
                Say(root + ": cannot guard it: the folder cannot be watched");
                return false;
            }
            events.AddRoot(rootWatch);
            rootFolders.push_back(placed - before);
        }
        return true;
    }

    // The root that path lies in, and path below it ("" for the root itself); false
    // for a path in no root.
    bool RootOf(const std::string& path, std::size_t* root, std::string* below) const {
        for (std::size_t i = 0; i < roots.size(); ++i) {
            if (!IsAtOrBelow(path, roots[i])) continue;
            *root = i;
            *below = path.size() > roots[i].size() ? path.substr(roots[i].size() + 1) : std::string();
            return true;
        }
        return false;
    }

    // Watches top and every folder below it, each before it is listed, and adds the
    // Maya files and links found to *files when given. Each folder is opened from its
    // root through no link, watched through that handle and listed through it, so a
    // folder replaced by a link is neither watched nor listed. False when the watch
    // limit stopped it (said on stderr).
    bool WatchTree(const std::string& top, std::vector<std::string>* files) {
        std::vector<std::string> stack{top};
        while (!stack.empty()) {
            const std::string dir = std::move(stack.back());
            stack.pop_back();
            std::size_t root = 0;
            std::string below;
            if (!RootOf(dir, &root, &below)) continue;
            maya::UniqueFd fd(maya::OpenBeneath(rootFds[root].Get(), below, O_RDONLY | O_DIRECTORY | O_NOCTTY));
            if (!fd) {
                // Gone meanwhile, or a link now: nothing to watch. One that cannot be read
                // is reported by the sweep as well.
                if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != EXDEV)
                    Say(dir + ": cannot watch the folder: " + std::strerror(errno));
                continue;
            }
            const std::string handle = "/proc/self/fd/" + std::to_string(fd.Get());
            const int watch = ::inotify_add_watch(inotify.Get(), handle.c_str(), kFolderEvents);
            if (watch < 0) {
                const int error = errno;
                if (error == ENOSPC) {
                    const std::string limit = ReadLimit("/proc/sys/fs/inotify/max_user_watches");
                    const std::string raised = std::to_string(std::max(2 * std::atoll(limit.c_str()), 524288ll));
                    Say("cannot watch every folder under " + top + ": the inotify watch limit is reached (" +
                        limit + " for this user, one watch per folder); raise it, for example with sysctl " +
                        "fs.inotify.max_user_watches=" + raised);
                    return false;
                }
                if (error != ENOENT && error != ENOTDIR) Say(dir + ": cannot watch the folder: " + std::strerror(error));
                continue;
            }
            if (dir == top) rootWatch = watch;
            events.AddFolder(watch, dir);
            ++placed;
            // The listing owns the descriptor from here on, and closes it.
            DIR* listing = ::fdopendir(fd.Get());
            if (!listing) continue;
            fd.Release();
            while (const dirent* entry = ::readdir(listing)) {
                const std::string name = entry->d_name;
                if (name == "." || name == ".." || maya::NameMatchesAny(options.excludes, name)) continue;
                unsigned char type = entry->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat info;
                    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
                }
                std::string path = maya::JoinPath(dir, name);
                if (type == DT_DIR)
                    stack.push_back(std::move(path));
                else if (files && (type == DT_REG || type == DT_LNK) && IsMayaName(path))
                    files->push_back(std::move(path));
            }
            ::closedir(listing);
        }
        return true;
    }

    // A folder arrived (made, moved in, mounted, or listed again): watched, and its Maya files examined.
    void WatchAndSweep(const std::string& top) {
        std::vector<std::string> files;
        WatchTree(top, &files);
        for (const std::string& file : files) events.Queue(file);
    }

    // The mount table changed: file systems mounted below a root are watched and swept,
    // and where one was unmounted, the folder beneath it is watched and swept again.
    void CheckMounts() {
        if (!mountInfo) return;
        // The kernel reports a change to one poll only: the wait's, or this one's.
        pollfd fd{mountInfo.Get(), POLLPRI, 0};
        const bool reported = ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLPRI | POLLERR));
        if (!reported && !mountsChanged) return;
        mountsChanged = false;
        std::multiset<std::string> now = ReadMountPoints(mountInfo.Get());
        std::vector<std::string> added, removed;
        std::set_difference(now.begin(), now.end(), mounts.begin(), mounts.end(), std::back_inserter(added));
        std::set_difference(mounts.begin(), mounts.end(), now.begin(), now.end(), std::back_inserter(removed));
        mounts = std::move(now);
        std::vector<std::pair<std::string, bool>> changed;  // mount point, mounted
        for (const std::string& point : added) changed.emplace_back(point, true);
        for (const std::string& point : removed) changed.emplace_back(point, false);
        for (const auto& [point, mounted] : changed) {
            for (std::size_t i = 0; i < roots.size(); ++i) {
                if (point == realRoots[i] || !IsAtOrBelow(point, realRoots[i])) continue;
                const std::string path = roots[i] + point.substr(realRoots[i] == "/" ? 0 : realRoots[i].size());
                Say(mounted ? "a file system was mounted under " + roots[i] + " at " + path +
                                      "; watching and sweeping it"
                                : "a file system was unmounted under " + roots[i] + " at " + path +
                                      "; watching and sweeping the folder beneath");
                WatchAndSweep(path);
            }
        }
    }

    void WaitForEvents() {
        pollfd fds[3] = {{inotify.Get(), POLLIN, 0}, {wakeRead, POLLIN, 0}, {mountInfo.Get(), POLLPRI, 0}};
        ::poll(fds, mountInfo ? 3 : 2, -1);
        if (fds[2].revents & (POLLPRI | POLLERR)) mountsChanged = true;
        char drain[64];
        while (::read(wakeRead, drain, sizeof drain) > 0) {
        }
    }

    void ReadEvents() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t length = ::read(inotify.Get(), buffer, sizeof buffer);
            if (length <= 0) break;
            for (const char* at = buffer; at < buffer + length;) {
                const auto* record = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + record->len;
                GuardEvent event;
                if (EventFromRecord(*record, &event))
                    for (const GuardAnswer& answer : events.Handle(event)) CarryOut(answer);
            }
        }
        for (const GuardAnswer& answer : events.EventsRead()) CarryOut(answer);
    }

    void CarryOut(const GuardAnswer& answer) {
        switch (answer.kind) {
        case AnswerKind::WatchAndSweep: WatchAndSweep(answer.path); break;
        case AnswerKind::DropWatch: ::inotify_rm_watch(inotify.Get(), answer.watch); break;
        case AnswerKind::ExamineHardLinks: QueueOtherNames(answer.path); break;
        case AnswerKind::ExamineIfLink: {
            struct stat info, target;
            if (::lstat(answer.path.c_str(), &info) != 0) break;
            // A link only when it leads to a file: a link to a folder named like a scene is none.
            if ((S_ISLNK(info.st_mode) && ::stat(answer.path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) ||
                (S_ISREG(info.st_mode) && info.st_nlink > 1))
                events.Queue(answer.path);
            break;
        }
        case AnswerKind::RootGone:
            Say(answer.path + ": the guarded folder was moved, removed or unmounted; the guard stops");
            rootGone = true;
            break;
        }
    }

    // A file's writer closed it: the other names it was given while it was open (hard
    // links) come back with it, since the close is reported for one name only.
    void QueueOtherNames(const std::string& file) {
        struct stat info;
        if (::stat(file.c_str(), &info) != 0) return;
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> lock(busyMutex);
            const auto found = busy.find({info.st_dev, info.st_ino});
            if (found == busy.end()) return;
            names = std::move(found->second);
            busy.erase(found);
        }
        for (const std::string& name : names)
            if (name != file) events.Queue(name);
    }

    // Events were lost: every tree is listed again (watches placed where missing) and
    // every Maya file in it examined.
    void Resweep() {
        for (const std::string& root : roots) {
            Say("the kernel's event queue overflowed; sweeping " + root + " again");
            WatchAndSweep(root);
        }
    }

    // Hands the waiting files to one sweep. The batch takes what has piled up, so that
    // a burst is caught up with in a few runs, each ending only when its slowest repair
    // does; events are read meanwhile, so the kernel's queue does not fill while it
    // runs. Whether a file is still there, a file at all, and free of writers is asked
    // on the thread that examines it, just before, so that little time passes between
    // that check and its repair.
    void ExamineSome() {
        const std::vector<maya::PathString> files = events.TakeBatch();
        if (!files.empty())
            actions.sweepFiles(files, [this](const maya::PathString& file) { return IsReady(file); },
                               [this] { ReadEvents(); });
    }

    // Asked on the threads that examine files.
    bool IsReady(const maya::PathString& file) {
        struct stat info;
        if (::stat(file.c_str(), &info) != 0) return false;  // gone again
        if (!S_ISREG(info.st_mode)) return false;               // a link to a folder is no scene
        if (!IsOpenForWritingElsewhere(file)) return true;
        // A file still open for writing comes back with its writer's close, which comes
        // for the name it was opened by: whichever name this is.
        std::lock_guard<std::mutex> lock(busyMutex);
        std::vector<std::string>& names = busy[{info.st_dev, info.st_ino}];
        if (std::find(names.begin(), names.end(), file) == names.end()) names.push_back(file);
        return false;
    }

    const GuardOptions& options;
    const GuardActions& actions;
    const int wakeRead;  // the signal handlers' wake-up pipe
    CGuardEvents events;
    std::vector<std::string> roots;
    std::vector<std::size_t> rootFolders;
    std::vector<maya::UniqueFd> rootFds;  // the roots, open: every folder is reached from them
    std::vector<std::string> realRoots;   // the roots' canonical paths, as the mount table names them
    maya::UniqueFd inotify;
    maya::UniqueFd mountInfo;
    std::multiset<std::string> mounts;  // mount points, as last read
    bool mountsChanged = false;         // seen by the wait, not yet read
    int rootWatch = -1;
    std::size_t placed = 0;
    std::mutex busyMutex;
    std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> busy;  // names of files open for writing
    bool rootGone = false;
};

void Install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

int RunGuard(const GuardOptions& options, const GuardActions& actions, std::atomic<int>* stop) {
    g_actions = &actions;
    static int wake[2] = {-1, -1};
    if (wake[0] < 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        Say("cannot watch: " + std::string(std::strerror(errno)));
        return 2;
    }
    g_stop = stop;
    g_wakeWrite.store(wake[1]);
    Install(SIGINT, OnStopSignal);
    Install(SIGTERM, OnStopSignal);
    Install(SIGHUP, OnHangUp);
    int status;
    {
        CGuard guard(options, actions, wake[0]);
        status = guard.Run(stop);
    }
    return status;
}

}  // namespace guard
