#include "farm/plan.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <filesystem>
#include <functional>
#include <queue>
#include <unordered_map>

#include "scan/name_pattern.h"
#include "scan/walk.h"
#include "scan/walk_platform.h"

namespace farm {

using namespace maya;
namespace {

// One entry of a listed folder, or a PATH.
struct PlanEntry {
    FileInfo info;
    std::size_t listing = SIZE_MAX;  // the folder's own listing, once listed
    FolderHints hints;
    bool plain = false;              // a folder of its own, not a link to one
};

constexpr std::uint64_t kUnbounded = UINT64_MAX / 2;
// Folders whose metadata is asked for at once, as the walk's read-ahead does.
constexpr std::size_t kHintThreads = 16;

struct Listing {
    std::vector<PlanEntry> entries;
};

class Planner {
public:
    explicit Planner(const PlanOptions& options) : options_(options), excludedDevices_(LoadExcludedDevices()) {}

    FarmPlan Plan(const std::vector<PathString>& paths) {
        FarmPlan plan;
        plan.parts = std::max<std::uint32_t>(1, options_.parts);
        plan.excludes = options_.excludes;
        for (const PathString& path : paths) {
            PlanRoot root;
            root.path = path;
            std::error_code error;
            const std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(path), error);
            if (!error) root.canonical = canonical.native();
            plan.roots.push_back(root);
            PlanEntry entry;
            entry.info.path = path;
            entry.info.kind = Directory;
            // A PATH that is not a folder that lists is left to the part, which reports it as a run does.
            if (IsDirectoryPath(path)) {
                ++foldersSeen_;
                List(&entry);
            }
            roots_.push_back(std::move(entry));
        }
        ListBiggestFirst(plan.parts);
        for (std::uint32_t root = 0; root < roots_.size(); ++root) {
            if (roots_[root].listing == SIZE_MAX) {
                PlanUnit unit;
                unit.kind = PlanUnitKind::Target;
                unit.root = root;
                unit.paths.push_back(roots_[root].info.path);
                unit.items.push_back(nextItem_++);
                unit.weight = 1;
                plan.units.push_back(std::move(unit));
            } else {
                Emit(roots_[root].listing, roots_[root].info.path, root, &plan.units);
            }
        }
        AssignParts(&plan);
        plan.foldersListed = foldersListed_;
        plan.foldersSeen = foldersSeen_;
        return plan;
    }

private:
    // Lists the folder as the walk would; a folder that fails to list stays whole, so
    // that its part reports the failure as a run does.
    bool List(PlanEntry* folder) {
        Listing listing;
        std::vector<FileInfo> found;
        std::string failure;
        DirIdentity identity;
        const bool identified =
            ListDirectoryIdentified(folder->info, excludedDevices_, &found, &failure, &identity);
        ++foldersListed_;
        if (!failure.empty()) return false;
        if (identified &&
            std::find(excludedDevices_.begin(), excludedDevices_.end(), identity.device) != excludedDevices_.end())
            return false;
        std::uint64_t filesFound = 0;
        for (FileInfo& info : found) {
            if (NameMatchesAny(options_.excludes, info.name)) continue;
            PlanEntry entry;
            entry.info = std::move(info);
            if (entry.info.kind == File) {
                ++filesSeen_;
                ++filesFound;
            } else {
                ++foldersSeen_;
            }
            listing.entries.push_back(std::move(entry));
        }
        ReadHints(&listing);
        folder->listing = listings_.size();
        listings_.push_back(std::move(listing));
        // Folders the size of which was known beforehand would skew the typical folder.
        if (folder->hints.entries == 0) {
            ++typicalFolders_;
            typicalFiles_ += filesFound;
        }
        const std::size_t index = folder->listing;
        for (std::size_t i = 0; i < listings_[index].entries.size(); ++i) {
            PlanEntry& entry = listings_[index].entries[i];
            if (entry.info.kind == File) continue;
            Count(entry, +1);
            unlisted_.push({Priority(entry), {index, i}});
        }
        return true;
    }

    // Sums over unlisted folders, so that the whole tree's guess follows the typical folder.
    void Count(const PlanEntry& entry, int sign) {
        const std::uint64_t own = OwnFiles(entry);
        hintedFiles_ += sign * static_cast<std::int64_t>(own);
        typicalUnits_ += sign * static_cast<std::int64_t>((own == 0 ? 1 : 0) + entry.hints.subfolders);
    }

    std::uint64_t PerFolder() const { return std::max<std::uint64_t>(1, typicalFiles_ / std::max<std::uint64_t>(1, typicalFolders_)); }

    static std::uint64_t OwnFiles(const PlanEntry& entry) {
        return entry.hints.entries > entry.hints.subfolders ? entry.hints.entries - entry.hints.subfolders : 0;
    }

    std::uint64_t GuessedTotal() const {
        return filesSeen_ + static_cast<std::uint64_t>(std::max<std::int64_t>(0, hintedFiles_)) +
               static_cast<std::uint64_t>(std::max<std::int64_t>(0, typicalUnits_)) * PerFolder();
    }

    // Each subfolder's metadata costs a round trip on a share: many are asked at once.
    static void ReadHints(Listing* listing) {
        std::vector<PlanEntry*> folders;
        for (PlanEntry& entry : listing->entries)
            if (entry.info.kind != File) folders.push_back(&entry);
        const std::size_t threads = std::min<std::size_t>(kHintThreads, folders.size());
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i = next++; i < folders.size(); i = next++)
                folders[i]->plain = GetPlainFolderHints(folders[i]->info.path, &folders[i]->hints);
        };
        std::vector<std::thread> pool;
        try {
            for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(work);
        } catch (const std::system_error&) {
            // No more threads to be had: those there are ask the rest.
        }
        work();
        for (std::thread& thread : pool) thread.join();
    }

    // Files a folder holds, guessed from its own metadata and the typical folder so far:
    // its own files, and a typical folder for each subfolder.
    std::uint64_t Guess(const PlanEntry& entry) const {
        const std::uint64_t own = OwnFiles(entry);
        return (own == 0 ? PerFolder() : own) + entry.hints.subfolders * PerFolder();
    }

    // A folder with subfolders may hold any number of files below: nothing short of
    // listing it bounds them, so such folders go first. A folder without subfolders
    // holds what its size says, or a typical folder's files.
    std::uint64_t Priority(const PlanEntry& entry) const {
        if (!entry.plain) return 0;  // a link to a folder: the walk decides about it
        return entry.hints.subfolders > 0 ? kUnbounded : Guess(entry);
    }

    // Lists folders, those that may be big first, until every unlisted folder is
    // guessed small against a piece of a part.
    void ListBiggestFirst(std::uint32_t parts) {
        const std::uint64_t pieces = std::uint64_t(parts) * std::max<std::uint32_t>(1, options_.piecesPerPart);
        while (!unlisted_.empty()) {
            const auto [queued, where] = unlisted_.top();
            if (queued == 0) break;  // only links and the like are left
            unlisted_.pop();
            PlanEntry& entry = listings_[where.first].entries[where.second];
            // Guesses follow the typical folder as listing goes on: one that shrank waits its turn.
            const std::uint64_t guess = queued == kUnbounded ? kUnbounded : Guess(entry);
            if (guess < queued) {
                unlisted_.push({guess, where});
                continue;
            }
            if (guess != kUnbounded && guess * pieces <= GuessedTotal()) break;
            Count(entry, -1);
            if (!List(&listings_[where.first].entries[where.second])) Count(listings_[where.first].entries[where.second], +1);
        }
        pieceFiles_ = std::max<std::uint64_t>(1, GuessedTotal() / pieces);
    }

    // The listed tree in the walk's order: folders not listed become Folder units, the
    // files of each listed folder Files units of pieceFiles_ at most.
    void Emit(std::size_t index, const PathString& folderPath, std::uint32_t root, std::vector<PlanUnit>* units) {
        PlanUnit files;
        files.kind = PlanUnitKind::Files;
        files.root = root;
        auto flush = [&] {
            if (files.paths.empty()) return;
            files.weight = files.paths.size();
            units->push_back(files);
            files.paths.clear();
            files.items.clear();
        };
        for (std::size_t i = 0; i < listings_[index].entries.size(); ++i) {
            const PlanEntry& entry = listings_[index].entries[i];
            if (entry.info.kind == File) {
                files.paths.push_back(entry.info.path);
                files.items.push_back(nextItem_++);
                if (files.paths.size() >= pieceFiles_) flush();
            } else if (entry.listing != SIZE_MAX) {
                Emit(entry.listing, entry.info.path, root, units);
            } else {
                PlanUnit folder;
                folder.kind = PlanUnitKind::Folder;
                folder.root = root;
                folder.paths.push_back(entry.info.path);
                folder.items.push_back(nextItem_++);
                folder.weight = std::max<std::uint64_t>(1, Guess(entry));
                units->push_back(std::move(folder));
            }
        }
        flush();
        // Names added to the folder after planning go to one part, which lists it again.
        PlanUnit added;
        added.kind = PlanUnitKind::NewNames;
        added.root = root;
        added.paths.push_back(folderPath);
        added.items.push_back(nextItem_++);
        units->push_back(std::move(added));
    }

    // Biggest first, each to the part with the fewest files so far.
    static void AssignParts(FarmPlan* plan) {
        std::vector<std::size_t> order(plan->units.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [plan](std::size_t a, std::size_t b) {
            return plan->units[a].weight > plan->units[b].weight;
        });
        using Load = std::pair<std::uint64_t, std::uint32_t>;
        std::priority_queue<Load, std::vector<Load>, std::greater<Load>> loads;
        for (std::uint32_t part = 0; part < plan->parts; ++part) loads.push({0, part});
        for (std::size_t index : order) {
            Load lightest = loads.top();
            loads.pop();
            plan->units[index].part = lightest.second;
            lightest.first += plan->units[index].weight;
            loads.push(lightest);
        }
    }

    const PlanOptions& options_;
    const std::vector<std::uint64_t> excludedDevices_;
    std::vector<PlanEntry> roots_;
    std::vector<Listing> listings_;
    // Unlisted folders by guess; a link to a folder has guess 0 here.
    std::priority_queue<std::pair<std::uint64_t, std::pair<std::size_t, std::size_t>>> unlisted_;
    std::uint64_t filesSeen_ = 0;
    std::uint64_t typicalFolders_ = 0, typicalFiles_ = 0;  // listed folders of no known size
    std::int64_t hintedFiles_ = 0;   // unlisted folders' own files, where their size tells
    std::int64_t typicalUnits_ = 0;  // unlisted folders (and subfolders) guessed as typical
    std::uint64_t foldersListed_ = 0;
    std::uint64_t foldersSeen_ = 0;
    std::uint64_t pieceFiles_ = 1;
    std::uint64_t nextItem_ = 0;
};

PathString ParentOf(const PathString& path) {
    const std::size_t separator = path.rfind(kPathSeparator);
    if (separator == PathString::npos) return PathString();
    return separator == 0 ? path.substr(0, 1) : path.substr(0, separator);
}

// As the listing joins a folder's path and an entry's name.
PathString JoinPath(const PathString& folder, const PathString& name) {
    PathString full = folder;
    if (full.empty() || full.back() != kPathSeparator) full.push_back(kPathSeparator);
    return full + name;
}

PathString TrimmedRoot(const PlanRoot& root) {
    FileInfo trimmed;
    MakeFileInfo(root.path, kDirectoryAttribute, &trimmed);
    return trimmed.path;
}

}  // namespace

FarmPlan MakeFarmPlan(const std::vector<PathString>& paths, const PlanOptions& options) {
    Planner planner(options);
    return planner.Plan(paths);
}

std::vector<PathString> PlanBaseFolders(const FarmPlan& plan, const PlanUnit& unit) {
    std::vector<PathString> folders;
    if (unit.kind != PlanUnitKind::Folder || unit.root >= plan.roots.size() || unit.paths.empty()) return folders;
    const PathString top = TrimmedRoot(plan.roots[unit.root]);
    for (PathString folder = ParentOf(unit.paths.front()); !folder.empty(); folder = ParentOf(folder)) {
        folders.push_back(folder);
        if (folder == top || folder.size() <= top.size()) break;
    }
    std::reverse(folders.begin(), folders.end());
    return folders;
}

CPlanIndex::CPlanIndex(const FarmPlan& plan) : plan_(plan) {
    for (std::uint32_t unit = 0; unit < plan.units.size(); ++unit) {
        const PlanUnit& piece = plan.units[unit];
        if (piece.kind == PlanUnitKind::NewNames) continue;  // a folder's new names are no file in the plan
        for (std::size_t i = 0; i < piece.paths.size() && i < piece.items.size(); ++i)
            places_[piece.paths[i]] = {piece.items[i], unit};
    }
}

PlanPlace CPlanIndex::Find(const PathString& path, std::uint32_t root) const {
    PlanPlace place;
    if (root >= plan_.roots.size()) return place;
    const PathString top = TrimmedRoot(plan_.roots[root]);
    PathString below;  // the names between a Folder unit and path
    for (PathString at = path; at.size() > top.size(); at = ParentOf(at)) {
        const auto found = places_.find(at);
        if (found != places_.end() && plan_.units[found->second.second].root == root) {
            const PlanUnit& unit = plan_.units[found->second.second];
            if (at != path && unit.kind != PlanUnitKind::Folder) return place;
            // The walk of the folder leaves excluded names out: such a file is not inside.
            for (PathString rest = path; rest.size() > at.size(); rest = ParentOf(rest)) {
                const std::size_t separator = rest.rfind(kPathSeparator);
                if (NameMatchesAny(plan_.excludes, rest.substr(separator + 1))) return place;
            }
            place.inside = true;
            place.item = found->second.first;
            place.unit = found->second.second;
            place.path = path;
            return place;
        }
        if (ParentOf(at) == at) break;
    }
    return place;
}

PlanPlace CPlanIndex::FindCanonical(const PathString& canonical, std::uint32_t root) const {
    if (root >= plan_.roots.size()) return PlanPlace();
    const PlanRoot& top = plan_.roots[root];
    if (top.canonical.empty() || canonical.size() <= top.canonical.size()) return PlanPlace();
    if (canonical.compare(0, top.canonical.size(), top.canonical) != 0) return PlanPlace();
    std::size_t from = top.canonical.size();
    if (top.canonical.back() != kPathSeparator) {
        if (canonical[from] != kPathSeparator) return PlanPlace();
        ++from;
    }
    return Find(JoinPath(TrimmedRoot(top), canonical.substr(from)), root);
}

}  // namespace farm
