/*
 * Reads the current process's mount table from /proc and turns it into the volume list that a walk
 * over all volumes starts from, plus the device numbers of pseudo file systems that the walk must
 * never enter. ParseMountInfo breaks each mountinfo line into a MountEntry with the device number,
 * the unescaped mount point and source, and the file system type. The classifiers decide which
 * entries are real volumes. EnumDrives and LoadExcludedDevices each read the table anew on every
 * call, so they reflect whatever is mounted at that moment.
 */
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "mount_table_posix.h"
#include "walk.h"
#include "walk_platform.h"

namespace maya {
namespace {

// Mount points escape blanks and the like as a backslash and three octal digits.
std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The bound i + 3 < size guarantees that three characters follow the backslash. For
        // example, "\040" becomes 0*64 + 4*8 + 0 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::isdigit(static_cast<unsigned char>(field[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(field[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<MountEntry> ReadMountTable() {
    std::ifstream file("/proc/self/mountinfo");
    // An unreadable table yields no mounts, which means no drives to walk and no devices to
    // exclude.
    if (!file) return {};
    return ParseMountInfo(file);
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::istream& text) {
    std::vector<MountEntry> mounts;
    std::string line;
    while (std::getline(text, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, devNumbers, root, mountPoint, options, field;
        if (!(fields >> id >> parent >> devNumbers >> root >> mountPoint >> options)) continue;
        // The optional fields are skipped up to the "-" separator. A line that lacks it ends with
        // field != "-" and is dropped below.
        while (fields >> field && field != "-") {
        }
        MountEntry mount;
        if (field != "-" || !(fields >> mount.fsType >> mount.source)) continue;
        unsigned major = 0, minor = 0;
        char colon = 0;
        std::istringstream numbers(devNumbers);
        // "8:1" parses as major 8 and minor 1. A missing colon or a non-numeric part drops the
        // whole line.
        if (!(numbers >> major >> colon >> minor) || colon != ':') continue;
        mount.device = static_cast<std::uint64_t>(makedev(major, minor));
        mount.mountPoint = UnescapeMountField(mountPoint);
        mount.source = UnescapeMountField(mount.source);
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

bool IsPseudoFileSystem(const std::string& fsType) {
    static const char* const kPseudo[] = {
        "proc",    "sysfs",     "devtmpfs", "devpts",      "cgroup",  "cgroup2",    "securityfs", "debugfs",
        "tracefs", "pstore",    "bpf",      "mqueue",      "hugetlbfs", "configfs", "fusectl",    "binfmt_misc",
        "autofs",  "efivarfs",  "rpc_pipefs", "nsfs",      "selinuxfs", "ramfs",    "nfsd",
    };
    return std::any_of(std::begin(kPseudo), std::end(kPseudo), [&](const char* name) { return fsType == name; });
}

bool IsVolumeMount(const MountEntry& mount) {
    static const char* const kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "glusterfs",
                                           "fuse.sshfs", "fuse.glusterfs", "fuse.cephfs", "afs", "9p", "lustre"};
    if (IsPseudoFileSystem(mount.fsType)) return false;
    // The root mount counts as a volume whatever its source is.
    if (mount.mountPoint == "/") return true;
    if (mount.source.rfind("/dev/", 0) == 0) return true;
    return std::any_of(std::begin(kNetwork), std::end(kNetwork),
                       [&](const char* name) { return mount.fsType == name; });
}

bool IsFloppyDevice(const std::string& source) {
    // "/dev/fd" alone has size 7 and is no floppy. "/dev/fd0" is a floppy, while "/dev/fdx" fails
    // the all-digit test.
    if (source.rfind("/dev/fd", 0) != 0 || source.size() == 7) return false;
    return std::all_of(source.begin() + 7, source.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

void EnumDrives(std::vector<FileInfo>* list) {
    if (!list) return;
    std::vector<std::string> seen;
    for (const MountEntry& mount : ReadMountTable()) {
        if (!IsVolumeMount(mount) || IsFloppyDevice(mount.source)) continue;
        // A mount point listed twice is walked once. A point is marked seen only after statvfs
        // succeeds, so a later entry for it is still tried.
        if (std::find(seen.begin(), seen.end(), mount.mountPoint) != seen.end()) continue;
        // A volume whose information cannot be read is not ready.
        struct statvfs info;
        if (::statvfs(mount.mountPoint.c_str(), &info) != 0) continue;
        seen.push_back(mount.mountPoint);
        FileInfo drive;
        drive.kind = Drive;
        MakeFileInfo(mount.mountPoint, kDirectoryAttribute, &drive);
        list->push_back(std::move(drive));
    }
}

std::vector<std::uint64_t> LoadExcludedDevices() {
    std::vector<std::uint64_t> devices;
    for (const MountEntry& mount : ReadMountTable())
        if (IsPseudoFileSystem(mount.fsType)) devices.push_back(mount.device);
    return devices;
}

}  // namespace maya
