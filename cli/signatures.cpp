/*
 * Reads the whole file, named by a UTF-8 path, in binary mode, parses it into families and adds
 * them to the engine's table. Each failure becomes a message prefixed with the file name, and an
 * empty string means the families were added.
 */
#include "signatures.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "engine/families.h"
#include "engine/native_path.h"

namespace cli {

std::string LoadSignatures(const std::string& file) {
    std::ifstream in(std::filesystem::path(maya::NativeFromUtf8(file)), std::ios::binary);
    if (!in) return file + ": cannot read the signatures file";
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return file + ": cannot read the signatures file";
    std::vector<maya::Family> families;
    std::size_t line = 0;
    std::string reason;
    // A parse failure reports the line it stopped on, giving "FILE:LINE: reason".
    if (!maya::ParseSignatures(text.str(), &families, &line, &reason))
        return file + ":" + std::to_string(line) + ": " + reason;
    if (!maya::AddFamilies(families, &reason)) return file + ": " + reason;
    return "";
}

}  // namespace cli
