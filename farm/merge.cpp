#include "farm/merge.h"

#include <filesystem>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "scan/report.h"
#include "farm/part.h"

namespace farm {
namespace {

using Json = nlohmann::ordered_json;

struct PartOutput {
    std::string file;
    std::vector<std::string> lines;  // the per-file objects, each as the part wrote it
    std::vector<Json> links;
    bool summarized = false;
    maya::ScanTotals totals;
    bool ended = false;
    int status = 0;
    std::string damage;  // why it is not whole as the part wrote it; empty when it is
};

// A JSON value as a key: names compare as the parts wrote them, whatever their encoding.
std::string Key(const Json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

bool ReadTotals(const Json& summary, maya::ScanTotals* totals) {
    if (!summary.is_object()) return false;
    try {
        totals->files = summary.at("files").get<std::uint64_t>();
        totals->mayaFiles = summary.at("maya_files").get<std::uint64_t>();
        totals->infected = summary.at("infected").get<std::uint64_t>();
        totals->repaired = summary.at("repaired").get<std::uint64_t>();
        totals->failed = summary.at("failed").get<std::uint64_t>();
        totals->errors = summary.at("errors").get<std::uint64_t>();
        totals->seconds = summary.at("seconds").get<double>();
        totals->unchanged = summary.value("unchanged", std::uint64_t{0});  // parts from before the record
    } catch (const Json::exception&) {
        return false;
    }
    return true;
}

// Whether a link line holds what the merge reads of it.
bool WellFormedLink(const Json& link) {
    return link.is_object() && link.contains("item") && link["item"].is_number_unsigned() && link.contains("path") &&
           link.contains("target");
}

// Reads one part's output; false, with *refusal saying why, when it is not the output of
// a part of the plan planId. part->damage says why an output of such a part is not whole
// as the part wrote it.
bool ReadPart(const std::string& file, const std::string& planId, std::uint32_t* index, PartOutput* part,
              std::string* refusal) {
    *refusal = "not the output of a part of this plan";
    std::ifstream in(std::filesystem::path(maya::NativeFromUtf8(file)), std::ios::binary);
    if (!in) return false;
    part->file = file;
    std::string line;
    bool first = true;
    COutputDigest digest;
    std::uint64_t lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        // A line cut short by a part that died is no line: the part did not end.
        if (in.eof()) break;
        const Json value = Json::parse(line, nullptr, false);
        if (first) {
            first = false;
            if (!value.is_object() || !value.contains("part") || !value["part"].is_object()) return false;
            const Json& header = value["part"];
            if (!header.contains("index") || !header["index"].is_number_unsigned() ||
                header["index"].get<std::uint64_t>() > UINT32_MAX)
                return false;
            if (!header.contains("plan") || header["plan"] != planId) {
                *refusal = "belongs to another plan";
                return false;
            }
            *index = header["index"].get<std::uint32_t>();
            continue;
        }
        if (part->ended) {
            part->ended = false;  // anything after the end line: not a whole output
            break;
        }
        if (value.is_object() && value.contains("part_end")) {
            const Json& end = value["part_end"];
            part->ended = end.contains("status") && end["status"].is_number_integer();
            if (part->ended) part->status = end["status"].get<int>();
            if (!end.contains("lines") || end["lines"] != digest.Lines() || !end.contains("digest") ||
                end["digest"] != digest.Hex())
                part->damage = "its lines do not match the seal of its last line";
            continue;
        }
        digest.Add(line + "\n");
        if (!value.is_object()) {
            if (part->damage.empty()) part->damage = "line " + std::to_string(lineNumber) + " is no report line";
        } else if (value.contains("link")) {
            if (WellFormedLink(value["link"]))
                part->links.push_back(value["link"]);
            else if (part->damage.empty())
                part->damage = "line " + std::to_string(lineNumber) + " is no link line";
        } else if (value.contains("summary")) {
            part->summarized = ReadTotals(value["summary"], &part->totals);
        } else {
            part->lines.push_back(line + "\n");
        }
    }
    return !first;
}

// Renames the objects of files that one run would have reached first through a link.
class CLinkNames {
public:
    void Add(const Json& link) {
        if (!link.contains("item") || !link.contains("path") || !link.contains("target")) return;
        // Inside the plan the file's own piece reported it under its own name; outside,
        // the part that claimed it under its link's name.
        const bool inside = link.contains("file");
        std::map<std::string, Json>& chosen = inside ? byFile : byTarget;
        const std::string key = Key(inside ? link["file"] : link["target"]);
        const auto found = chosen.find(key);
        if (found == chosen.end() || link["item"].get<std::uint64_t>() < found->second["item"].get<std::uint64_t>())
            chosen[key] = link;
    }

    std::string Rename(const std::string& line) const {
        if (byFile.empty() && byTarget.empty()) return line;
        const Json object = Json::parse(line, nullptr, false);
        if (!object.is_object() || !object.contains("path")) return line;
        if (object.contains("target")) {
            const auto found = byTarget.find(Key(object["target"]));
            if (found == byTarget.end() || Key(found->second["path"]) == Key(object["path"])) return line;
            Json renamed = object;
            renamed["path"] = found->second["path"];
            return maya::JsonLine(renamed);
        }
        const auto found = byFile.find(Key(object["path"]));
        if (found == byFile.end()) return line;
        // As a run reports a file it reached through a link: the link's name, then the file.
        Json renamed;
        renamed["path"] = found->second["path"];
        if (!object.contains("error")) renamed["target"] = found->second["target"];
        for (auto item = object.begin(); item != object.end(); ++item)
            if (item.key() != "path") renamed[item.key()] = item.value();
        return maya::JsonLine(renamed);
    }

private:
    std::map<std::string, Json> byFile, byTarget;
};

}  // namespace

int MergeCommand(const std::string& planFile, const std::vector<std::string>& partOutputs, bool quiet,
                 maya::IReportOutput& output) {
    std::string bytes;
    farm::FarmPlan plan;
    {
        std::ifstream in(std::filesystem::path(maya::NativeFromUtf8(planFile)), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!DecodePlan(bytes, &plan)) {
        output.Message("tavikmaya: " + planFile + " is not a whole plan\n");
        return 2;
    }
    std::vector<PartOutput> parts(plan.parts);
    std::vector<bool> seen(plan.parts, false);
    std::vector<std::string> problems(plan.parts);
    int status = 0;
    for (const std::string& file : partOutputs) {
        PartOutput part;
        std::uint32_t index = 0;
        std::string refusal;
        if (!ReadPart(file, plan.id, &index, &part, &refusal) || index >= plan.parts) {
            // Empty or foreign: a part that died before it wrote a line, or a stray file.
            output.Message("tavikmaya: " + file + ": " + refusal + "\n");
            status = 2;
            continue;
        }
        if (seen[index]) {
            problems[index] = "reported twice (" + parts[index].file + ", " + file + ")";
            continue;
        }
        seen[index] = true;
        parts[index] = std::move(part);
    }
    CLinkNames names;
    maya::ScanTotals totals;
    std::uint64_t failedParts = 0;
    for (std::uint32_t index = 0; index < plan.parts; ++index) {
        const PartOutput& part = parts[index];
        if (!problems[index].empty()) {
            // already known: the part reported twice
        } else if (!seen[index]) {
            problems[index] = "never reported";
        } else if (!part.damage.empty()) {
            problems[index] = "is not whole as the part wrote it: " + part.damage + " (" + part.file + ")";
        } else if (!part.ended || !part.summarized) {
            problems[index] = "did not finish (" + part.file + ")";
        } else if (part.status == 130) {
            problems[index] = "was interrupted (" + part.file + ")";
        } else if (part.status < 0 || part.status > 2) {
            problems[index] = "ended with status " + std::to_string(part.status) + " (" + part.file + ")";
        }
        if (!problems[index].empty()) {
            ++failedParts;
            continue;
        }
        for (const Json& link : part.links) names.Add(link);
        totals.files += part.totals.files;
        totals.mayaFiles += part.totals.mayaFiles;
        totals.infected += part.totals.infected;
        totals.repaired += part.totals.repaired;
        totals.failed += part.totals.failed;
        totals.errors += part.totals.errors;
        totals.unchanged += part.totals.unchanged;
        totals.seconds = std::max(totals.seconds, part.totals.seconds);
    }
    for (std::uint32_t index = 0; index < plan.parts; ++index) {
        if (!problems[index].empty()) continue;
        for (const std::string& line : parts[index].lines) output.Line(names.Rename(line));
    }
    // What a part that failed examined is unknown: it counts as not examined, and says so.
    for (std::uint32_t index = 0; index < plan.parts; ++index) {
        if (problems[index].empty()) continue;
        output.Message("tavikmaya: part " + std::to_string(index) + " " + problems[index] + "\n");
        Json line;
        line["part"] = index;
        line["error"] = problems[index];
        output.Line(maya::JsonLine(line));
    }
    totals.errors += failedParts;
    output.Line(maya::SummaryJsonLine(totals));
        if (!quiet) output.Message(maya::SummaryText(totals));
    if (status != 0 || totals.failed > 0 || totals.errors > 0) return 2;
    return totals.infected > 0 ? 1 : 0;
}

}  // namespace farm
