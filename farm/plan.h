// Cutting one sweep over PATHs into parts that separate processes (farm jobs) run.
// Planning lists folders from the top, biggest guess first, only until every piece is
// small against a part; a listed folder's own files are cut into pieces by name. Every
// file a walk over the PATHs would examine lies in exactly one piece, and the pieces
// keep the walk's order, so that parts can agree on which of them examines a file
// that several names lead to.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <string>
#include <vector>

#include "engine/native_path.h"
#include "scan/walk_platform.h"

namespace farm {

using maya::PathString;

enum class PlanUnitKind : char {
    Target = 'T',  // a PATH as given: a file, or a folder that could not be listed
    Folder = 'D',  // a folder met inside a PATH, walked whole
    Files = 'F',   // files of one listed folder
    NewNames = 'N',  // a listed folder: its part examines what was added to it since the plan
};

struct PlanUnit {
    PlanUnitKind kind = PlanUnitKind::Folder;
    std::uint32_t part = 0;
    std::uint32_t root = 0;           // the PATH it lies in
    std::vector<PathString> paths;    // one for Target, Folder and NewNames; the files, all in one folder, for Files
    std::vector<std::uint64_t> items;  // each path's place in the walk's order over all PATHs
    std::uint64_t weight = 0;         // files, guessed for a Folder (planning only)
    // The folder a part must find where the plan saw it: a Folder's own, the folder of a
    // Files unit's files. Unknown for a Target, or where the platform gives none.
    bool folderKnown = false;
    maya::DirIdentity folder;
};

struct PlanRoot {
    PathString path;       // as given
    PathString canonical;  // links resolved; empty when it cannot be resolved
};

struct FarmPlan {
    std::string id;  // made at random for each plan: its parts' outputs name it
    std::uint32_t parts = 0;
    bool followFolderLinks = false;  // the parts enter folder links (--follow), as planning did
    std::vector<PathString> excludes;
    std::vector<PlanRoot> roots;
    std::vector<PlanUnit> units;  // each holds its paths in the walk's order
    std::uint64_t foldersListed = 0;  // what planning cost (planning only)
    std::uint64_t foldersSeen = 0;    // folders listed or met in a listing (planning only)
};

struct PlanOptions {
    std::uint32_t parts = 1;
    std::vector<PathString> excludes;  // as --exclude: entries left out by name
    bool followFolderLinks = false;    // as --follow: folder links inside the PATHs are entered
    // Pieces per part planning aims for at least: smaller pieces balance better, but
    // each costs a folder listed.
    std::uint32_t piecesPerPart = 8;
};

FarmPlan MakeFarmPlan(const std::vector<PathString>& paths, const PlanOptions& options);

// The folders a Folder unit lies in, from its PATH down, which its walk must know to
// end link cycles; empty for other units.
std::vector<PathString> PlanBaseFolders(const FarmPlan& plan, const PlanUnit& unit);

// Where a file lies in a plan.
struct PlanPlace {
    bool inside = false;      // a walk over the plan's PATHs examines it under this name
    std::uint64_t item = 0;   // its place in the walk's order (of its Folder unit, inside one)
    std::uint32_t unit = 0;
    PathString path;          // the name the walk gives it
};

// Finds files in a plan by their canonical path (a link's target).
class CPlanIndex {
public:
    explicit CPlanIndex(const FarmPlan& plan);
    // Only inside root: separate PATHs are separate walks.
    PlanPlace FindCanonical(const PathString& canonical, std::uint32_t root) const;
    // The place of a path exactly as the walk names it, or of the Folder unit holding it.
    PlanPlace Find(const PathString& path, std::uint32_t root) const;

private:
    const FarmPlan& plan;
    std::unordered_map<PathString, std::pair<std::uint64_t, std::uint32_t>> places;  // path -> item, unit
};

}  // namespace farm
