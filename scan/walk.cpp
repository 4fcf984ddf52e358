#include "walk.h"

#include <algorithm>

#include "engine/detect.h"
#include "walk_platform.h"

namespace maya {
namespace {

// A POSIX root is the separator itself and keeps it; a drive root loses it ("C:").
PathString TrimTrailingSeparators(const PathString& path) {
    const std::size_t keep = kPathSeparator == '/' ? 1 : 0;
    std::size_t length = path.size();
    while (length > keep && path[length - 1] == kPathSeparator) --length;
    return path.substr(0, length);
}

template <typename T>
bool Contains(const std::vector<T>& items, const T& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

class Walker {
public:
    Walker(WorkThroughData* data, const ScanHandler& handler)
        : data_(data), handler_(handler), excludedDevices_(LoadExcludedDevices()) {}

    // Volumes that are targets of their own are walked once, as targets, and not
    // again where they are mounted inside another target.
    void SetVolumeRoots(const std::vector<FileInfo>& targets) {
        for (const FileInfo& target : targets) {
            DirIdentity identity;
            if (target.kind == Drive && GetDirectoryIdentity(target.path, &identity))
                volumeRoots_.push_back(identity);
        }
    }

    // The chosen folder is no entry of its own, but a link inside it may lead back to it.
    void SetBaseFolder(const PathString& folder) {
        DirIdentity identity;
        if (GetDirectoryIdentity(folder, &identity)) ancestors_.push_back(identity);
    }

    bool WalkList(const std::vector<FileInfo>& list) {
        for (const FileInfo& entry : list) {
            if (entry.kind == Drive || entry.kind == Directory) {
                if (!WalkDirectory(entry)) return false;
            } else if (entry.kind == File) {
                if (!ExamineFile(entry)) return false;
            }
        }
        return true;
    }

private:
    bool WalkDirectory(const FileInfo& entry) {
        DirIdentity identity;
        const bool known = GetDirectoryIdentity(entry.path, &identity);
        if (known) {
            if (Contains(excludedDevices_, identity.device)) return true;
            if (Contains(ancestors_, identity)) return true;  // a link back up the tree
            if (entry.kind != Drive && Contains(volumeRoots_, identity)) return true;
            ancestors_.push_back(identity);
        }
        std::vector<FileInfo> inner;
        ListDirectory(entry.path.c_str(), &inner);
        const bool completed = WalkList(inner);
        if (known) ancestors_.pop_back();
        return completed;
    }

    bool ExamineFile(const FileInfo& entry) {
        VirsData record;
        record.path = NarrowFromNative(entry.path);
        if (handler_ && !handler_(&entry, &record, false, false)) return false;
        // The file is read under its real name; the record keeps the narrow one.
        const bool infected = DetectInfectionAt(entry.path, record.path, &record);
        if (infected && data_) {
            data_->infectedFiles.push_back(entry);
            data_->infectedRecords.push_back(record);
        }
        return !handler_ || handler_(&entry, &record, infected, true);
    }

    WorkThroughData* data_;
    const ScanHandler& handler_;
    std::vector<std::uint64_t> excludedDevices_;
    std::vector<DirIdentity> volumeRoots_;
    std::vector<DirIdentity> ancestors_;
};

}  // namespace

bool ScanPath(const PathChar* path, WorkThroughData* data, const ScanHandler& handler) {
    std::vector<FileInfo> targets;
    Walker walker(data, handler);
    if (!path || !*path) {
        EnumDrives(&targets);
        walker.SetVolumeRoots(targets);
    } else if (IsDirectoryPath(path)) {
        walker.SetBaseFolder(path);
        ListDirectory(path, &targets);
    } else {
        // A single file is examined alone.
        std::uint32_t attributes = 0;
        if (GetPathAttributes(path, &attributes)) {
            targets.emplace_back();
            MakeFileInfo(path, attributes, &targets.back());
        }
    }
    return walker.WalkList(targets);
}

bool ScanList(const std::vector<FileInfo>& list, WorkThroughData* data, const ScanHandler& handler) {
    Walker walker(data, handler);
    return walker.WalkList(list);
}

void MakeFileInfo(const PathString& path, std::uint32_t attributes, FileInfo* info) {
    if (!info) return;
    info->path = TrimTrailingSeparators(path);
    if (info->kind != Drive) info->kind = (attributes & kDirectoryAttribute) ? Directory : File;
    const std::size_t separator = path.rfind(kPathSeparator);
    info->name = separator == PathString::npos ? path : path.substr(separator + 1);
}

}  // namespace maya
