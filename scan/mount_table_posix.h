// The mount table, read to find the volumes that hold user files.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace maya {

struct MountEntry {
    std::uint64_t device = 0;  // as stat reports st_dev for files on it
    std::string mountPoint;
    std::string fsType;
    std::string source;
};

// Parses the format of /proc/self/mountinfo.
std::vector<MountEntry> ParseMountInfo(std::istream& text);

// Pseudo file systems hold no user files: proc, sysfs, cgroup and the like.
bool IsPseudoFileSystem(const std::string& fsType);

// A volume to scan: the root file system whatever its type, block-device and
// network file systems, never a pseudo one.
bool IsVolumeMount(const MountEntry& mount);

// A floppy drive's device, such as /dev/fd0.
bool IsFloppyDevice(const std::string& source);

}  // namespace maya
