#include "detect.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "family_rules.h"
#include "file_system.h"

namespace maya {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the extension begins: after the last full stop, or the whole path.
std::size_t ExtensionOffset(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? 0 : dot + 1;
}

bool EqualsIgnoringCase(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (LowerAscii(text[i]) != lowerCase[i]) return false;
    return true;
}

struct ExtensionRow {
    std::string_view extension;
    FileType type;
};
constexpr ExtensionRow kMayaExtensions[] = {{"ma", MayaAscii}, {"mel", MelScript}, {"mb", MayaBinary}};
constexpr std::size_t kLongestExtension = 3;
constexpr std::string_view kStartupScriptName = "usersetup.py";
constexpr std::string_view kScriptsFolderName = "scripts";

// The kind of file a path names, by its name alone. Runs for every file of a scan, so
// it compares in place instead of building strings.
bool Classify(const std::string& path, FileType* type) {
    // A copy saved as "<name>.ma " (blanks after the extension) opens in Maya all the same.
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == ' ') --end;
    const std::size_t from = std::min(ExtensionOffset(path), end);
    if (end - from <= kLongestExtension) {
        for (const ExtensionRow& row : kMayaExtensions) {
            if (EqualsIgnoringCase(std::string_view(path).substr(from, end - from), row.extension)) {
                if (type) *type = row.type;
                return true;
            }
        }
    }
    const ActiveRules& rules = CurrentRules();
    // A backward scan: find_last_of runs a search of its set for every byte, and this
    // runs for every file of a walk.
    std::size_t slash = path.size();
    while (slash > 0 && path[slash - 1] != '/' && path[slash - 1] != '\\') --slash;
    slash = slash == 0 ? std::string::npos : slash - 1;
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (rules.anyStartup && EqualsIgnoringCase(name, kStartupScriptName)) {
        if (type) *type = StartupScript;
        return true;
    }
    for (const auto& [dropped, family] : rules.droppedNames) {
        if (!EqualsIgnoringCase(name, dropped)) continue;
        // Only where Maya looks for modules: a folder named scripts.
        if (slash == std::string::npos || slash == 0) return false;
        const std::size_t parentSlash = path.find_last_of("/\\", slash - 1);
        const std::size_t parentFrom = parentSlash == std::string::npos ? 0 : parentSlash + 1;
        if (!EqualsIgnoringCase(std::string_view(path).substr(parentFrom, slash - parentFrom), kScriptsFolderName))
            return false;
        if (type) *type = DroppedFile;
        return true;
    }
    return false;
}

// Reads a file front to back through a fixed buffer. Lines are never held whole:
// markers hold no line feed, so the first occurrence of a marker at or after the
// start of a line lies within the first line that holds one, and its offset is
// the offset the line-by-line reading would find.
class CMarkerStream;

// A small file read whole once, before the passes over it: each pass then reads
// nothing again (on a share, every read is a round trip).
class CSmallFile {
public:
    // Reads the file whole when it fits in one buffer; false otherwise, or when a read
    // failed (the passes then read for themselves and meet the failure).
    bool Load(IFileReader& fs, FileHandle file) {
        storage.reset(new char[kLimit]);
        for (;;) {
            std::size_t got = 0;
            if (!fs.ReadAt(file, static_cast<std::int64_t>(size), storage.get() + size, kLimit - size, &got))
                return false;
            // Only a read that found the end shows the file whole.
            if (got == 0) return loaded = true;
            size += got;
            if (size == kLimit) return false;
        }
    }

private:
    friend class CMarkerStream;
    static constexpr std::size_t kLimit = 256 * 1024;
    std::unique_ptr<char[]> storage;
    std::size_t size = 0;
    bool loaded = false;
};

class CMarkerStream {
public:
    CMarkerStream(IFileReader& fs, FileHandle file)
        : fs(fs), file(file), storage(new char[kCapacity + kAlignment]), buffer(AlignedStart(storage.get())) {}
    // Over a file read whole, when it was; otherwise as above.
    CMarkerStream(IFileReader& fs, FileHandle file, const CSmallFile* whole) : fs(fs), file(file) {
        if (whole && whole->loaded) {
            buffer = whole->storage.get();
            len = whole->size;
            atEnd = true;  // nothing is read: the buffer is never moved or written
        } else {
            storage.reset(new char[kCapacity + kAlignment]);
            buffer = AlignedStart(storage.get());
        }
    }

    // Moves to the first occurrence of marker at or after the current position and
    // returns its file offset, or -1 when the file ends first.
    std::int64_t Find(const Marker& marker) {
        for (;;) {
            const char* hit = marker.FindIn(buffer + pos, len - pos);
            if (hit) {
                pos = static_cast<std::size_t>(hit - buffer);
                return base + static_cast<std::int64_t>(pos);
            }
            // Keep the bytes that could still begin an occurrence across the buffer's edge.
            const std::size_t keep = std::min(len - pos, marker.length - 1);
            pos = len - keep;
            if (!Refill()) return -1;
        }
    }

    // Moves past the next line feed; false when the file ends first.
    bool SkipLine() {
        for (;;) {
            const void* lf = std::memchr(buffer + pos, '\n', len - pos);
            if (lf) {
                pos = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer) + 1;
                return true;
            }
            pos = len;
            if (!Refill()) return false;
        }
    }

    // True when at least one byte follows the current position.
    bool HasMore() { return pos < len || Refill(); }

    // What reading came to: done, or the failure that ended the file early.
    IoResult Result() const { return lastRead; }

    // The file offset of the current position.
    std::int64_t Offset() const { return base + static_cast<std::int64_t>(pos); }

    // Whether the bytes at the current position begin with prefix; does not move.
    bool StartsWith(std::string_view prefix) {
        while (len - pos < prefix.size())
            if (!Refill()) return false;
        return std::memcmp(buffer + pos, prefix.data(), prefix.size()) == 0;
    }

    // Moves past count bytes that a Find or StartsWith has shown to be there.
    void Advance(std::size_t count) { pos += count; }

    // Moves past the rest of the line, line feed included; *head gets at most keep
    // bytes of it (without the line feed). False when no byte was left to read.
    bool ReadLine(std::size_t keep, std::string* head) {
        head->clear();
        if (!HasMore()) return false;
        for (;;) {
            const char* from = buffer + pos;
            const std::size_t available = len - pos;
            const void* lf = std::memchr(from, '\n', available);
            const std::size_t length = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) : available;
            if (head->size() < keep) head->append(from, std::min(length, keep - head->size()));
            if (lf) {
                pos += length + 1;
                return true;
            }
            pos = len;
            if (!Refill()) return true;  // the last line, without a line feed
        }
    }

private:
    // Page-aligned reads copy out of the page cache fastest; the first page holds
    // the bytes carried over from the previous read.
    static constexpr std::size_t kAlignment = 4096;
    static constexpr std::size_t kCapacity = kAlignment + 256 * 1024;

    static char* AlignedStart(char* storage) {
        const auto address = reinterpret_cast<std::uintptr_t>(storage);
        return storage + (kAlignment - address % kAlignment) % kAlignment;
    }

    // Moves the unread bytes in front of the read position and reads more behind
    // them. A read error ends the file where it happened.
    bool Refill() {
        if (atEnd) return false;
        const std::size_t unread = len - pos;
        // Unread bytes are at most a marker's length; they go just before the
        // page-aligned read position when they fit there.
        const std::size_t front = unread <= kAlignment ? kAlignment - unread : 0;
        std::memmove(buffer + front, buffer + pos, unread);
        base += static_cast<std::int64_t>(pos) - static_cast<std::int64_t>(front);
        pos = front;
        len = front + unread;
        std::size_t got = 0;
        lastRead = fs.ReadAt(file, base + static_cast<std::int64_t>(len), buffer + len, kCapacity - len, &got);
        if (!lastRead || got == 0) {
            atEnd = true;
            return false;
        }
        len += got;
        return true;
    }

    IFileReader& fs;
    FileHandle file;
    std::unique_ptr<char[]> storage;
    char* buffer;
    std::int64_t base = 0;  // file offset of buffer[0]
    std::size_t pos = 0;
    std::size_t len = 0;
    bool atEnd = false;
    IoResult lastRead;  // the last read: a failure ends the file early
};

// Appends the blocks found; the failure of a read that came before the scan was done,
// in which case the blocks found until then stand appended.
IoResult ScanOpenFile(IFileReader& fs, FileHandle file, std::vector<InfectedRange>* ranges, const Marker& start,
                      const Marker* end, bool includeEnd, const CSmallFile* whole = nullptr) {
    CMarkerStream stream(fs, file, whole);
    for (;;) {
        InfectedRange pending;
        pending.start = stream.Find(start);
        if (pending.start < 0) return stream.Result();
        // The rest of the start marker's line is not examined.
        if (!stream.SkipLine()) return stream.Result();
        if (!end) {
            // The block runs to the end of the file, provided another line follows.
            if (!stream.HasMore()) return stream.Result();
            if (const IoResult sized = fs.Size(file, &pending.end); !sized) return sized;
            if (pending.end > pending.start) ranges->push_back(pending);
            return IoResult();
        }
        const std::int64_t endAt = stream.Find(*end);
        if (endAt < 0) return stream.Result();  // a block left open at the end of the file is dropped
        pending.end = endAt + (includeEnd ? static_cast<std::int64_t>(end->length) : 0);
        ranges->push_back(pending);
        if (!stream.SkipLine()) return stream.Result();
    }
}

// What one file holds of every family, before it goes into a record.
struct Findings {
    std::vector<InfectedRange> ranges;
    std::vector<std::size_t> rangeFamilies;  // the family of each range
    std::vector<SuspectNode> suspects;

    void Add(InfectedRange range, std::size_t family) {
        ranges.push_back(range);
        rangeFamilies.push_back(family);
    }
};

// A node's own name: what follows its namespace (ref:name) or path (|group|name).
std::string_view BareNodeName(std::string_view name) {
    const std::size_t cut = name.find_last_of(":|");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The family that adds script nodes of this name, or npos.
std::size_t NodeFamily(const ActiveRules& rules, std::string_view name) {
    const std::string_view bare = BareNodeName(name);
    for (std::size_t i = 0; i < rules.families.size(); ++i)
        for (const std::string& node : rules.families[i].nodeNames)
            if (bare == node) return i;
    return std::string::npos;
}

bool HoldsConfirmText(const Family& family, std::string_view text) {
    for (const std::string& confirm : family.confirmTexts)
        if (text.find(confirm) != std::string_view::npos) return true;
    return false;
}

// How much of one line of a node's statement is searched for the confirming texts.
// A family's texts stand near the start of their lines; a longer line is no reason
// to hold gigabytes.
constexpr std::size_t kStatementLineKeep = 16 * 1024 * 1024;

// Maya ASCII: a script node's statement is its createNode line and every line after it
// that begins with a tab. Nodes named as a family's are cut whole when their statement
// holds one of its texts, and are suspects otherwise.
IoResult FindScriptNodesAscii(IFileReader& fs, FileHandle file, const ActiveRules& rules, const CSmallFile* whole,
                              Findings* found) {
    static const Marker lineStart("\ncreateNode script ");
    constexpr std::string_view kCreate = "createNode script ";
    CMarkerStream stream(fs, file, whole);
    std::string line;
    bool atLineStart = true;
    for (;;) {
        if (!atLineStart) {
            if (stream.Find(lineStart) < 0) return stream.Result();
            stream.Advance(1);
        }
        atLineStart = false;
        if (!stream.StartsWith(kCreate)) {
            if (!stream.Result()) return stream.Result();
            continue;
        }
        const std::int64_t start = stream.Offset();
        stream.ReadLine(kStatementLineKeep, &line);
        atLineStart = true;
        const std::size_t flag = line.find("-n \"");
        if (flag == std::string::npos) continue;
        const std::size_t nameFrom = flag + 4, nameEnd = line.find('"', nameFrom);
        if (nameEnd == std::string::npos) continue;
        const std::string name = line.substr(nameFrom, nameEnd - nameFrom);
        const std::size_t family = NodeFamily(rules, name);
        if (family == std::string::npos) continue;
        bool confirmed = HoldsConfirmText(rules.families[family], line);
        while (stream.StartsWith("\t")) {
            stream.ReadLine(kStatementLineKeep, &line);
            confirmed = confirmed || HoldsConfirmText(rules.families[family], line);
        }
        if (!stream.Result()) return stream.Result();
        const InfectedRange statement{start, stream.Offset()};
        if (confirmed)
            found->Add(statement, family);
        else
            found->suspects.push_back({rules.families[family].name, name, statement});
    }
}

std::uint64_t BigEndian(const unsigned char* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

// Whether one read at offset brought all size bytes.
bool ReadExactly(IFileReader& fs, FileHandle file, std::int64_t offset, void* buffer, std::size_t size) {
    std::size_t got = 0;
    return fs.ReadAt(file, offset, buffer, size, &got) && got == size;
}

// A script node's form is read whole; one larger than this is no node Maya wrote.
constexpr std::uint64_t kLargestScriptForm = 256ull * 1024 * 1024;

// Maya binary: a script node is a form of type SCRP ("FOR8": tag, 4 spare bytes and
// a 64-bit size before each chunk; "FOR4": tag and a 32-bit size). Its CREA
// chunk holds a flag byte and the node's name; each STR chunk holds an attribute's
// name, a flag byte and the string, each ended by a zero byte. The scripts (b, a)
// and notes (nts) of a node of the family are overwritten, nothing else.
void ReadScriptForm(IFileReader& fs, FileHandle file, std::int64_t at, std::int64_t fileSize, const ActiveRules& rules,
                    Findings* found) {
    unsigned char head[16];
    std::size_t headerSize = 0, sizeBytes = 0;
    if (at >= 16 && ReadExactly(fs, file, at - 16, head, 16) && std::memcmp(head, "FOR8", 4) == 0)
        headerSize = 16, sizeBytes = 8;
    else if (at >= 8 && ReadExactly(fs, file, at - 8, head + 8, 8) && std::memcmp(head + 8, "FOR4", 4) == 0)
        headerSize = 8, sizeBytes = 4;
    else
        return;
    const std::uint64_t size = BigEndian(head + 16 - sizeBytes, sizeBytes);
    if (size < 4 || size > kLargestScriptForm || static_cast<std::uint64_t>(fileSize - at) < size) return;
    std::string form(static_cast<std::size_t>(size), '\0');
    if (!ReadExactly(fs, file, at, form.data(), form.size())) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(form.data());
    const std::size_t chunkHeader = sizeBytes == 8 ? 16 : 8;
    std::string name;
    std::vector<InfectedRange> texts;
    std::string allTexts;
    for (std::size_t q = 4; q + chunkHeader <= form.size();) {
        const std::uint64_t length = BigEndian(bytes + q + chunkHeader - sizeBytes, sizeBytes);
        const std::size_t data = q + chunkHeader;
        if (length > form.size() - data) break;
        const std::string_view chunk(form.data() + data, static_cast<std::size_t>(length));
        if (std::memcmp(bytes + q, "CREA", 4) == 0 && name.empty() && chunk.size() > 1) {
            name = std::string(chunk.substr(1, chunk.find('\0', 1) - 1));
        } else if (std::memcmp(bytes + q, "STR ", 4) == 0) {
            const std::size_t attributeEnd = chunk.find('\0');
            const std::string_view attribute = chunk.substr(0, attributeEnd);
            if (attributeEnd != std::string_view::npos && attributeEnd + 2 <= chunk.size() &&
                (attribute == "b" || attribute == "a" || attribute == "nts")) {
                const std::size_t textFrom = attributeEnd + 2;
                const std::size_t textEnd = std::min(chunk.find('\0', textFrom), chunk.size());
                if (textEnd > textFrom) {
                    const std::int64_t offset = at + static_cast<std::int64_t>(data + textFrom);
                    texts.push_back({offset, offset + static_cast<std::int64_t>(textEnd - textFrom)});
                    allTexts.append(chunk.substr(textFrom, textEnd - textFrom)).push_back('\0');
                }
            }
        }
        // The padding after a chunk is zero bytes, and no tag begins with one: the
        // next chunk begins at the first byte that is not zero.
        const std::size_t dataEnd = data + static_cast<std::size_t>(length);
        q = dataEnd;
        while (q < form.size() && q - dataEnd < 8 && form[q] == '\0') ++q;
    }
    const std::size_t family = NodeFamily(rules, name);
    if (family == std::string::npos) return;
    if (HoldsConfirmText(rules.families[family], allTexts)) {
        for (const InfectedRange& text : texts) found->Add(text, family);
    } else if (!texts.empty()) {  // one left with empty scripts and notes, as a repair leaves it, runs nothing
        const std::int64_t headerAt = at - static_cast<std::int64_t>(headerSize);
        found->suspects.push_back({rules.families[family].name, name, {headerAt, at + static_cast<std::int64_t>(size)}});
    }
}

// Every SCRP form in the file, wherever it stands; for a scene whose chunks do not
// follow each other as they should.
IoResult ScanScriptForms(IFileReader& fs, FileHandle file, std::int64_t fileSize, const ActiveRules& rules,
                         Findings* found) {
    static const Marker formType("SCRP");
    CMarkerStream stream(fs, file);
    for (;;) {
        const std::int64_t at = stream.Find(formType);
        if (at < 0) return stream.Result();
        ReadScriptForm(fs, file, at, fileSize, rules, found);
        stream.Advance(formType.length);
    }
}

bool IsTagByte(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '#'; }

// Script nodes are forms among the top form's children, so only the chunks' headers
// are read, one after the other, and a scene of any size costs a read per node. Maya
// opens no file that is not such a form, so nothing else can run a node; a scene
// whose chunks do not follow each other as they should is searched byte by byte.
IoResult FindScriptNodesBinary(IFileReader& fs, FileHandle file, const ActiveRules& rules, Findings* found) {
    std::int64_t fileSize = 0;
    if (const IoResult sized = fs.Size(file, &fileSize); !sized) return sized;
    unsigned char head[40];
    if (!ReadExactly(fs, file, 0, head, 24)) return IoResult();
    std::size_t headerSize = 0, sizeBytes = 0;
    if (std::memcmp(head, "FOR8", 4) == 0 && std::memcmp(head + 16, "Maya", 4) == 0)
        headerSize = 16, sizeBytes = 8;
    else if (std::memcmp(head, "FOR4", 4) == 0 && std::memcmp(head + 8, "Maya", 4) == 0)
        headerSize = 8, sizeBytes = 4;
    else
        return IoResult();
    const std::uint64_t topSize = BigEndian(head + headerSize - sizeBytes, sizeBytes);
    const std::int64_t end =
        static_cast<std::int64_t>(std::min<std::uint64_t>(topSize + headerSize, static_cast<std::uint64_t>(fileSize)));
    Findings walked;
    for (std::int64_t at = static_cast<std::int64_t>(headerSize) + 4; at < end;) {
        std::size_t got = 0;
        if (const IoResult read = fs.ReadAt(file, at, head, sizeof head, &got); !read) return read;
        // The padding after a chunk is zero bytes, and no tag begins with one.
        std::size_t skip = 0;
        while (skip < 8 && skip < got && head[skip] == 0) ++skip;
        at += static_cast<std::int64_t>(skip);
        if (at >= end) break;
        const unsigned char* chunk = head + skip;
        const bool whole = got >= skip + headerSize + 4;
        if (!whole || !IsTagByte(chunk[0]) || !IsTagByte(chunk[1]) || !IsTagByte(chunk[2]) || !IsTagByte(chunk[3]))
            return ScanScriptForms(fs, file, fileSize, rules, found);
        const std::uint64_t size = BigEndian(chunk + headerSize - sizeBytes, sizeBytes);
        if (size > static_cast<std::uint64_t>(end - at) - headerSize)
            return ScanScriptForms(fs, file, fileSize, rules, found);
        if (std::memcmp(chunk, "FOR", 3) == 0 && std::memcmp(chunk + headerSize, "SCRP", 4) == 0)
            ReadScriptForm(fs, file, at + static_cast<std::int64_t>(headerSize), fileSize, rules, &walked);
        at += static_cast<std::int64_t>(headerSize + size);
    }
    found->ranges.insert(found->ranges.end(), walked.ranges.begin(), walked.ranges.end());
    found->rangeFamilies.insert(found->rangeFamilies.end(), walked.rangeFamilies.begin(), walked.rangeFamilies.end());
    found->suspects.insert(found->suspects.end(), walked.suspects.begin(), walked.suspects.end());
    return IoResult();
}

// Startup scripts and dropped modules are small; a larger file is none of a family's.
constexpr std::int64_t kLargestWholeFile = 64 * 1024 * 1024;

// Reads all of a small file. *content stays empty for a file larger than kLargestWholeFile.
IoResult ReadWholeFile(IFileReader& fs, FileHandle file, std::string* content) {
    content->clear();
    std::int64_t size = 0;
    if (const IoResult sized = fs.Size(file, &size); !sized) return sized;
    if (size > kLargestWholeFile) return IoResult();
    content->resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < content->size()) {
        std::size_t got = 0;
        const IoResult read =
            fs.ReadAt(file, static_cast<std::int64_t>(done), content->data() + done, content->size() - done, &got);
        if (!read) return read;
        if (got == 0) break;
        done += got;
    }
    content->resize(done);
    return IoResult();
}

// userSetup.py: each run of a family's startup lines, as whole lines (a carriage
// return before the line feed aside), is cut with its line ends. A file left with
// nothing but blanks and line ends becomes empty.
void FindStartupLines(const std::string& content, const ActiveRules& rules, Findings* found) {
    struct Line {
        std::size_t start, end, next;  // end: before any CR and LF; next: past the LF
    };
    std::vector<Line> lines;
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t lf = content.find('\n', at);
        const std::size_t next = lf == std::string::npos ? content.size() : lf + 1;
        std::size_t end = lf == std::string::npos ? content.size() : lf;
        if (end > at && content[end - 1] == '\r') --end;
        lines.push_back({at, end, next});
        at = next;
    }
    for (std::size_t family = 0; family < rules.families.size(); ++family) {
        const std::vector<std::string>& run = rules.families[family].startupLines;
        if (run.empty()) continue;
        for (std::size_t i = 0; i + run.size() <= lines.size();) {
            std::size_t k = 0;
            while (k < run.size() &&
                   std::string_view(content).substr(lines[i + k].start, lines[i + k].end - lines[i + k].start) == run[k])
                ++k;
            if (k < run.size()) {
                ++i;
                continue;
            }
            found->Add({static_cast<std::int64_t>(lines[i].start), static_cast<std::int64_t>(lines[i + k - 1].next)},
                       family);
            i += k;
        }
    }
}

// Whether every byte of content outside the ranges (in file order) is a blank or a line end.
bool OnlyBlanksOutside(const std::string& content, const std::vector<InfectedRange>& ranges) {
    constexpr char kBlanks[] = " \t\r\n";
    const std::string_view text(content);
    std::size_t at = 0;
    for (const InfectedRange& range : ranges) {
        if (text.substr(at, static_cast<std::size_t>(range.start) - at).find_first_not_of(kBlanks) != std::string_view::npos)
            return false;
        at = static_cast<std::size_t>(range.end);
    }
    return text.substr(at).find_first_not_of(kBlanks) == std::string_view::npos;
}

// Sorts the ranges by their start and joins those that overlap, so that repair gets
// them in file order and apart, whichever families they came from.
void OrderRanges(Findings* found) {
    std::vector<std::size_t> order(found->ranges.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return found->ranges[a].start < found->ranges[b].start; });
    Findings ordered;
    ordered.suspects = std::move(found->suspects);
    for (std::size_t i : order) {
        const InfectedRange range = found->ranges[i];
        if (!ordered.ranges.empty() && range.start < ordered.ranges.back().end) {
            ordered.ranges.back().end = std::max(ordered.ranges.back().end, range.end);
            ordered.rangeFamilies.push_back(found->rangeFamilies[i]);  // kept for the family list only
            continue;
        }
        ordered.Add(range, found->rangeFamilies[i]);
    }
    *found = std::move(ordered);
}

// Everything every family left in an open file of the given kind; the failure of a read
// that came before the file was done, in which case what was found until then stands.
IoResult FindAll(IFileReader& fs, FileHandle file, FileType type, Findings* found) {
    const ActiveRules& rules = CurrentRules();
    IoResult read;
    // A scene is searched for markers and for script nodes: one that fits a buffer is read once.
    CSmallFile whole;
    if (type == MayaAscii) whole.Load(fs, file);
    for (const CompiledMarkerRule& rule : rules.markers) {
        if (rule.type != type || !read) continue;
        std::vector<InfectedRange> ranges;
        read = ScanOpenFile(fs, file, &ranges, rule.start, rule.end ? &*rule.end : nullptr, rule.includeEnd, &whole);
        for (const InfectedRange& range : ranges) found->Add(range, rule.family);
    }
    if (read && rules.anyNodes && type == MayaAscii) read = FindScriptNodesAscii(fs, file, rules, &whole, found);
    if (read && rules.anyNodes && type == MayaBinary) read = FindScriptNodesBinary(fs, file, rules, found);
    if (read && (type == StartupScript || type == DroppedFile)) {
        std::string content;
        read = ReadWholeFile(fs, file, &content);
        if (read && type == StartupScript) {
            FindStartupLines(content, rules, found);
            OrderRanges(found);
            if (!found->ranges.empty() && OnlyBlanksOutside(content, found->ranges)) {
                found->ranges.assign(1, {0, static_cast<std::int64_t>(content.size())});
                found->rangeFamilies.resize(1);
            }
        }
        if (read && type == DroppedFile && !content.empty()) {
            for (std::size_t family = 0; family < rules.families.size(); ++family) {
                if (!rules.families[family].droppedFiles.empty() && HoldsConfirmText(rules.families[family], content)) {
                    found->Add({0, static_cast<std::int64_t>(content.size())}, family);
                    break;
                }
            }
        }
    }
    OrderRanges(found);
    return read;
}

// Moves what was found into the record: ranges, family names in table order, suspects.
void FillRecord(Findings&& found, VirsData* record) {
    const ActiveRules& rules = CurrentRules();
    record->ranges.insert(record->ranges.end(), found.ranges.begin(), found.ranges.end());
    record->family.clear();
    for (std::size_t family = 0; family < rules.families.size(); ++family) {
        if (std::find(found.rangeFamilies.begin(), found.rangeFamilies.end(), family) == found.rangeFamilies.end())
            continue;
        if (!record->family.empty()) record->family += ',';
        record->family += rules.families[family].name;
    }
    record->suspects = std::move(found.suspects);
}

bool ScanMarkersAt(IFileReader& fs, const PathString& file, std::vector<InfectedRange>* ranges,
                   const char* startMarker, const char* endMarker, bool includeEnd) {
    if (!ranges) return false;
    FileHandle handle = kInvalidFile;
    if (!fs.OpenRead(file, &handle)) return false;
    // An empty marker would match everywhere; such a marker finds nothing instead.
    if (startMarker && *startMarker && (!endMarker || *endMarker)) {
        const Marker start(startMarker);
        const std::optional<Marker> end = endMarker ? std::optional<Marker>(Marker(endMarker)) : std::nullopt;
        // A read error ends the file where it happened; the blocks found before it count.
        ScanOpenFile(fs, handle, ranges, start, end ? &*end : nullptr, includeEnd);
    }
    fs.Close(handle);
    return !ranges->empty();
}

// Starts the record of path afresh; false when its name is none a family writes to.
bool StartRecord(const PathString& file, const std::string& path, VirsData* record, FileType* type) {
    if (path.empty() || file.empty() || !record) return false;
    record->result = NotInfected;
    record->path = path;
    if (!Classify(path, type)) return false;
    record->fileType = *type;
    return true;
}

}  // namespace

std::string GetFileExtension(const std::string& path) {
    std::string extension = path.substr(ExtensionOffset(path));
    for (char& c : extension) c = LowerAscii(c);
    return extension;
}

bool FileTypeForPath(const std::string& path, FileType* type) { return Classify(path, type); }

bool ScanMarkers(const std::string& path, std::vector<InfectedRange>* ranges, const char* startMarker,
                 const char* endMarker, bool includeEnd) {
    return ScanMarkersAt(RealFileSystem(), NativeFromNarrow(path), ranges, startMarker, endMarker, includeEnd);
}

bool DetectInfection(const std::string& path, VirsData* record) {
    if (path.empty() || !record) return false;
    return DetectInfectionAt(RealFileSystem(), NativeFromNarrow(path), path, record);
}

bool DetectInfectionAt(const PathString& file, const std::string& path, VirsData* record) {
    return DetectInfectionAt(RealFileSystem(), file, path, record);
}

bool DetectInfectionAt(IFileReader& fs, const PathString& file, const std::string& path, VirsData* record) {
    FileType type;
    if (!StartRecord(file, path, record, &type)) return false;
    FileHandle handle = kInvalidFile;
    if (!fs.OpenRead(file, &handle)) return false;
    // A read error ends the file where it happened; the blocks found before it count.
    const std::size_t before = record->ranges.size();
    Findings found;
    FindAll(fs, handle, type, &found);
    FillRecord(std::move(found), record);
    fs.Close(handle);
    return record->ranges.size() > before;
}

bool ExamineFileAt(IFileReader& fs, const PathString& file, const std::string& path, VirsData* record,
                   std::string* unreadable, FileStamp* read) {
    if (unreadable) unreadable->clear();
    FileType type;
    if (!StartRecord(file, path, record, &type)) return false;
    if (read) read->size = -1;
    FileHandle handle = kInvalidFile;
    if (const IoResult opened = fs.OpenRead(file, &handle); !opened) {
        if (unreadable) *unreadable = opened.Text();  // none for no file at all
        return false;
    }
    // The stamp of what is read comes from the open file itself, before and after.
    FileStamp before, after;
    const bool stamped = read && fs.GetStamp(handle, &before);
    const std::size_t found = record->ranges.size();
    Findings findings;
    const IoResult whole = FindAll(fs, handle, type, &findings);
    if (whole) {
        FillRecord(std::move(findings), record);
    } else if (unreadable) {
        // A file read only in part is no answer: neither clean nor these ranges.
        *unreadable = whole.Text();
        if (unreadable->empty()) *unreadable = "read error";
    }
    if (whole && stamped && fs.GetStamp(handle, &after) && after.Untouched(before)) *read = before;
    fs.Close(handle);
    return record->ranges.size() > found;
}

IoResult DetectOpenFile(IFileReader& fs, FileHandle file, FileType type, std::vector<InfectedRange>* ranges) {
    Findings found;
    const IoResult read = FindAll(fs, file, type, &found);
    ranges->insert(ranges->end(), found.ranges.begin(), found.ranges.end());
    return read;
}

}  // namespace maya
