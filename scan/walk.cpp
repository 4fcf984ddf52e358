#include "walk.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "clean_record.h"
#include "engine/detect.h"
#include "engine/file_system.h"
#include "listed_folder.h"
#include "read_ahead.h"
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

struct IdentityHash {
    std::size_t operator()(const DirIdentity& identity) const {
        return std::hash<std::uint64_t>()(identity.inode * 0x9E3779B97F4A7C15ull ^ identity.device);
    }
};

class CWalker {
public:
    CWalker(WorkThroughData* data, const ScanHandler& handler, const WalkOptions& options)
        : data(data), handler(handler), options(options) {
        rules.excludedDevices = LoadExcludedDevices();
        rules.exclude = options.exclude;
        rules.followFolderLinks = options.followFolderLinks;
    }

    // Volumes that are targets of their own are walked once, as targets, and not
    // again where they are mounted inside another target.
    void SetVolumeRoots(const std::vector<FileInfo>& targets) {
        for (const FileInfo& target : targets) {
            DirIdentity identity;
            if (target.kind == Drive && GetDirectoryIdentity(target.path, &identity))
                rules.volumeRoots.push_back(identity);
        }
    }

    // The chosen folder is no entry of its own, but a link inside it may lead back to it.
    void SetBaseFolder(const PathString& folder) {
        DirIdentity identity;
        if (GetDirectoryIdentity(folder, &identity)) rules.baseAncestors.push_back(identity);
    }

    bool Walk(std::shared_ptr<const DirectoryListing> targets) {
        ancestors = rules.baseAncestors;
        if (options.readAheadJobs > 1) {
            const bool reportUnreadable = static_cast<bool>(options.onProblem);
            ReadAheadWork work;
            work.listDirectory = [this](const FileInfo& dir, DirectoryListing* listing) {
                ReadDirectory(dir, rules.excludedDevices, listing);
            };
            work.resolveFile = [record = options.cleanRecord](const FileInfo& listed, Examination* result) {
                Resolve(record, listed, result);
            };
            work.examineFile = [reportUnreadable](IFileReader& fs, const FileInfo& listed,
                                                  const std::string& narrowPath, Examination* result) {
                ExamineContent(fs, listed, narrowPath, reportUnreadable, result);
            };
            work.readsFile = [](const std::string& narrowPath) { return FileTypeForPath(narrowPath, nullptr); };
            lookAhead = std::make_unique<CReadAhead>(options.readAheadJobs, rules, std::move(work), targets,
                                                      options.readAheadWorthFrom);
        }
        const bool completed = WalkList(targets->entries);
        // Ends the look-ahead before the walk returns.
        lookAhead.reset();
        return completed;
    }

private:
    // Pseudo file systems are never walked, so their folders are not listed either.
    static void ReadDirectory(const FileInfo& dir, const std::vector<std::uint64_t>& excludedDevices,
                              DirectoryListing* listing) {
        listing->identityKnown = ListDirectoryIdentified(dir, excludedDevices, &listing->entries,
                                                         &listing->failure, &listing->identity);
    }

    // Where the name of a Maya file leads: which file, through which link, and whether
    // the clean-file record has that file as it stands.
    static void Resolve(CCleanRecord* record, const FileInfo& listed, Examination* result) {
        bool notRegular = false;
        result->identified = ResolveFileEntry(listed, &result->identity, &result->linkTarget, &notRegular,
                                              &result->notFollowed, &result->found);
        // The file read decides what kind of file it is: a link named n.mel that leads to
        // a log is no script.
        result->passedOver =
            notRegular || (!result->linkTarget.empty() && !FileTypeForPath(NarrowFromNative(result->linkTarget), nullptr));
        // A link that leads to no Maya file is passed over whoever made it; one that does
        // and may not be followed is reported, its target never read.
        if (result->passedOver) result->notFollowed.clear();
        if (!result->notFollowed.empty()) result->linkTarget.clear();
        result->unchanged = result->identified && !result->passedOver && result->notFollowed.empty() && record &&
                            record->IsClean(result->found);
    }

    // The file is read under its real name (a link's target for a link) in the folder it
    // was listed in; the record keeps the narrow name, the link's for a link.
    static void ExamineContent(IFileReader& fs, const FileInfo& listed, const std::string& narrowPath,
                               bool reportUnreadable, Examination* result) {
        if (result->passedOver || !result->notFollowed.empty()) {
            result->infected = false;
            return;
        }
        if (result->unchanged) return;
        std::optional<FileInfo> linked;  // made only for a link
        // The kind comes from the name of the file read; the record keeps the link's name.
        std::string kindFrom = narrowPath;
        if (!result->linkTarget.empty()) {
            linked = listed;
            linked->linkTarget = result->linkTarget;
            kindFrom = NarrowFromNative(result->linkTarget);
        }
        std::string unreachable;
        const auto examine = [&](IFileReader& files, const PathString& name) {
            if (reportUnreadable)
                result->infected =
                    ExamineFileAt(files, name, kindFrom, &result->record, &result->unreadable, &result->read);
            else
                result->infected = DetectInfectionAt(files, name, kindFrom, &result->record);
            result->record.path = narrowPath;
        };
        if (!WithContentFile(fs, linked ? *linked : listed, examine, &unreachable)) {
            // A folder that cannot be reached as it was listed leaves its file unread, never clean.
            result->infected = false;
            if (reportUnreadable) result->unreadable = std::move(unreachable);
        }
    }

    bool WalkList(const std::vector<FileInfo>& list) {
        position.push_back(0);
        bool completed = true;
        for (std::size_t i = 0; i < list.size() && completed; ++i) {
            position.back() = static_cast<std::uint32_t>(i);
            const FileInfo& entry = list[i];
            if (position.size() == 1 && i < options.entryBaseFolders.size())
                ancestors = EntryAncestors(options.entryBaseFolders[i]);
            if (rules.Excludes(entry)) continue;
            if (entry.kind == Drive || entry.kind == Directory)
                completed = WalkDirectory(entry);
            else if (entry.kind == File)
                completed = ExamineFile(entry);
        }
        position.pop_back();
        return completed;
    }

    bool WalkDirectory(const FileInfo& entry) {
        std::shared_ptr<const DirectoryListing> listing;
        if (lookAhead) {
            listing = lookAhead->TakeListing(position, entry);
        } else {
            auto own = std::make_shared<DirectoryListing>();
            ReadDirectory(entry, rules.excludedDevices, own.get());
            listing = std::move(own);
        }
        if (!rules.Enters(entry, *listing, ancestors)) return true;
        if (!listing->failure.empty()) Report(ProblemKind::UnlistableFolder, entry, listing->failure);
        if (listing->identityKnown) ancestors.push_back(listing->identity);
        if (lookAhead) lookAhead->EnterDirectory(position, listing);
        const bool completed = WalkList(listing->entries);
        if (lookAhead) lookAhead->LeaveDirectory();
        if (listing->identityKnown) ancestors.pop_back();
        return completed;
    }

    bool ExamineFile(const FileInfo& listed) {
        Examination examination;
        VirsData& record = examination.record;
        record.path = NarrowFromNative(listed.path);
        const FileInfo* entry = &listed;
        std::optional<FileInfo> linked;  // made only for a link
        // Only Maya files are read, so only they need to know where their names lead.
        const bool mayaFile = FileTypeForPath(record.path, nullptr);
        bool readAhead = false;
        if (mayaFile) {
            readAhead = lookAhead && lookAhead->BeginExamination(position, listed, &examination);
            if (!readAhead) Resolve(options.cleanRecord, listed, &examination);
            // Whatever names lead to a file, the run examines and repairs it once.
            if (examination.identified && examined.count(examination.identity)) return true;
            if (examination.unchanged) {
                if (readAhead) lookAhead->FinishExamination(position, listed, &examination);
                options.cleanRecord->CountUnchanged();
                examined.insert(examination.identity);
                return true;
            }
            if (!examination.linkTarget.empty()) {
                linked = listed;
                linked->linkTarget = examination.linkTarget;
                entry = &*linked;
                if (!examination.passedOver && options.takeLinkedFile && !options.takeLinkedFile(*linked))
                    return true;
            }
        }
        const WalkAnswer before = handler ? handler(entry, &record, ScanStep::BeforeExamination, false)
                                           : WalkAnswer::GoOn;
        if (before == WalkAnswer::Stop) return false;
        if (before == WalkAnswer::Skip) {
            // What was read ahead for it is let go; nothing of it is looked at.
            if (readAhead) lookAhead->FinishExamination(position, listed, &examination);
            return true;
        }
        // Detection would only look at the extension of any other file again; its record
        // stays as detection would leave it.
        if (readAhead)
            lookAhead->FinishExamination(position, listed, &examination);
        else if (mayaFile && lookAhead)
            lookAhead->ExamineNow(position, listed, &examination);
        else if (mayaFile)
            ExamineContent(RealFileSystem(), listed, record.path, static_cast<bool>(options.onProblem), &examination);
        if (!examination.notFollowed.empty()) examination.unreadable = std::move(examination.notFollowed);
        const bool infected = examination.infected;
        // Only a verdict of clean on content read whole, and unchanged while it was read.
        if (options.cleanRecord && !infected && !examination.passedOver && examination.unreadable.empty() &&
            examination.read.size >= 0)
            options.cleanRecord->AddClean(examination.read);
        if (!examination.unreadable.empty())
            Report(ProblemKind::UnreadableFile, *entry, std::move(examination.unreadable));
        else if (examination.passedOver)
            Report(ProblemKind::PassedOver, *entry, std::string());
        if (infected && data) {
            data->infectedFiles.push_back(*entry);
            data->infectedRecords.push_back(record);
        }
        const bool goOn =
            !handler || handler(entry, &record, ScanStep::AfterExamination, infected) != WalkAnswer::Stop;
        // A repaired file is a new file under the old name; other names that still
        // lead to the old one (hard links) hold the infection yet and are examined.
        if (examination.identified &&
            (record.result != Repaired || GetContentIdentity(*entry, &examination.identity)))
            examined.insert(examination.identity);
        // The handler may have repaired the file: what was read ahead may be out of date.
        if (infected && handler && lookAhead && options.handlerChangesFiles) lookAhead->Invalidate();
        return goOn;
    }

    // The chosen folder's identities and those of the folders a target entry lies in.
    std::vector<DirIdentity> EntryAncestors(const std::vector<PathString>& folders) {
        std::vector<DirIdentity> ancestors = rules.baseAncestors;
        for (const PathString& folder : folders) {
            auto known = folderIdentities.find(folder);
            if (known == folderIdentities.end()) {
                DirIdentity identity;
                const bool found = GetDirectoryIdentity(folder, &identity);
                known = folderIdentities.emplace(folder, std::make_pair(found, identity)).first;
            }
            if (known->second.first) ancestors.push_back(known->second.second);
        }
        return ancestors;
    }

    void Report(ProblemKind kind, const FileInfo& entry, std::string reason) {
        if (!options.onProblem) return;
        ScanProblem problem;
        problem.kind = kind;
        problem.entry = &entry;
        problem.reason = std::move(reason);
        options.onProblem(&problem);
    }

    WorkThroughData* data;
    const ScanHandler& handler;
    const WalkOptions options;
    WalkRules rules;
    std::vector<DirIdentity> ancestors;
    std::unordered_set<DirIdentity, IdentityHash> examined;  // Maya files, by the file their name leads to
    std::unordered_map<PathString, std::pair<bool, DirIdentity>> folderIdentities;  // of entryBaseFolders
    WalkPosition position;
    std::unique_ptr<CReadAhead> lookAhead;
};

}  // namespace

bool ScanPath(const PathChar* path, WorkThroughData* data, const ScanHandler& handler) {
    return ScanPath(path, data, handler, WalkOptions());
}

bool ScanPath(const PathChar* path, WorkThroughData* data, const ScanHandler& handler, const WalkOptions& options) {
    auto targets = std::make_shared<DirectoryListing>();
    CWalker walker(data, handler, options);
    if (!path || !*path) {
        EnumDrives(&targets->entries);
        walker.SetVolumeRoots(targets->entries);
    } else if (IsDirectoryPath(path)) {
        walker.SetBaseFolder(path);
        ListDirectory(path, &targets->entries);
    } else {
        // A single file is examined alone.
        std::uint32_t attributes = 0;
        if (GetPathAttributes(path, &attributes)) {
            targets->entries.emplace_back();
            MakeFileInfo(path, attributes, &targets->entries.back());
        }
    }
    return walker.Walk(std::move(targets));
}

bool ScanList(const std::vector<FileInfo>& list, WorkThroughData* data, const ScanHandler& handler) {
    return ScanList(list, data, handler, WalkOptions());
}

bool ScanList(const std::vector<FileInfo>& list, WorkThroughData* data, const ScanHandler& handler,
              const WalkOptions& options) {
    auto targets = std::make_shared<DirectoryListing>();
    targets->entries = list;
    CWalker walker(data, handler, options);
    return walker.Walk(std::move(targets));
}

void MakeFileInfo(const PathString& path, std::uint32_t attributes, FileInfo* info) {
    if (!info) return;
    info->path = TrimTrailingSeparators(path);
    if (info->kind != Drive) info->kind = (attributes & kDirectoryAttribute) ? Directory : File;
    const std::size_t separator = path.rfind(kPathSeparator);
    info->name = separator == PathString::npos ? path : path.substr(separator + 1);
}

}  // namespace maya
