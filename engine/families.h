// The infection families the engine knows, as data: what each writes into which
// files, and what confirms that a node or file is its own. Detection and repair read
// only this table, so a family that spreads through named script nodes, startup-script
// lines and dropped modules is added by adding a row (or a --signatures file).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "infection.h"

namespace maya {

// A block between two fixed texts in one kind of file, found as the Oskerel family
// writes it: from the start text to the end text (or the file's end when end is empty).
struct MarkerRule {
    FileType type = MayaAscii;
    std::string start;
    std::string end;
    bool includeEnd = false;  // whether the end text belongs to the block
};

struct Family {
    std::string name;  // as reports show it: lower case, no blanks
    std::vector<MarkerRule> markers;
    // Script nodes it adds to scenes, named without namespace or path. A node of such
    // a name is the family's only when its scripts or notes hold one of confirmTexts.
    std::vector<std::string> nodeNames;
    std::vector<std::string> confirmTexts;
    // The run of whole lines it writes into userSetup.py, in order.
    std::vector<std::string> startupLines;
    // Files it drops into a Maya scripts folder; one is the family's when it holds one
    // of confirmTexts.
    std::vector<std::string> droppedFiles;
};

// Every family, the built-in ones first. Stable while no AddFamilies call runs.
const std::vector<Family>& Families();

// Reads families written in the signatures format (docs/families.md). On a fault,
// false with *errorLine (from 1) and *reason set, and nothing in *families.
bool ParseSignatures(const std::string& text, std::vector<Family>* families, std::size_t* errorLine,
                     std::string* reason);

// Adds families to the table; only before a scan starts, as nothing is locked.
// False, with *reason, when a name is taken already (nothing is added then).
bool AddFamilies(const std::vector<Family>& families, std::string* reason);

// A fingerprint of every rule in the table: the same rules give the same text, and a
// change of any rule (or a family added) gives another. Results kept from a scan hold
// only while it is unchanged.
std::string DetectionRulesVersion();

}  // namespace maya
