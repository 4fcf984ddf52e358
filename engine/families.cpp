/*
 * Holds the table of families the scanner looks for: per family, marker blocks for each file kind,
 * script node names, confirm texts, startup-script lines and dropped file names. The built-in
 * families are compiled into ActiveRules on the first call to Table. Compiling flattens the marker
 * rules, tags each with its family's index, lower-cases dropped names and records whether any
 * family has nodes or startup lines. ParseSignatures reads further families from line-based text,
 * and AddFamilies appends them and recompiles the whole table. DetectionRulesVersion hashes every
 * rule, so any change to the table changes the version text.
 */
#include "families.h"

#include "family_rules.h"

#include <cstdint>
#include <cstdio>

namespace maya {
namespace {

constexpr char kOskerelMaStart[] = "createNode script -n \"MayaMelUIConfigurationFile";
constexpr char kOskerelMelStart[] = "// Maya Mel UI Configuration File.Maya Mel UI Configuration File..";

// Each marker rule pairs a start text with an end text for one file kind; an empty end, as in the
// MEL rule, is compiled to no end at all.
std::vector<Family> BuiltInFamilies() {
    Family oskerel;
    oskerel.name = "oskerel";
    oskerel.markers = {
        {MayaAscii, kOskerelMaStart, "createNode ", false},
        {MelScript, kOskerelMelStart, "", false},
        {MayaBinary, kOskerelMelStart, " `;}}}autoUpdatcAttrEnd;", true},
    };

    // Two Python script nodes run when a scene opens; the notes of vaccine_gene hold the
    // module vaccine.py, which the nodes write into the user's scripts folder together
    // with a userSetup.py that imports it.
    Family vaccine;
    vaccine.name = "vaccine";
    vaccine.nodeNames = {"vaccine_gene", "breed_gene"};
    vaccine.confirmTexts = {
        "petri_dish_gene",          // vaccine_gene's script, and the module that writes it
        "leukocyte.occupation()",   // vaccine_gene's script
        "vaccine_gene.notes",       // breed_gene's script
        "# @File    : vaccine.py",  // the module's source, in the notes and in vaccine.py
    };
    vaccine.startupLines = {
        "import sys",
        "import maya.cmds as cmds",
        "maya_path = cmds.internalVar(userAppDir=True) + '/scripts'",
        "if maya_path not in sys.path:",
        "    sys.path.append(maya_path)",
        "import vaccine",
        "cmds.evalDeferred('leukocyte = vaccine.phage()')",
        "cmds.evalDeferred('leukocyte.occupation()')",
    };
    vaccine.droppedFiles = {"vaccine.py", "vaccine.pyc"};
    return {oskerel, vaccine};
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Each compiled marker and dropped name carries i, its family's index in rules.families; the
// families are moved in only after the loop, in the same order, so those indices stay valid.
ActiveRules Compile(std::vector<Family> families) {
    ActiveRules rules;
    for (std::size_t i = 0; i < families.size(); ++i) {
        const Family& family = families[i];
        for (const MarkerRule& rule : family.markers) {
            CompiledMarkerRule compiled{i, rule.type, Marker(rule.start), std::nullopt, rule.includeEnd};
            if (!rule.end.empty()) compiled.end.emplace(rule.end);
            rules.markers.push_back(std::move(compiled));
        }
        rules.anyNodes = rules.anyNodes || !family.nodeNames.empty();
        rules.anyStartup = rules.anyStartup || !family.startupLines.empty();
        for (std::string name : family.droppedFiles) {
            // Dropped names are lower-cased in A-Z only, so "Vaccine.PY" is stored as
            // "vaccine.py".
            for (char& c : name) c = LowerAscii(c);
            rules.droppedNames.emplace_back(std::move(name), i);
        }
    }
    rules.families = std::move(families);
    return rules;
}

// Built from the built-in families on the first call; AddFamilies later assigns a freshly compiled
// table into this same object.
ActiveRules& Table() {
    static ActiveRules table = Compile(BuiltInFamilies());
    return table;
}

// Upper-case letters are not allowed, so a family line naming "Vaccine" is rejected.
bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

bool Taken(const std::vector<Family>& families, const std::string& name) {
    for (const Family& family : families)
        if (family.name == name) return true;
    return false;
}

// What a finished family lacks, or an empty text.
std::string Incomplete(const Family& family) {
    // A family with only startup lines needs no confirm text, but one with any node or dropped
    // line does.
    if (family.nodeNames.empty() && family.startupLines.empty() && family.droppedFiles.empty())
        return "family \"" + family.name + "\" names nothing to find (no node, startup or dropped line)";
    if ((!family.nodeNames.empty() || !family.droppedFiles.empty()) && family.confirmTexts.empty())
        return "family \"" + family.name + "\" has node or dropped lines but no confirm line to tell its own";
    return "";
}

void Fingerprint(std::uint64_t* hash, const std::string& text) {
    // FNV-1a over the text and its length, so that field boundaries count.
    const std::string length = std::to_string(text.size()) + ":";
    // The length prefix keeps field boundaries apart: "ab" then "c" hashes "2:ab1:c", while "a"
    // then "bc" hashes "1:a2:bc".
    for (const std::string* part : {&length, &text})
        for (unsigned char c : *part) *hash = (*hash ^ c) * 0x100000001B3ull;
}

}  // namespace

const std::vector<Family>& Families() { return Table().families; }

const ActiveRules& CurrentRules() { return Table(); }

// Each line other than a blank one or one starting with '#' reads "keyword value". On failure,
// *errorLine gets a 1-based number that counts every line, comments included. *families is written
// only on success and only when it is non-null.
bool ParseSignatures(const std::string& text, std::vector<Family>* families, std::size_t* errorLine,
                     std::string* reason) {
    std::vector<Family> parsed;
    std::size_t familyLine = 0;
    const auto fail = [&](std::size_t line, const std::string& why) {
        if (errorLine) *errorLine = line;
        if (reason) *reason = why;
        return false;
    };
    // Checks the family most recently opened; its shortcomings are reported at that family's own
    // "family" line, not at the current one.
    const auto finish = [&]() -> std::string { return parsed.empty() ? "" : Incomplete(parsed.back()); };
    std::size_t number = 0;
    // A final '\n' moves at to text.size(), so it adds no empty trailing line.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Only the first blank splits the line, so "startup     x" gives the value "    x" and
        // keeps the Python indentation.
        const std::size_t blank = line.find(' ');
        const std::string keyword = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (keyword != "family" && keyword != "node" && keyword != "confirm" && keyword != "startup" &&
            keyword != "dropped")
            return fail(number, "unknown keyword \"" + keyword + "\" (family, node, confirm, startup or dropped)");
        if (value.empty()) return fail(number, "\"" + keyword + "\" needs a text after one blank");
        if (keyword == "family") {
            const std::string missing = finish();
            if (!missing.empty()) return fail(familyLine, missing);
            for (char c : value)
                if (!IsNameChar(c))
                    return fail(number, "a family name holds only a-z, 0-9, '-' and '_': \"" + value + "\"");
            // A name must be new both to the installed table and to families opened earlier in the
            // same text.
            if (Taken(Families(), value) || Taken(parsed, value))
                return fail(number, "family \"" + value + "\" is known already");
            parsed.emplace_back();
            parsed.back().name = value;
            familyLine = number;
            continue;
        }
        if (parsed.empty()) return fail(number, "\"" + keyword + "\" before any \"family\" line");
        Family& family = parsed.back();
        if (keyword == "node") {
            // Rejects ':' and '|' so that a node name carries no namespace or path, along with
            // blanks, tabs and quotes.
            if (value.find_first_of(" \t\":|") != std::string::npos)
                return fail(number, "a node name is given without namespace or path, blanks or quotes: \"" + value + "\"");
            family.nodeNames.push_back(value);
        } else if (keyword == "confirm") {
            family.confirmTexts.push_back(value);
        } else if (keyword == "startup") {
            family.startupLines.push_back(value);
        } else {
            if (value.find_first_of("/\\") != std::string::npos || value == "." || value == "..")
                return fail(number, "a dropped file is named without a folder: \"" + value + "\"");
            family.droppedFiles.push_back(value);
        }
    }
    if (parsed.empty()) return fail(number == 0 ? 1 : number, "no \"family\" line");
    const std::string missing = finish();
    if (!missing.empty()) return fail(familyLine, missing);
    if (families) *families = std::move(parsed);
    return true;
}

// Each name is checked against the copy, which includes families pushed earlier in this call. A
// duplicate returns before Table() is touched, so a failed call leaves the installed rules
// unchanged.
bool AddFamilies(const std::vector<Family>& families, std::string* reason) {
    std::vector<Family> table = Families();
    for (const Family& family : families) {
        if (Taken(table, family.name)) {
            if (reason) *reason = "family \"" + family.name + "\" is known already";
            return false;
        }
        table.push_back(family);
    }
    Table() = Compile(std::move(table));
    return true;
}

// 64-bit FNV-1a from its standard offset basis, run over every family in table order; adding the
// same families in another order gives a different version.
std::string DetectionRulesVersion() {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    // Raised whenever the way the rules are applied changes, so that results kept from
    // an older engine no longer count as current.
    Fingerprint(&hash, "engine 1");
    for (const Family& family : Families()) {
        Fingerprint(&hash, "family " + family.name);
        for (const MarkerRule& rule : family.markers) {
            // The file kind enters as its integer value, and includeEnd adds a suffix, so changing
            // either changes the hash.
            Fingerprint(&hash, "marker " + std::to_string(rule.type) + (rule.includeEnd ? " with end" : ""));
            Fingerprint(&hash, rule.start);
            Fingerprint(&hash, rule.end);
        }
        const std::pair<const char*, const std::vector<std::string>*> lists[] = {
            {"node", &family.nodeNames},
            {"confirm", &family.confirmTexts},
            {"startup", &family.startupLines},
            {"dropped", &family.droppedFiles},
        };
        for (const auto& [keyword, values] : lists)
            for (const std::string& value : *values) Fingerprint(&hash, std::string(keyword) + " " + value);
    }
    // Sixteen lower-case hex digits plus the terminating NUL fill the 17 bytes.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace maya
