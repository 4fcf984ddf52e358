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
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "engine/detect.h"
#include "engine/file_system.h"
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

volatile std::sig_atomic_t* g_stop = nullptr;
volatile std::sig_atomic_t g_reopenLog = 0;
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
    if (g_stop) *g_stop = 1;
    Wake();
}

extern "C" void OnHangUp(int) {
    g_reopenLog = 1;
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

std::string JoinPath(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// By the whole path: a dropped module counts only in a folder named scripts.
bool IsMayaName(const std::string& path) {
    maya::FileType type;
    return maya::FileTypeForPath(path, &type);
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
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) < 0)
        Say("cannot notify the service manager: " + std::string(std::strerror(errno)));
    ::close(fd);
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
    maya::FileSystem& fs = maya::RealFileSystem();
    maya::FileHandle lease = maya::kInvalidFile;
    const maya::LeaseState state = fs.TryLease(file, maya::LeaseKind::Read, &lease);
    if (state == maya::LeaseState::Held) fs.ReleaseLease(lease);
    return state == maya::LeaseState::FileInUse;
}

class Guard {
public:
    Guard(const GuardOptions& options, const GuardActions& actions, int wakeRead)
        : options_(options), actions_(actions), wakeRead_(wakeRead) {}
    ~Guard() {
        if (inotify_ >= 0) ::close(inotify_);
        if (mountInfo_ >= 0) ::close(mountInfo_);
        for (const int fd : rootFds_) ::close(fd);
    }

    int Run(volatile std::sig_atomic_t* stop) {
        if (!Start()) return 2;
        // Events are read during the first sweep too, so that the kernel's queue does
        // not fill and folders made meanwhile are watched as they come.
        actions_.sweepAll([this] { ReadEvents(); });
        if (!*stop) {
            for (std::size_t i = 0; i < roots_.size(); ++i)
                if (!options_.quiet) Say("watching " + Folders(rootFolders_[i]) + " under " + roots_[i]);
            NotifyServiceManager("READY=1\nSTATUS=watching " + Folders(folders_.size()));
        }
        int status = 0;
        while (!*stop) {
            if (pending_.empty()) WaitForEvents();
            ReadEvents();
            CheckMounts();
            // After the events are read: a rotation signalled before a write is seen
            // before that write's repair is logged.
            if (g_reopenLog) {
                g_reopenLog = 0;
                actions_.reopenLog();
            }
            if (rootGone_) {
                status = 2;
                break;
            }
            if (overflowed_) Resweep();
            if (!pending_.empty() && !*stop) ExamineSome();
        }
        NotifyServiceManager("STOPPING=1");
        return status;
    }

private:
    static std::string Folders(std::size_t count) {
        return std::to_string(count) + (count == 1 ? " folder" : " folders");
    }

    bool Start() {
        for (const maya::PathString& given : options_.roots) {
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
            const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
            char* real = fd < 0 ? nullptr : ::realpath(root.c_str(), nullptr);
            if (!real) {
                Say(given + ": cannot guard it: " + std::strerror(errno));
                if (fd >= 0) ::close(fd);
                return false;
            }
            roots_.push_back(root);
            rootFds_.push_back(fd);
            realRoots_.push_back(real);
            ::free(real);
        }
        if (roots_.empty()) {
            Say("--watch needs the folders to guard");
            return false;
        }
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0) {
            Say(errno == EMFILE ? "cannot watch: too many inotify instances (fs.inotify.max_user_instances is " +
                                      ReadLimit("/proc/sys/fs/inotify/max_user_instances") + "); raise it with sysctl"
                                : "cannot watch: " + std::string(std::strerror(errno)));
            return false;
        }
        // Mounts and unmounts below the roots are seen through the mount table, which
        // reports a change as POLLPRI.
        mountInfo_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (mountInfo_ >= 0) mounts_ = ReadMountPoints(mountInfo_);
        for (const std::string& root : roots_) {
            const std::size_t before = placed_;
            rootWatch_ = -1;
            if (!WatchTree(root, nullptr)) return false;
            if (rootWatch_ < 0) {
                Say(root + ": cannot guard it: the folder cannot be watched");
                return false;
            }
            rootWatches_.insert(rootWatch_);
            rootFolders_.push_back(placed_ - before);
        }
        return true;
    }

    // The root that path lies in, and path below it ("" for the root itself); false
    // for a path in no root.
    bool RootOf(const std::string& path, std::size_t* root, std::string* below) const {
        for (std::size_t i = 0; i < roots_.size(); ++i) {
            if (!IsAtOrBelow(path, roots_[i])) continue;
            *root = i;
            *below = path.size() > roots_[i].size() ? path.substr(roots_[i].size() + 1) : std::string();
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
            const int fd = maya::OpenBeneath(rootFds_[root], below, O_RDONLY | O_DIRECTORY | O_NOCTTY);
            if (fd < 0) {
                // Gone meanwhile, or a link now: nothing to watch. One that cannot be read
                // is reported by the sweep as well.
                if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != EXDEV)
                    Say(dir + ": cannot watch the folder: " + std::strerror(errno));
                continue;
            }
            const std::string handle = "/proc/self/fd/" + std::to_string(fd);
            const int watch = ::inotify_add_watch(inotify_, handle.c_str(), kFolderEvents);
            if (watch < 0) {
                const int error = errno;
                ::close(fd);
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
            if (dir == top) rootWatch_ = watch;
            folders_[watch] = dir;
            ++placed_;
            DIR* listing = ::fdopendir(fd);
            if (!listing) {
                ::close(fd);
                continue;
            }
            while (const dirent* entry = ::readdir(listing)) {
                const std::string name = entry->d_name;
                if (name == "." || name == ".." || maya::NameMatchesAny(options_.excludes, name)) continue;
                unsigned char type = entry->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat info;
                    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
                }
                if (type == DT_DIR)
                    stack.push_back(JoinPath(dir, name));
                else if (files && (type == DT_REG || type == DT_LNK) && IsMayaName(JoinPath(dir, name)))
                    files->push_back(JoinPath(dir, name));
            }
            ::closedir(listing);
        }
        return true;
    }

    // The mount table changed: file systems mounted below a root are watched and swept,
    // and where one was unmounted, the folder beneath it is watched and swept again.
    void CheckMounts() {
        if (mountInfo_ < 0) return;
        // The kernel reports a change to one poll only: the wait's, or this one's.
        pollfd fd{mountInfo_, POLLPRI, 0};
        const bool reported = ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLPRI | POLLERR));
        if (!reported && !mountsChanged_) return;
        mountsChanged_ = false;
        std::multiset<std::string> now = ReadMountPoints(mountInfo_);
        std::vector<std::string> added, removed;
        std::set_difference(now.begin(), now.end(), mounts_.begin(), mounts_.end(), std::back_inserter(added));
        std::set_difference(mounts_.begin(), mounts_.end(), now.begin(), now.end(), std::back_inserter(removed));
        mounts_ = std::move(now);
        std::vector<std::pair<std::string, bool>> changed;  // mount point, mounted
        for (const std::string& point : added) changed.emplace_back(point, true);
        for (const std::string& point : removed) changed.emplace_back(point, false);
        for (const auto& [point, mounted] : changed) {
            for (std::size_t i = 0; i < roots_.size(); ++i) {
                if (point == realRoots_[i] || !IsAtOrBelow(point, realRoots_[i])) continue;
                const std::string path = roots_[i] + point.substr(realRoots_[i] == "/" ? 0 : realRoots_[i].size());
                Say(mounted ? "a file system was mounted under " + roots_[i] + " at " + path +
                                      "; watching and sweeping it"
                                : "a file system was unmounted under " + roots_[i] + " at " + path +
                                      "; watching and sweeping the folder beneath");
                std::vector<std::string> files;
                WatchTree(path, &files);
                for (const std::string& file : files) Queue(file);
            }
        }
    }

    // A folder moved away: its watches and those below it go.
    void Forget(const std::string& dir) {
        const std::string below = dir + "/";
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (it->second == dir || it->second.compare(0, below.size(), below) == 0) {
                ::inotify_rm_watch(inotify_, it->first);
                it = folders_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void WaitForEvents() {
        pollfd fds[3] = {{inotify_, POLLIN, 0}, {wakeRead_, POLLIN, 0}, {mountInfo_, POLLPRI, 0}};
        ::poll(fds, mountInfo_ >= 0 ? 3 : 2, -1);
        if (fds[2].revents & (POLLPRI | POLLERR)) mountsChanged_ = true;
        char drain[64];
        while (::read(wakeRead_, drain, sizeof drain) > 0) {
        }
    }

    void ReadEvents() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
            if (length <= 0) break;
            for (const char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                Handle(*event);
            }
        }
        // A name made for a file that exists already is never written and closed: a
        // symbolic link, or a hard link to a file that has other names. Asked once the
        // events are read, so that a file whose close came with them costs nothing more.
        for (const std::string& path : created_) {
            struct stat info, target;
            if (queued_.count(path) || ::lstat(path.c_str(), &info) != 0) continue;
            // A link only when it leads to a file: a link to a folder named like a scene is none.
            if ((S_ISLNK(info.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) ||
                (S_ISREG(info.st_mode) && info.st_nlink > 1))
                Queue(path);
        }
        created_.clear();
    }

    void Handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            overflowed_ = true;
            return;
        }
        const auto folder = folders_.find(event.wd);
        if (folder == folders_.end()) return;
        if (event.mask & IN_IGNORED) {
            folders_.erase(folder);
            return;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            if (rootWatches_.count(event.wd)) {
                Say(folder->second + ": the guarded folder was moved, removed or unmounted; the guard stops");
                rootGone_ = true;
            }
            return;
        }
        if (event.len == 0) return;
        const std::string name = event.name;
        if (maya::NameMatchesAny(options_.excludes, name)) return;
        const std::string path = JoinPath(folder->second, name);
        if (event.mask & IN_ISDIR) {
            if (event.mask & IN_MOVED_FROM) {
                Forget(path);
            } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
                std::vector<std::string> files;
                WatchTree(path, &files);
                for (const std::string& file : files) Queue(file);
            }
            return;
        }
        if (!IsMayaName(path)) return;
        if (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
            Queue(path);
            if (event.mask & IN_CLOSE_WRITE) QueueOtherNames(path);
        } else if (event.mask & IN_CREATE) {
            created_.push_back(path);
        }
    }

    void Queue(const std::string& file) {
        if (queued_.insert(file).second) pending_.push_back(file);
    }

    // A file's writer closed it: the other names it was given while it was open (hard
    // links) come back with it, since the close is reported for one name only.
    void QueueOtherNames(const std::string& file) {
        struct stat info;
        if (::stat(file.c_str(), &info) != 0) return;
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> lock(busyMutex_);
            const auto found = busy_.find({info.st_dev, info.st_ino});
            if (found == busy_.end()) return;
            names = std::move(found->second);
            busy_.erase(found);
        }
        for (const std::string& name : names)
            if (name != file) Queue(name);
    }

    // Events were lost: every tree is listed again (watches placed where missing) and
    // every Maya file in it examined.
    void Resweep() {
        overflowed_ = false;
        pending_.clear();
        queued_.clear();
        for (const std::string& root : roots_) {
            Say("the kernel's event queue overflowed; sweeping " + root + " again");
            std::vector<std::string> files;
            WatchTree(root, &files);
            for (const std::string& file : files) Queue(file);
        }
    }

    // Hands the waiting files to one sweep: a burst costs a run per batch, not per file.
    // The batch takes what has piled up, so that a burst is caught up with in a few
    // runs, each ending only when its slowest repair does; events are read meanwhile,
    // so the kernel's queue does not fill while it runs. Whether a file is still there,
    // a file at all, and free of writers is asked on the thread that examines it, just
    // before, so that little time passes between that check and its repair.
    void ExamineSome() {
        constexpr std::size_t kBatch = 4096;
        std::vector<maya::PathString> files;
        while (!pending_.empty() && files.size() < kBatch) {
            std::string file = std::move(pending_.front());
            pending_.pop_front();
            queued_.erase(file);
            files.push_back(std::move(file));
        }
        if (!files.empty())
            actions_.sweepFiles(files, [this](const maya::PathString& file) { return IsReady(file); },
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
        std::lock_guard<std::mutex> lock(busyMutex_);
        std::vector<std::string>& names = busy_[{info.st_dev, info.st_ino}];
        if (std::find(names.begin(), names.end(), file) == names.end()) names.push_back(file);
        return false;
    }

    const GuardOptions& options_;
    const GuardActions& actions_;
    const int wakeRead_;  // the signal handlers' wake-up pipe
    std::vector<std::string> roots_;
    std::vector<std::size_t> rootFolders_;
    std::vector<int> rootFds_;            // the roots, open: every folder is reached from them
    std::vector<std::string> realRoots_;  // the roots' canonical paths, as the mount table names them
    int inotify_ = -1;
    int mountInfo_ = -1;
    std::multiset<std::string> mounts_;  // mount points, as last read
    bool mountsChanged_ = false;         // seen by the wait, not yet read
    int rootWatch_ = -1;
    std::size_t placed_ = 0;
    std::unordered_map<int, std::string> folders_;  // watch descriptor: the folder's path
    std::unordered_set<int> rootWatches_;
    std::deque<std::string> pending_;  // files to examine, in the order their events came
    std::unordered_set<std::string> queued_;
    std::vector<std::string> created_;  // Maya names made, from the events being read
    std::mutex busyMutex_;
    std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> busy_;  // names of files open for writing
    bool overflowed_ = false;
    bool rootGone_ = false;
};

void Install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

int RunGuard(const GuardOptions& options, const GuardActions& actions, volatile std::sig_atomic_t* stop) {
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
        Guard guard(options, actions, wake[0]);
        status = guard.Run(stop);
    }
    return status;
}

}  // namespace guard
