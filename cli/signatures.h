// --signatures FILE: families a studio adds to the engine's table at run time.
#pragma once

#include <string>

namespace cli {

// Reads the signatures file and adds its families. An empty text when they were added,
// otherwise the message that refuses the file ("FILE:LINE: reason").
std::string LoadSignatures(const std::string& file);

}  // namespace cli
