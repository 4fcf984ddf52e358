// The family table in the form detection reads it: markers with their shift tables,
// and name lists ready for the per-file checks. Internal to the engine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "families.h"
#include "marker.h"

namespace maya {

struct CompiledMarkerRule {
    std::size_t family = 0;  // index into ActiveRules::families
    FileType type = MayaAscii;
    Marker start;
    std::optional<Marker> end;  // none: the block runs to the end of the file
    bool includeEnd = false;
};

struct ActiveRules {
    std::vector<Family> families;
    std::vector<CompiledMarkerRule> markers;
    bool anyNodes = false;
    bool anyStartup = false;
    std::vector<std::pair<std::string, std::size_t>> droppedNames;  // lower-cased name, family
};

// The rules now in force; they change only by AddFamilies, before any scan.
const ActiveRules& CurrentRules();

}  // namespace maya
