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
    bool identified = false;  // identity holds the listed folder's
    DirIdentity identity;
};

class CPlanner {
public:
    explicit CPlanner(const PlanOptions& options) : options(options), excludedDevices(LoadExcludedDevices()) {}

    FarmPlan Plan(const std::vector<PathString>& paths) {
        FarmPlan plan;
        plan.parts = std::max<std::uint32_t>(1, options.parts);
        plan.excludes = options.excludes;
        plan.followFolderLinks = options.followFolderLinks;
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
                ++foldersSeen;
                List(&entry);
            }
            roots.push_back(std::move(entry));
        }
        ListBiggestFirst(plan.parts);
        for (std::uint32_t root = 0; root < roots.size(); ++root) {
            if (roots[root].listing == SIZE_MAX) {
                PlanUnit unit;
                unit.kind = PlanUnitKind::Target;
                unit.root = root;
                unit.paths.push_back(roots[root].info.path);
                unit.items.push_back(nextItem++);
                unit.weight = 1;
                plan.units.push_back(std::move(unit));
            } else {
                Emit(roots[root].listing, roots[root].info.path, root, &plan.units);
            }
        }
        AssignParts(&plan);
        plan.foldersListed = foldersListed;
        plan.foldersSeen = foldersSeen;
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
            ListDirectoryIdentified(folder->info, excludedDevices, &found, &failure, &identity);
        ++foldersListed;
        if (!failure.empty()) return false;
        if (identified &&
            std::find(excludedDevices.begin(), excludedDevices.end(), identity.device) != excludedDevices.end())
            return false;
        std::uint64_t filesFound = 0;
        for (FileInfo& info : found) {
            if (NameMatchesAny(options.excludes, info.name)) continue;
            if (info.kind == Directory && info.isLink && !options.followFolderLinks) continue;
            PlanEntry entry;
            entry.info = std::move(info);
            if (entry.info.kind == File) {
                ++filesSeen;
                ++filesFound;
            } else {
                ++foldersSeen;
            }
            listing.entries.push_back(std::move(entry));
        }
        ReadHints(&listing);
        listing.identified = identified;
        listing.identity = identity;
        folder->listing = listings.size();
        listings.push_back(std::move(listing));
        // Folders the size of which was known beforehand would skew the typical folder.
        if (folder->hints.entries == 0) {
            ++typicalFolders;
            typicalFiles += filesFound;
        }
        const std::size_t index = folder->listing;
        for (std::size_t i = 0; i < listings[index].entries.size(); ++i) {
            PlanEntry& entry = listings[index].entries[i];
            if (entry.info.kind == File) continue;
            Count(entry, +1);
            unlisted.push({Priority(entry), {index, i}});
        }
        return true;
    }

    // Sums over unlisted folders, so that the whole tree's guess follows the typical folder.
    void Count(const PlanEntry& entry, int sign) {
        const std::uint64_t own = OwnFiles(entry);
        hintedFiles += sign * static_cast<std::int64_t>(own);
        typicalUnits += sign * static_cast<std::int64_t>((own == 0 ? 1 : 0) + entry.hints.subfolders);
    }

    std::uint64_t PerFolder() const { return std::max<std::uint64_t>(1, typicalFiles / std::max<std::uint64_t>(1, typicalFolders)); }

    static std::uint64_t OwnFiles(const PlanEntry& entry) {
        return entry.hints.entries > entry.hints.subfolders ? entry.hints.entries - entry.hints.subfolders : 0;
    }

    std::uint64_t GuessedTotal() const {
        return filesSeen + static_cast<std::uint64_t>(std::max<std::int64_t>(0, hintedFiles)) +
               static_cast<std::uint64_t>(std::max<std::int64_t>(0, typicalUnits)) * PerFolder();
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
        const std::uint64_t pieces = std::uint64_t(parts) * std::max<std::uint32_t>(1, options.piecesPerPart);
        while (!unlisted.empty()) {
            const auto [queued, where] = unlisted.top();
            if (queued == 0) break;  // only links and the like are left
            unlisted.pop();
            PlanEntry& entry = listings[where.first].entries[where.second];
            // Guesses follow the typical folder as listing goes on: one that shrank waits its turn.
            const std::uint64_t guess = queued == kUnbounded ? kUnbounded : Guess(entry);
            if (guess < queued) {
                unlisted.push({guess, where});
                continue;
            }
            if (guess != kUnbounded && guess * pieces <= GuessedTotal()) break;
            Count(entry, -1);
            if (!List(&listings[where.first].entries[where.second])) Count(listings[where.first].entries[where.second], +1);
        }
        pieceFiles = std::max<std::uint64_t>(1, GuessedTotal() / pieces);
    }

    // The listed tree in the walk's order: folders not listed become Folder units, the
    // files of each listed folder Files units of pieceFiles at most.
    void Emit(std::size_t index, const PathString& folderPath, std::uint32_t root, std::vector<PlanUnit>* units) {
        PlanUnit files;
        files.kind = PlanUnitKind::Files;
        files.root = root;
        files.folderKnown = listings[index].identified;
        files.folder = listings[index].identity;
        auto flush = [&] {
            if (files.paths.empty()) return;
            files.weight = files.paths.size();
            units->push_back(files);
            files.paths.clear();
            files.items.clear();
        };
        for (std::size_t i = 0; i < listings[index].entries.size(); ++i) {
            const PlanEntry& entry = listings[index].entries[i];
            if (entry.info.kind == File) {
                files.paths.push_back(entry.info.path);
                files.items.push_back(nextItem++);
                if (files.paths.size() >= pieceFiles) flush();
            } else if (entry.listing != SIZE_MAX) {
                Emit(entry.listing, entry.info.path, root, units);
            } else {
                PlanUnit folder;
                folder.kind = PlanUnitKind::Folder;
                folder.root = root;
                folder.paths.push_back(entry.info.path);
                folder.items.push_back(nextItem++);
                folder.weight = std::max<std::uint64_t>(1, Guess(entry));
                folder.folderKnown = GetContentIdentity(entry.info, &folder.folder);
                units->push_back(std::move(folder));
            }
        }
        flush();
        // Names added to the folder after planning go to one part, which lists it again.
        PlanUnit added;
        added.kind = PlanUnitKind::NewNames;
        added.root = root;
        added.folderKnown = listings[index].identified;
        added.folder = listings[index].identity;
        added.paths.push_back(folderPath);
        added.items.push_back(nextItem++);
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

    const PlanOptions& options;
    const std::vector<std::uint64_t> excludedDevices;
    std::vector<PlanEntry> roots;
    std::vector<Listing> listings;
    // Unlisted folders by guess; a link to a folder has guess 0 here.
    std::priority_queue<std::pair<std::uint64_t, std::pair<std::size_t, std::size_t>>> unlisted;
    std::uint64_t filesSeen = 0;
    std::uint64_t typicalFolders = 0, typicalFiles = 0;  // listed folders of no known size
    std::int64_t hintedFiles = 0;   // unlisted folders' own files, where their size tells
    std::int64_t typicalUnits = 0;  // unlisted folders (and subfolders) guessed as typical
    std::uint64_t foldersListed = 0;
    std::uint64_t foldersSeen = 0;
    std::uint64_t pieceFiles = 1;
    std::uint64_t nextItem = 0;
};

PathString ParentOf(const PathString& path) {
    const std::size_t separator = path.rfind(kPathSeparator);
    if (separator == PathString::npos) return PathString();
    return separator == 0 ? path.substr(0, 1) : path.substr(0, separator);
}


PathString TrimmedRoot(const PlanRoot& root) {
    FileInfo trimmed;
    MakeFileInfo(root.path, kDirectoryAttribute, &trimmed);
    return trimmed.path;
}

}  // namespace

FarmPlan MakeFarmPlan(const std::vector<PathString>& paths, const PlanOptions& options) {
    CPlanner planner(options);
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

CPlanIndex::CPlanIndex(const FarmPlan& plan) : plan(plan) {
    for (std::uint32_t unit = 0; unit < plan.units.size(); ++unit) {
        const PlanUnit& piece = plan.units[unit];
        if (piece.kind == PlanUnitKind::NewNames) continue;  // a folder's new names are no file in the plan
        for (std::size_t i = 0; i < piece.paths.size() && i < piece.items.size(); ++i)
            places[piece.paths[i]] = {piece.items[i], unit};
    }
}

PlanPlace CPlanIndex::Find(const PathString& path, std::uint32_t root) const {
    PlanPlace place;
    if (root >= plan.roots.size()) return place;
    const PathString top = TrimmedRoot(plan.roots[root]);
    PathString below;  // the names between a Folder unit and path
    for (PathString at = path; at.size() > top.size(); at = ParentOf(at)) {
        const auto found = places.find(at);
        if (found != places.end() && plan.units[found->second.second].root == root) {
            const PlanUnit& unit = plan.units[found->second.second];
            if (at != path && unit.kind != PlanUnitKind::Folder) return place;
            // The walk of the folder leaves excluded names out: such a file is not inside.
            for (PathString rest = path; rest.size() > at.size(); rest = ParentOf(rest)) {
                const std::size_t separator = rest.rfind(kPathSeparator);
                if (NameMatchesAny(plan.excludes, rest.substr(separator + 1))) return place;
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
    if (root >= plan.roots.size()) return PlanPlace();
    const PlanRoot& top = plan.roots[root];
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
