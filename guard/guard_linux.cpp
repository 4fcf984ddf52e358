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
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "engine/detect.h"
#include "engine/file_system.h"
#include "scan/name_pattern.h"

namespace guard {
namespace {

// What a guarded folder reports: a file written and closed, anything moved in or out,
// anything made (folders and links are examined when they appear), and the folder's
// own end. Links to folders are not followed, as the walk does not follow them.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

volatile std::sig_atomic_t* g_stop = nullptr;
volatile std::sig_atomic_t g_reopenLog = 0;
int g_wakeWrite = -1;

void Wake() {
    const int saved = errno;
    if (g_wakeWrite >= 0) [[maybe_unused]] const ssize_t written = ::write(g_wakeWrite, "", 1);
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
    }

    int Run(volatile std::sig_atomic_t* stop) {
        if (!Start()) return 2;
        actions_.sweepAll();
        if (!*stop) {
            for (std::size_t i = 0; i < roots_.size(); ++i)
                if (!options_.quiet)
                    Say("watching " + std::to_string(rootFolders_[i]) + " folders under " + roots_[i]);
            NotifyServiceManager("READY=1\nSTATUS=watching " + std::to_string(folders_.size()) + " folders");
        }
        int status = 0;
        while (!*stop) {
            if (pending_.empty()) WaitForEvents();
            ReadEvents();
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
            roots_.push_back(root);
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

    // Watches dir and every folder below it, each before it is listed, and adds the
    // Maya files and links found to *files when given. False when the watch limit
    // stopped it (said on stderr).
    bool WatchTree(const std::string& top, std::vector<std::string>* files) {
        std::vector<std::string> stack{top};
        while (!stack.empty()) {
            const std::string dir = std::move(stack.back());
            stack.pop_back();
            // The top may be a link to a folder (a PATH given so); below it, links are not followed.
            const int watch =
                ::inotify_add_watch(inotify_, dir.c_str(), dir == top ? kFolderEvents & ~IN_DONT_FOLLOW : kFolderEvents);
            if (watch < 0) {
                if (errno == ENOSPC) {
                    const std::string limit = ReadLimit("/proc/sys/fs/inotify/max_user_watches");
                    const std::string raised = std::to_string(std::max(2 * std::atoll(limit.c_str()), 524288ll));
                    Say("cannot watch every folder under " + top + ": the inotify watch limit is reached (" +
                        limit + " for this user, one watch per folder); raise it, for example with sysctl " +
                        "fs.inotify.max_user_watches=" + raised);
                    return false;
                }
                // A folder that is gone meanwhile needs no watch; one that cannot be read is
                // reported by the sweep as well.
                if (errno != ENOENT && errno != ENOTDIR) Say(dir + ": cannot watch the folder: " + std::strerror(errno));
                continue;
            }
            if (dir == top) rootWatch_ = watch;
            folders_[watch] = dir;
            ++placed_;
            DIR* listing = ::opendir(dir.c_str());
            if (!listing) continue;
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
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        ::poll(fds, 2, -1);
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
            struct stat info;
            if (!queued_.count(path) && ::lstat(path.c_str(), &info) == 0 &&
                (S_ISLNK(info.st_mode) || info.st_nlink > 1))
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
        } else if (event.mask & IN_CREATE) {
            created_.push_back(path);
        }
    }

    void Queue(const std::string& file) {
        if (queued_.insert(file).second) pending_.push_back(file);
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
        if (!files.empty()) actions_.sweepFiles(files, IsReady, [this] { ReadEvents(); });
    }

    static bool IsReady(const maya::PathString& file) {
        struct stat info;
        if (::lstat(file.c_str(), &info) != 0) return false;  // gone again
        if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return false;
        // A file still open for writing comes back with its writer's close.
        return !IsOpenForWritingElsewhere(file);
    }

    const GuardOptions& options_;
    const GuardActions& actions_;
    const int wakeRead_;  // the signal handlers' wake-up pipe
    std::vector<std::string> roots_;
    std::vector<std::size_t> rootFolders_;
    int inotify_ = -1;
    int rootWatch_ = -1;
    std::size_t placed_ = 0;
    std::unordered_map<int, std::string> folders_;  // watch descriptor: the folder's path
    std::unordered_set<int> rootWatches_;
    std::deque<std::string> pending_;  // files to examine, in the order their events came
    std::unordered_set<std::string> queued_;
    std::vector<std::string> created_;  // Maya names made, from the events being read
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
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        Say("cannot watch: " + std::string(std::strerror(errno)));
        return 2;
    }
    g_stop = stop;
    g_wakeWrite = wake[1];
    Install(SIGINT, OnStopSignal);
    Install(SIGTERM, OnStopSignal);
    Install(SIGHUP, OnHangUp);
    int status;
    {
        Guard guard(options, actions, wake[0]);
        status = guard.Run(stop);
    }
    g_wakeWrite = -1;
    ::close(wake[0]);
    ::close(wake[1]);
    return status;
}

}  // namespace guard
