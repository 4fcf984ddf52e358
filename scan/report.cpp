/*
 * Turns scan results into report text: JSON Lines objects built with nlohmann's ordered_json, so
 * keys come out in the order they are set, plus plain-text lines, summaries and a progress line.
 * Names that are not valid UTF-8 travel in JSON as a base64 object, which NameFromJson turns back
 * into bytes, and FileTypeFromName inverts the type names, so written reports can be read again.
 * Plain output escapes controls and stray bytes through PlainName, which shares the UTF-8 check
 * that NameJson uses.
 */
#include "report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace maya {
namespace {

using Json = nlohmann::ordered_json;

// Short names used in the "type" field; a value outside the switch gives an empty string, which
// FileTypeFromName never maps back.
const char* FileTypeName(maya::FileType type) {
    switch (type) {
        case maya::MayaAscii: return "ma";
        case maya::MelScript: return "mel";
        case maya::MayaBinary: return "mb";
        case maya::StartupScript: return "startup-script";
        case maya::DroppedFile: return "dropped-file";
    }
    return "";
}

// The length of the valid UTF-8 sequence at text[at], or 0.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Precondition: at < text.size(). Example: C3 A9 gives length 2, code 0x03, then (0x03 << 6) |
    // 0x29 = 0xE9, at least 0x80, so 2 is returned.
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t code = 0;
    // Lead bytes outside these ranges (continuation bytes, C0, C1, F5 and above) start no
    // sequence.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07;
    else return 0;
    // A sequence cut off by the end of the string is invalid, so no byte past the end is read.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // Example: E0 80 80 decodes to 0, below 0x800, so it is refused as overlong.
    if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return length;
}

bool IsValidUtf8(const std::string& text) {
    // Empty text is valid; one bad sequence anywhere makes the whole name go out as base64.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8SequenceAt(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string Base64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each three input bytes become four characters and a short last group is padded with '=': "a"
    // (0x61) gives group 0x610000, digits 24 and 16, and "YQ==". Empty input gives an empty
    // string.
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
        if (at + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        if (at + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[at + 2]);
        out.push_back(kAlphabet[(group >> 18) & 63]);
        out.push_back(kAlphabet[(group >> 12) & 63]);
        out.push_back(at + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=');
        out.push_back(at + 2 < bytes.size() ? kAlphabet[group & 63] : '=');
    }
    return out;
}

}  // namespace

std::string JsonLine(const nlohmann::ordered_json& value) {
    // Indent -1 gives one compact line and ensure_ascii false keeps non-ASCII as UTF-8; the
    // replace handler substitutes U+FFFD for bad UTF-8 instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

const char* ResultName(maya::RepairedResult result, bool detectOnly, maya::FileType type) {
    if (detectOnly) return "detected";
    switch (result) {
        case maya::Repaired: return type == maya::DroppedFile ? "removed" : "repaired";
        case maya::RepairFailed: return "failed";
        case maya::NotInfected: return "not-infected";
    }
    // Reached only for a result outside the three listed, which is reported as a failure.
    return "failed";
}

std::string PlainName(const std::string& name, bool escapeBackslash) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[at]);
        // 0 marks a byte that starts no valid sequence, 1 an ASCII byte.
        std::size_t length = Utf8SequenceAt(name, at);
        // C1 controls (U+0080 to U+009F) steer some terminals as their bytes: escaped too.
        if (length == 2 && c == 0xC2 && static_cast<unsigned char>(name[at + 1]) < 0xA0) length = 0;
        // Valid multibyte characters are copied unchanged.
        if (length > 1) {
            out.append(name, at, length);
            at += length;
            continue;
        }
        ++at;
        // Printable ASCII stays as it is; DEL (0x7F) and every byte of an invalid sequence fall
        // through to the switch.
        if (length == 1 && c >= 0x20 && c != 0x7F) {
            if (c == '\\' && escapeBackslash) out += '\\';
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\v': out += "\\v"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                // Three octal digits from the byte's top two bits and two groups of three: ESC
                // (0x1B) gives \033, and the C1 pair C2 85 gives \302\205.
                const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                      static_cast<char>('0' + (c & 7))};
                out.append(octal, sizeof octal);
            }
        }
    }
    return out;
}

Json NameJson(const std::string& name) {
    // Valid UTF-8 goes as a plain JSON string, anything else as a base64 object: the lone byte FF
    // becomes {"bytes":"/w=="}.
    if (IsValidUtf8(name)) return name;
    Json bytes;
    bytes["bytes"] = Base64(name);
    return bytes;
}

std::string RecordJsonLine(const maya::VirsData& record, const std::string& path, const std::string& target,
                           const char* result, const std::string& reason, std::uint64_t otherNames,
                           const ContentFacts& facts) {
    Json ranges = Json::array();
    // Each infected range becomes a [start, end] pair; with no ranges "ranges" is still written,
    // as [].
    for (const maya::InfectedRange& range : record.ranges) ranges.push_back(Json::array({range.start, range.end}));
    Json line;
    // Keys appear in this insertion order; optional ones are left out rather than written empty.
    line["path"] = NameJson(path);
    if (!target.empty()) line["target"] = NameJson(target);
    line["type"] = FileTypeName(record.fileType);
    if (!record.family.empty()) line["family"] = record.family;
    line["ranges"] = std::move(ranges);
    line["result"] = result;
    if (!reason.empty()) line["reason"] = reason;
    if (otherNames > 0) line["other_names"] = otherNames;
    if (!facts.backup.empty()) line["backup"] = NameJson(facts.backup);
    if (!facts.sha256.empty()) line["sha256"] = facts.sha256;
    // -1, the default, means unknown; a size of 0 is real and is written.
    if (facts.size >= 0) line["size"] = facts.size;
    if (!facts.cleanSha256.empty()) line["clean_sha256"] = facts.cleanSha256;
    return JsonLine(line);
}

std::string RecordPlainLine(const char* result, const std::string& path, const std::string& backup,
                            bool escapeBackslash) {
    // Both names pass through PlainName, so a newline in a path cannot split the record across
    // lines.
    std::string line = std::string(result) + ": " + PlainName(path, escapeBackslash);
    if (!backup.empty()) line += " (backup: " + PlainName(backup, escapeBackslash) + ")";
    return line + "\n";
}

bool NameFromJson(const Json& value, std::string* name) {
    if (value.is_string()) {
        *name = value.get<std::string>();
        return true;
    }
    // The object form must hold exactly the one key "bytes", with a string value; any extra key
    // rejects it.
    if (!value.is_object() || value.size() != 1 || !value.contains("bytes") || !value["bytes"].is_string()) return false;
    const std::string text = value["bytes"].get<std::string>();
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return false;
    name->clear();
    std::uint32_t group = 0;
    int bits = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '=') {
            // '=' may fill only the last one or two places: "A===" is refused since two more
            // characters follow its first '='.
            if (at + 2 < text.size() || (at + 1 < text.size() && text[at + 1] != '=')) return false;
            break;
        }
        const std::size_t digit = kAlphabet.find(text[at]);
        if (digit == std::string::npos) return false;
        group = (group << 6) | static_cast<std::uint32_t>(digit);
        bits += 6;
        // Each 6-bit digit adds to a bit store and a byte is emitted once eight are held: in
        // "YQ==", Y (24) then Q (16) give 12 bits, the top eight are 97, "a", and the four left
        // over are dropped.
        if (bits >= 8) {
            bits -= 8;
            name->push_back(static_cast<char>((group >> bits) & 0xFF));
        }
    }
    return true;
}

bool FileTypeFromName(const std::string& name, maya::FileType* type) {
    for (maya::FileType candidate :
         {maya::MayaAscii, maya::MelScript, maya::MayaBinary, maya::StartupScript, maya::DroppedFile}) {
        // Compares against FileTypeName so the two stay inverse; an unknown or empty name gives
        // false and leaves *type unchanged.
        if (name == FileTypeName(candidate)) {
            *type = candidate;
            return true;
        }
    }
    return false;
}

std::string SuspectJsonLine(const maya::VirsData& record, const maya::SuspectNode& suspect, const std::string& path,
                            const std::string& target) {
    Json line;
    line["path"] = NameJson(path);
    if (!target.empty()) line["target"] = NameJson(target);
    line["type"] = FileTypeName(record.fileType);
    line["family"] = suspect.family;
    line["node"] = NameJson(suspect.node);
    // A suspect has one range, so "ranges" holds exactly one pair, in the same shape as
    // RecordJsonLine's list.
    line["ranges"] = Json::array({Json::array({suspect.range.start, suspect.range.end})});
    line["result"] = "suspicious";
    return JsonLine(line);
}

std::string ErrorJsonLine(const std::string& utf8Path, const std::string& reason) {
    Json line;
    line["path"] = NameJson(utf8Path);
    line["error"] = reason;
    return JsonLine(line);
}

std::string SummaryJsonLine(const ScanTotals& totals) {
    Json summary;
    // Counts go in this order under the single "summary" key; unchanged is written even when zero,
    // unlike in the text form.
    summary["files"] = totals.files;
    summary["maya_files"] = totals.mayaFiles;
    summary["infected"] = totals.infected;
    summary["repaired"] = totals.repaired;
    summary["failed"] = totals.failed;
    summary["errors"] = totals.errors;
    summary["unchanged"] = totals.unchanged;
    summary["seconds"] = totals.seconds;
    Json line;
    line["summary"] = std::move(summary);
    return JsonLine(line);
}

std::string SummaryText(const ScanTotals& totals) {
    char text[512];
    // Six 64-bit counts of at most 20 digits each, plus labels, fit within 512 bytes.
    std::snprintf(text, sizeof text,
                  "files examined: %llu\nMaya files examined: %llu\ninfected: %llu\nrepaired: %llu\nfailed: %llu\n"
                  "errors: %llu\n",
                  static_cast<unsigned long long>(totals.files), static_cast<unsigned long long>(totals.mayaFiles),
                  static_cast<unsigned long long>(totals.infected), static_cast<unsigned long long>(totals.repaired),
                  static_cast<unsigned long long>(totals.failed), static_cast<unsigned long long>(totals.errors));
    std::string summary = text;
    // Only a sweep with a clean-file record leaves files unread.
    if (totals.unchanged > 0) summary += "unchanged, not read: " + std::to_string(totals.unchanged) + "\n";
    // The buffer is reused; elapsed time is rounded to hundredths of a second.
    std::snprintf(text, sizeof text, "elapsed: %.2f s\n", totals.seconds);
    return summary + text;
}

std::string ProgressLine(const ScanTotals& totals, double filesPerSecond, const std::string& path,
                         std::size_t width) {
    char counts[160];
    std::snprintf(counts, sizeof counts, "%llu files, %.0f/s, %llu infected  ",
                  static_cast<unsigned long long>(totals.files), filesPerSecond,
                  static_cast<unsigned long long>(totals.infected));
    std::string line = counts;
    // Width counts bytes, not screen columns; a width smaller than the counts cuts them short.
    if (line.size() >= width) return line.substr(0, width);
    const std::size_t room = width - line.size();
    // Keep the end of a long path: the file name tells the most.
    if (path.size() <= room) return line + path;
    // With three bytes or fewer there is no room for "..." and any part of the path, so only the
    // counts are shown.
    if (room <= 3) return line;
    // The kept end starts on a whole character, not inside a UTF-8 sequence.
    std::size_t from = path.size() - (room - 3);
    while (from < path.size() && (static_cast<unsigned char>(path[from]) & 0xC0) == 0x80) ++from;
    // Example: counts of 28 bytes in width 40 leave room 12, so "/a/b/scene_long.ma" (18 bytes)
    // keeps its last 9, "...e_long.ma". Skipping continuation bytes can leave the line a few bytes
    // short of width.
    return line + "..." + path.substr(from);
}

}  // namespace maya
