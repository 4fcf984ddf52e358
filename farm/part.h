// A sweep on a render farm: the plan file, and one part of a plan run as a farm task.
// A part's JSON Lines open with a line naming the part and end, after the summary,
// with one giving its exit status, so that the merge can tell a part that finished
// from one that died. Between them, "link" lines tell the merge under which name a
// run over all PATHs would have reported a file that the part reached through a link.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "farm/plan.h"
#include "scan/report.h"
#include "scan/scan_types.h"
#include "scan/walk.h"

namespace farm {

// A seal over text: how many lines it holds and two independent 64-bit FNV-1a hashes
// of its bytes. It tells a cut, an edit, a line added or taken away, not an attack.
class COutputDigest {
public:
    void Add(const std::string& text);
    std::uint64_t Lines() const { return lines; }
    std::string Hex() const;  // 32 hexadecimal digits

private:
    std::uint64_t first = 0xcbf29ce484222325ull, second = 0x84222325cbf29ce4ull;
    std::uint64_t lines = 0;
};

// A fresh plan id: 32 hexadecimal digits from the system's random source.
std::string NewPlanId();

// The plan file: a first text line, then NUL-terminated fields, so a name may hold any
// byte but NUL.
std::string EncodePlan(const farm::FarmPlan& plan);
bool DecodePlan(const std::string& bytes, farm::FarmPlan* plan);
// Why the plan in bytes (read from planFile) is of a format version this program does
// not read, as a message; empty when it is of this version or no plan at all.
std::string PlanVersionProblem(const std::string& bytes, const std::string& planFile);

// Where the parts of the plan in planFile agree on files that links outside the plan
// lead to: a folder beside it, on the same share.
std::string ClaimsFolder(const std::string& planFile);

// --plan FILE --parts N PATH...: writes the plan (and empties its claims folder),
// then prints what planning did. Returns the exit status.
int WritePlanCommand(const std::string& planFile, std::uint32_t parts, const std::vector<std::string>& paths,
                     const std::vector<std::string>& excludes, bool followFolderLinks, bool json,
                     maya::IReportOutput& output);

// One walk of a run: a PATH as given (path, entries empty: every volume when path is
// empty too) or entries met inside one, entry i found in baseFolders[i].
struct ScanTarget {
    std::string path;
    std::vector<maya::FileInfo> entries;
    std::vector<std::vector<maya::PathString>> baseFolders;
};

class CFarmPart {
public:
    // Reads planFile; false with *error set when it cannot be read or has no part index.
    bool Load(const std::string& planFile, std::uint32_t partIndex, std::string* error);

    std::uint32_t Index() const { return index; }
    const std::vector<std::string>& Excludes() const { return excludes; }
    const std::vector<ScanTarget>& Targets() const { return targets; }

    // Whether the part examines a Maya file reached through a link, so that one part
    // alone examines it; with json, also tells the merge in the part's output under
    // which name it was reached. Called on the worker thread.
    bool TakeLinkedFile(const maya::FileInfo& linked, maya::IReportOutput* json);

    // The plan's pieces of this part that are not where the plan saw them, and are
    // left out: each a folder and why, to be reported as errors.
    const std::vector<std::pair<std::string, std::string>>& Changed() const { return changed; }
    bool FollowFolderLinks() const { return plan.followFolderLinks; }

    // The first line of the part's output names the plan; the last one seals what was
    // written between them (see COutputDigest), which Output() must have been told.
    std::string StartJsonLine() const;
    std::string EndJsonLine(int status) const;
    void Output(const std::string& text) { written.Add(text); }

private:
    bool Claim(std::uint32_t root, const maya::PathString& canonical);

    farm::FarmPlan plan;
    std::unique_ptr<farm::CPlanIndex> places;
    std::uint32_t index = 0;
    std::string claims;
    std::unordered_set<std::string> claimed;  // claims this run has asked for
    std::vector<std::string> excludes;
    std::vector<ScanTarget> targets;
    std::vector<std::pair<std::string, std::string>> changed;
    COutputDigest written;  // what went out after the first line
};

}  // namespace farm
