#include "walk.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "engine/detect.h"
#include "engine/file_system.h"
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

struct IdentityHash {
    std::size_t operator()(const DirIdentity& identity) const {
        return std::hash<std::uint64_t>()(identity.inode * 0x9E3779B97F4A7C15ull ^ identity.device);
    }
};

class Walker {
public:
    Walker(WorkThroughData* data, const ScanHandler& handler, const WalkOptions& options)
        : data_(data), handler_(handler), options_(options), excludedDevices_(LoadExcludedDevices()) {}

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
            if (entry.kind != Drive && options_.exclude && options_.exclude(entry)) continue;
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
        std::string failure;
        ListDirectoryReporting(entry.path.c_str(), &inner, &failure);
        if (!failure.empty()) Report(ProblemKind::UnlistableFolder, entry, std::move(failure));
        const bool completed = WalkList(inner);
        if (known) ancestors_.pop_back();
        return completed;
    }

    bool ExamineFile(const FileInfo& listed) {
        VirsData record;
        record.path = NarrowFromNative(listed.path);
        const FileInfo* entry = &listed;
        std::optional<FileInfo> linked;  // made only for a link
        DirIdentity identity;
        bool identified = false;
        // Only Maya files are read, so only they need to know where their names lead.
        const bool mayaFile = FileTypeForPath(record.path, nullptr);
        if (mayaFile) {
            PathString target;
            identified = ResolveFileEntry(listed.path, &identity, &target);
            // Whatever names lead to a file, the run examines and repairs it once.
            if (identified && examined_.count(identity)) return true;
            if (!target.empty()) {
                linked = listed;
                linked->linkTarget = std::move(target);
                entry = &*linked;
            }
        }
        if (handler_ && !handler_(entry, &record, false, false)) return false;
        // The file is read under its real name; the record keeps the narrow one (the
        // link's, for a link).
        const PathString& file = entry->linkTarget.empty() ? entry->path : entry->linkTarget;
        bool infected = false;
        if (!mayaFile) {
            // Detection would only look at the extension again; the record is as it would leave it.
        } else if (options_.onProblem) {
            std::string unreadable;
            infected = ExamineFileAt(RealFileSystem(), file, record.path, &record, &unreadable);
            if (!unreadable.empty()) Report(ProblemKind::UnreadableFile, *entry, std::move(unreadable));
        } else {
            infected = DetectInfectionAt(file, record.path, &record);
        }
        if (infected && data_) {
            data_->infectedFiles.push_back(*entry);
            data_->infectedRecords.push_back(record);
        }
        const bool goOn = !handler_ || handler_(entry, &record, infected, true);
        // A repaired file is a new file under the old name; other names that still
        // lead to the old one (hard links) hold the infection yet and are examined.
        if (identified && (record.result != Repaired || GetDirectoryIdentity(file, &identity)))
            examined_.insert(identity);
        return goOn;
    }

    void Report(ProblemKind kind, const FileInfo& entry, std::string reason) {
        if (!options_.onProblem) return;
        ScanProblem problem;
        problem.kind = kind;
        problem.entry = &entry;
        problem.reason = std::move(reason);
        options_.onProblem(&problem);
    }

    WorkThroughData* data_;
    const ScanHandler& handler_;
    const WalkOptions& options_;
    std::vector<std::uint64_t> excludedDevices_;
    std::vector<DirIdentity> volumeRoots_;
    std::vector<DirIdentity> ancestors_;
    std::unordered_set<DirIdentity, IdentityHash> examined_;  // Maya files, by the file their name leads to
};

}  // namespace

bool ScanPath(const PathChar* path, WorkThroughData* data, const ScanHandler& handler) {
    return ScanPath(path, data, handler, WalkOptions());
}

bool ScanPath(const PathChar* path, WorkThroughData* data, const ScanHandler& handler, const WalkOptions& options) {
    std::vector<FileInfo> targets;
    Walker walker(data, handler, options);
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
    const WalkOptions options;
    Walker walker(data, handler, options);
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
