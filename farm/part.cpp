#include "farm/part.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/repair.h"
#include "scan/listed_folder.h"
#include "scan/name_pattern.h"
#include "scan/report.h"
#include "scan/walk_platform.h"

namespace farm {
namespace {

using Json = nlohmann::ordered_json;

// The plan's format version, in its first line. 2: the plan's "id", the folder of each
// piece (the "folder" field after its unit), and "follow" when folder links are entered.
constexpr int kPlanVersion = 2;
constexpr char kPlanTag[] = "tavikmaya-plan ";
const std::string kPlanHeader = kPlanTag + std::to_string(kPlanVersion) + "\n";

void AddField(std::string* out, const std::string& field) {
    out->append(field);
    out->push_back('\0');
}

// Reads NUL-terminated fields one after the other.
class CFieldReader {
public:
    explicit CFieldReader(const std::string& bytes, std::size_t from) : bytes(bytes), at(from) {}
    bool Next(std::string* field) {
        const std::size_t end = bytes.find('\0', at);
        if (end == std::string::npos) return false;
        field->assign(bytes, at, end - at);
        at = end + 1;
        return true;
    }
    bool NextNumber(std::uint64_t* number) {
        std::string field;
        if (!Next(&field) || field.empty() || field.size() > 19) return false;
        *number = 0;
        for (char c : field) {
            if (c < '0' || c > '9') return false;
            *number = *number * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    }

private:
    const std::string& bytes;
    std::size_t at;
};

// A claim's name: unique for any practical share.
std::string ClaimName(std::uint32_t root, const std::string& path) {
    COutputDigest digest;
    digest.Add(std::to_string(root) + '\0' + path);
    return digest.Hex();
}

// The entries of folder (listed as the walk lists) whose names the plan does not know,
// leaving out excluded names and what this sweep's own repairs make meanwhile (backups
// of planned files, clean copies being written).
std::vector<maya::FileInfo> AddedSincePlan(const maya::PathString& folder,
                                           const std::unordered_set<maya::PathString>& planned,
                                           const std::vector<std::uint64_t>& excludedDevices,
                                           const std::vector<maya::PathString>& excludes) {
    maya::FileInfo listed;
    maya::MakeFileInfo(folder, maya::kDirectoryAttribute, &listed);
    std::vector<maya::FileInfo> found, added;
    std::string failure;
    maya::DirIdentity identity;
    maya::ListDirectoryIdentified(listed, excludedDevices, &found, &failure, &identity);
    const maya::PathString backup = maya::AppendSuffix(maya::PathString(), ".backup");
    for (maya::FileInfo& entry : found) {
        if (planned.count(entry.path) || maya::NameMatchesAny(excludes, entry.name) ||
            maya::IsRepairTemporaryName(entry.name))
            continue;
        if (entry.path.size() > backup.size() &&
            entry.path.compare(entry.path.size() - backup.size(), backup.size(), backup) == 0 &&
            planned.count(entry.path.substr(0, entry.path.size() - backup.size())))
            continue;
        added.push_back(std::move(entry));
    }
    return added;
}

bool ReadWholeFile(const std::string& file, std::string* bytes) {
    std::ifstream in(std::filesystem::path(maya::NativeFromUtf8(file)), std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    *bytes = content.str();
    return !in.bad();
}

}  // namespace

std::string PlanVersionProblem(const std::string& bytes, const std::string& planFile) {
    const std::size_t tag = sizeof kPlanTag - 1;
    const std::size_t lineEnd = bytes.find('\n');
    if (bytes.compare(0, tag, kPlanTag) != 0 || lineEnd == std::string::npos || lineEnd == tag || lineEnd > tag + 9)
        return "";  // no plan at all: not a whole plan
    const std::string version = bytes.substr(tag, lineEnd - tag);
    if (version.find_first_not_of("0123456789") != std::string::npos) return "";
    const long number = std::stol(version);
    if (number < kPlanVersion) return planFile + " was made by an older tavikmaya; make the plan again";
    if (number > kPlanVersion)
        return planFile + " is a plan version " + version + ", which this tavikmaya does not know; make the plan " +
               "with this tavikmaya, or run the parts with the tavikmaya that made it";
    return "";
}

void COutputDigest::Add(const std::string& text) {
    for (unsigned char c : text) {
        first = (first ^ c) * 0x100000001b3ull;
        second = (second ^ (c + 0x5bu)) * 0x100000001b3ull;
        lines += c == '\n';
    }
}

std::string COutputDigest::Hex() const {
    char hex[40];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(second));
    return hex;
}

std::string NewPlanId() {
    std::random_device random;
    char hex[40];
    std::snprintf(hex, sizeof hex, "%08x%08x%08x%08x", random(), random(), random(), random());
    return hex;
}

std::string EncodePlan(const farm::FarmPlan& plan) {
    std::string out = kPlanHeader;
    AddField(&out, "parts");
    AddField(&out, std::to_string(plan.parts));
    if (plan.followFolderLinks) AddField(&out, "follow");
    AddField(&out, "id");
    AddField(&out, plan.id);
    for (const maya::PathString& pattern : plan.excludes) {
        AddField(&out, "exclude");
        AddField(&out, maya::Utf8FromNative(pattern));
    }
    for (const farm::PlanRoot& root : plan.roots) {
        AddField(&out, "root");
        AddField(&out, maya::Utf8FromNative(root.path));
        AddField(&out, maya::Utf8FromNative(root.canonical));
    }
    for (const farm::PlanUnit& unit : plan.units) {
        AddField(&out, "unit");
        AddField(&out, std::string(1, static_cast<char>(unit.kind)));
        AddField(&out, std::to_string(unit.part));
        AddField(&out, std::to_string(unit.root));
        AddField(&out, std::to_string(unit.paths.size()));
        for (std::size_t i = 0; i < unit.paths.size(); ++i) {
            AddField(&out, std::to_string(unit.items[i]));
            AddField(&out, maya::Utf8FromNative(unit.paths[i]));
        }
        if (unit.folderKnown) {
            AddField(&out, "folder");
            AddField(&out, std::to_string(unit.folder.device));
            AddField(&out, std::to_string(unit.folder.inode));
        }
    }
    AddField(&out, "end");
    return out;
}

bool DecodePlan(const std::string& bytes, farm::FarmPlan* plan) {
    const std::size_t headerSize = kPlanHeader.size();
    if (bytes.compare(0, headerSize, kPlanHeader) != 0) return false;
    *plan = farm::FarmPlan();
    CFieldReader fields(bytes, headerSize);
    std::string field;
    std::uint64_t number = 0;
    if (!fields.Next(&field) || field != "parts" || !fields.NextNumber(&number) || number == 0 || number > 1000000)
        return false;
    plan->parts = static_cast<std::uint32_t>(number);
    while (fields.Next(&field)) {
        if (field == "end") return !plan->id.empty();
        if (field == "id") {
            if (!fields.Next(&plan->id)) return false;
        } else if (field == "follow") {
            plan->followFolderLinks = true;
        } else if (field == "folder") {
            std::uint64_t device = 0, inode = 0;
            if (plan->units.empty() || !fields.NextNumber(&device) || !fields.NextNumber(&inode)) return false;
            plan->units.back().folderKnown = true;
            plan->units.back().folder = maya::DirIdentity{device, inode};
        } else if (field == "exclude") {
            if (!fields.Next(&field)) return false;
            plan->excludes.push_back(maya::NativeFromUtf8(field));
        } else if (field == "root") {
            farm::PlanRoot root;
            std::string canonical;
            if (!fields.Next(&field) || !fields.Next(&canonical)) return false;
            root.path = maya::NativeFromUtf8(field);
            root.canonical = maya::NativeFromUtf8(canonical);
            plan->roots.push_back(std::move(root));
        } else if (field == "unit") {
            farm::PlanUnit unit;
            std::uint64_t part = 0, root = 0, count = 0;
            if (!fields.Next(&field) || field.size() != 1 || !fields.NextNumber(&part) || !fields.NextNumber(&root) ||
                !fields.NextNumber(&count))
                return false;
            if (field[0] != 'T' && field[0] != 'D' && field[0] != 'F' && field[0] != 'N') return false;
            if (part >= plan->parts || root >= plan->roots.size() || count == 0) return false;
            unit.kind = static_cast<farm::PlanUnitKind>(field[0]);
            unit.part = static_cast<std::uint32_t>(part);
            unit.root = static_cast<std::uint32_t>(root);
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!fields.NextNumber(&number) || !fields.Next(&field)) return false;
                unit.items.push_back(number);
                unit.paths.push_back(maya::NativeFromUtf8(field));
            }
            plan->units.push_back(std::move(unit));
        } else {
            return false;
        }
    }
    return false;  // cut short: no "end"
}

std::string ClaimsFolder(const std::string& planFile) { return planFile + ".claims"; }

int WritePlanCommand(const std::string& planFile, std::uint32_t parts, const std::vector<std::string>& paths,
                     const std::vector<std::string>& excludes, bool followFolderLinks, bool json,
                     maya::IReportOutput& output) {
    namespace fs = std::filesystem;
    if (paths.empty()) {
        output.Message("tavikmaya: a plan needs at least one PATH\n");
        return 2;
    }
    farm::PlanOptions options;
    options.parts = parts;
    options.followFolderLinks = followFolderLinks;
    for (const std::string& pattern : excludes) options.excludes.push_back(maya::NativeFromUtf8(pattern));
    std::vector<maya::PathString> roots;
    for (const std::string& path : paths) roots.push_back(maya::NativeFromUtf8(path));
    farm::FarmPlan plan = farm::MakeFarmPlan(roots, options);
    plan.id = NewPlanId();

    // Written beside, then renamed over: a part never reads half a plan.
    const fs::path file(maya::NativeFromUtf8(planFile));
    fs::path partial = file;
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        const std::string bytes = EncodePlan(plan);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            output.Message("tavikmaya: cannot write the plan " + planFile + "\n");
            std::error_code ignored;
            fs::remove(partial, ignored);
            return 2;
        }
    }
    std::error_code error;
    const fs::path claims(maya::NativeFromUtf8(ClaimsFolder(planFile)));
    fs::remove_all(claims, error);
    if (!error) fs::create_directories(claims, error);
    if (!error) fs::rename(partial, file, error);
    if (error) {
        output.Message("tavikmaya: cannot write the plan " + planFile + ": " + error.message() + "\n");
        return 2;
    }
    // A listed folder's watch for new names is no piece of the tree.
    const auto pieces = std::count_if(plan.units.begin(), plan.units.end(), [](const farm::PlanUnit& unit) {
        return unit.kind != farm::PlanUnitKind::NewNames;
    });
    std::vector<std::uint64_t> files(plan.parts, 0);
    for (const farm::PlanUnit& unit : plan.units) files[unit.part] += unit.weight;
    if (json) {
        Json line;
        line["plan"] = {{"parts", plan.parts},
                        {"pieces", pieces},
                        {"folders_listed", plan.foldersListed},
                        {"folders_seen", plan.foldersSeen},
                        {"guessed_files", files}};
        output.Line(maya::JsonLine(line));
    } else {
        output.Line("plan " + planFile + ": " + std::to_string(plan.parts) + " parts, " +
                              std::to_string(pieces) + " pieces, " + std::to_string(plan.foldersListed) +
                              " folders listed of " + std::to_string(plan.foldersSeen) + " seen\n");
    }
    return 0;
}

bool CFarmPart::Load(const std::string& planFile, std::uint32_t partIndex, std::string* error) {
    std::string bytes;
    if (!ReadWholeFile(planFile, &bytes)) {
        *error = "cannot read the plan " + planFile;
        return false;
    }
    *error = PlanVersionProblem(bytes, planFile);
    if (!error->empty()) return false;
    if (!DecodePlan(bytes, &plan)) {
        *error = planFile + " is not a whole plan";
        return false;
    }
    if (partIndex >= plan.parts) {
        *error = "the plan has parts 0 to " + std::to_string(plan.parts - 1);
        return false;
    }
    index = partIndex;
    claims = ClaimsFolder(planFile);
    places = std::make_unique<farm::CPlanIndex>(plan);
    for (const maya::PathString& pattern : plan.excludes) excludes.push_back(maya::Utf8FromNative(pattern));
    // One walk for all of a PATH's pieces in this part, so that one read-ahead serves
    // them all, in the order of a walk over the PATH: the walk then meets names that
    // lead to one file in the order one run does.
    struct Piece {
        std::uint64_t item;
        maya::FileInfo entry;
        std::vector<maya::PathString> bases;
    };
    std::vector<std::vector<Piece>> pieces(plan.roots.size());
    std::vector<std::size_t> walkOfRoot(plan.roots.size(), SIZE_MAX);
    std::unordered_set<maya::PathString> planned;  // every name the plan gives a part, or lists
    for (const farm::PlanUnit& unit : plan.units) planned.insert(unit.paths.begin(), unit.paths.end());
    const std::vector<std::uint64_t> excludedDevices = maya::LoadExcludedDevices();
    for (const farm::PlanUnit& unit : plan.units) {
        if (unit.part != index) continue;
        // The piece must be the folder that was planned, reached from its PATH through
        // no link: one swapped for a link, or another folder moved in, since the plan
        // is reported and not walked, lest a part run as root walk elsewhere.
        if (unit.folderKnown) {
            const maya::PathString& rootPath = plan.roots[unit.root].path;
            maya::PathString folder = unit.paths.front();
            if (unit.kind == farm::PlanUnitKind::Files) {
                const std::size_t slash = folder.rfind(maya::kPathSeparator);
                folder = slash == maya::PathString::npos ? maya::PathString() : folder.substr(0, slash);
                if (folder.size() < rootPath.size()) folder = rootPath;
            }
            maya::DirIdentity now;
            bool gone = false;
            const bool found =
                maya::GetFolderIdentityBelow(rootPath, folder, plan.followFolderLinks, &now, &gone);
            if (gone) continue;  // nothing left to examine, as in a walk
            if (!found || !(now == unit.folder)) {
                const std::pair<std::string, std::string> change{maya::Utf8FromNative(folder),
                                                                 "the folder was moved or replaced since the plan"};
                // Once per folder, however many of its units this part has.
                if (std::find(changed.begin(), changed.end(), change) == changed.end()) changed.push_back(change);
                continue;
            }
        }
        if (unit.kind == farm::PlanUnitKind::NewNames) {
            // What stands in the folder now under a name the plan does not know: added or
            // renamed since, and examined here alone, after the folder's own pieces.
            for (maya::FileInfo& added :
                 AddedSincePlan(unit.paths.front(), planned, excludedDevices, plan.excludes)) {
                const bool folder = added.kind != maya::File;
                if (folder && added.isLink && !plan.followFolderLinks) continue;  // as the walk leaves it
                farm::PlanUnit walked;
                walked.part = unit.part;
                walked.root = unit.root;
                walked.paths = {added.path};
                Piece piece{unit.items.front(), {}, folder ? farm::PlanBaseFolders(plan, walked)
                                                           : std::vector<maya::PathString>()};
                maya::MakeFileInfo(added.path, folder ? maya::kDirectoryAttribute : 0, &piece.entry);
                if (walkOfRoot[unit.root] == SIZE_MAX) {
                    walkOfRoot[unit.root] = targets.size();
                    targets.emplace_back();
                }
                pieces[unit.root].push_back(std::move(piece));
            }
            continue;
        }
        if (unit.kind == farm::PlanUnitKind::Target) {
            targets.push_back({maya::Utf8FromNative(unit.paths.front()), {}, {}});
            continue;
        }
        if (walkOfRoot[unit.root] == SIZE_MAX) {
            walkOfRoot[unit.root] = targets.size();
            targets.emplace_back();
        }
        const std::vector<maya::PathString> bases = farm::PlanBaseFolders(plan, unit);
        for (std::size_t i = 0; i < unit.paths.size(); ++i) {
            // A file gone since the plan (deleted, or renamed: its new name is new in the
            // folder) is met by no run now.
            std::error_code gone;
            if (unit.kind == farm::PlanUnitKind::Files &&
                std::filesystem::symlink_status(std::filesystem::path(unit.paths[i]), gone).type() ==
                    std::filesystem::file_type::not_found)
                continue;
            Piece piece{unit.items[i], {}, bases};
            maya::MakeFileInfo(unit.paths[i], unit.kind == farm::PlanUnitKind::Folder ? maya::kDirectoryAttribute : 0,
                               &piece.entry);
            pieces[unit.root].push_back(std::move(piece));
        }
    }
    for (std::size_t root = 0; root < pieces.size(); ++root) {
        if (walkOfRoot[root] == SIZE_MAX) continue;
        std::stable_sort(pieces[root].begin(), pieces[root].end(),
                         [](const Piece& a, const Piece& b) { return a.item < b.item; });
        ScanTarget& target = targets[walkOfRoot[root]];
        for (Piece& piece : pieces[root]) {
            target.entries.push_back(std::move(piece.entry));
            target.baseFolders.push_back(std::move(piece.bases));
        }
        // Each piece is reached from its PATH folder by folder, never through a link,
        // unless the plan enters folder links.
        if (!plan.followFolderLinks) maya::AnchorBelow(plan.roots[root].path, &target.entries);
    }
    return true;
}

bool CFarmPart::TakeLinkedFile(const maya::FileInfo& linked, maya::IReportOutput* json) {
    for (std::uint32_t root = 0; root < plan.roots.size(); ++root) {
        const farm::PlanPlace self = places->Find(linked.path, root);
        if (!self.inside) continue;
        const farm::PlanPlace target = places->FindCanonical(linked.linkTarget, root);
        // Within one piece the walk itself sees both names, in order.
        if (target.inside && target.item == self.item) return true;
        // The file's own name comes first in the walk: that piece examines it.
        if (target.inside && target.item < self.item) return false;
        if (json) {
            Json note;
            note["item"] = self.item;
            note["path"] = maya::NameJson(maya::Utf8FromNative(linked.path));
            note["target"] = maya::NameJson(maya::Utf8FromNative(linked.linkTarget));
            if (target.inside) note["file"] = maya::NameJson(maya::Utf8FromNative(target.path));
            Json line;
            line["link"] = std::move(note);
            json->Line(maya::JsonLine(line));
        }
        // The link comes first: the file's own piece examines it and the merge names it
        // by the link. A file outside the plan goes to whichever part claims it first.
        return !target.inside && Claim(root, linked.linkTarget);
    }
    return true;
}

bool CFarmPart::Claim(std::uint32_t root, const maya::PathString& canonical) {
    namespace fs = std::filesystem;
    const std::string name = ClaimName(root, maya::Utf8FromNative(canonical));
    // Once per run, whichever of the part's pieces reaches it.
    if (!claimed.insert(name).second) return false;
    const fs::path claim = fs::path(maya::NativeFromUtf8(claims)) / name;
    const fs::path mine = claim / ("part-" + std::to_string(index));
    std::error_code error;
    // Creating a folder either succeeds or finds it there, on every file system and
    // over NFS: one part alone wins it.
    if (fs::create_directory(claim, error)) {
        // Should the owner's mark fail, a rerun finds a claim of nobody's, below.
        fs::create_directory(mine, error);
        return true;
    }
    // A claim that cannot be made at all leaves the file to this part: examined twice at
    // worst (a second repair fails on the backup), never left unread.
    if (error) return true;
    // Run again, the same part takes back what it claimed before.
    if (fs::exists(mine, error)) return true;
    // A claim whose owner was never marked belongs to nobody: whoever finds it takes it
    // (again examined twice at worst, never left unread).
    if (!fs::is_empty(claim, error) || error) return false;
    fs::create_directory(mine, error);
    return true;
}

std::string CFarmPart::StartJsonLine() const {
    Json line;
    line["part"] = {{"index", index}, {"parts", plan.parts}, {"plan", plan.id}};
    return maya::JsonLine(line);
}

std::string CFarmPart::EndJsonLine(int status) const {
    Json line;
    line["part_end"] = {{"index", index}, {"status", status}, {"lines", written.Lines()}, {"digest", written.Hex()}};
    return maya::JsonLine(line);
}

}  // namespace farm
