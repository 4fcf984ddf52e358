/*
 * A small XML reader that keeps only element names and attributes, plus conversions between UTF-8
 * and wchar_t. ParseXml runs a single CXmlParser over the bytes. ParseDocument checks for control
 * bytes, skips a BOM, the declaration and any leading misc, reads the root start tag, then hands
 * the rest to ParseContent, which walks nested elements on an explicit stack. Character data,
 * comments, CDATA and processing instructions are only checked for proper termination and then
 * skipped. Character references inside attribute values are decoded to UTF-8 through AppendUtf8.
 * WideFromUtf8 and Utf8FromWide replace ill-formed input with U+FFFD.
 */
#include "xml_reader.h"

#include <cstdint>
#include <type_traits>

namespace kit {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool IsSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Example: 0xE9 becomes 0xC3 (0xC0 | 3) followed by 0xA9 (0x80 | 0x29).
void AppendUtf8(char32_t c, std::string* out) {
    if (c < 0x80) {
        out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void AppendWide(char32_t c, std::wstring* out) {
    // With a 16-bit wchar_t, code points above the BMP are split into a surrogate pair. Example:
    // 0x1F600 minus 0x10000 is 0xF600; 0xF600 >> 10 is 0x3D, giving 0xD83D, and the low 10 bits
    // 0x200 give 0xDE00.
    if constexpr (sizeof(wchar_t) == 2) {
        if (c >= 0x10000) {
            c -= 0x10000;
            out->push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out->push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
            return;
        }
    }
    out->push_back(static_cast<wchar_t>(c));
}

// The characters XML allows in a document, and so in a character reference.
bool IsXmlChar(char32_t c) {
    // This excludes the other C0 controls, the surrogates, and U+FFFE and U+FFFF.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= kMaxCodePoint);
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes of multi-byte UTF-8 sequences are taken as name characters without further checks.
bool IsNameStart(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}

bool IsNameChar(char c) {
    // Digits, '-' and '.' may follow the first character but cannot start a name.
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Holds a view of the document and one cursor. Every method advances pos and returns false at the
// first error, leaving pos mid-document, so each parser object reads one document.
class CXmlParser {
public:
    explicit CXmlParser(std::string_view document) : text(document) {}

    bool ParseDocument(XmlElement* root) {
        for (char c : text) {
            const auto u = static_cast<unsigned char>(c);
            // Bytes below 0x20 other than tab, LF and CR are refused anywhere in the document,
            // including inside comments and CDATA.
            if (u < 0x20 && !IsSpace(c)) return false;
        }
        if (StartsWith("\xEF\xBB\xBF")) pos += 3;
        // The declaration may only stand first; elsewhere "<?xml" is refused as a reserved target.
        if (StartsWith("<?xml") && pos + 5 < text.size() && (IsSpace(text[pos + 5]) || text[pos + 5] == '?')) {
            // Only the closing "?>" is looked for; the content of the declaration is not checked.
            // "<?xml-stylesheet" fails the space-or-'?' test above and is read as an ordinary
            // processing instruction.
            if (!SkipPast("?>")) return false;
        }
        if (!SkipMisc() || AtEnd() || text[pos] != '<') return false;
        *root = XmlElement{};
        bool selfClosing = false;
        if (!ParseStartTag(root, &selfClosing)) return false;
        if (!selfClosing && !ParseContent(root)) return false;
        // Only white space, comments and processing instructions may follow the root element.
        return SkipMisc() && AtEnd();
    }

private:
    bool AtEnd() const { return pos >= text.size(); }
    bool StartsWith(std::string_view prefix) const { return text.substr(pos).starts_with(prefix); }

    bool SkipSpace() {
        const std::size_t start = pos;
        while (!AtEnd() && IsSpace(text[pos])) ++pos;
        // The result reports whether any space was consumed. ParseStartTag needs this to require a
        // separator before each attribute.
        return pos != start;
    }

    bool SkipPast(std::string_view terminator) {
        const std::size_t found = text.find(terminator, pos);
        if (found == std::string_view::npos) return false;
        // On failure, pos is left where it was.
        pos = found + terminator.size();
        return true;
    }

    bool ParseName(std::string* name) {
        if (AtEnd() || !IsNameStart(text[pos])) return false;
        const std::size_t start = pos;
        while (!AtEnd() && IsNameChar(text[pos])) ++pos;
        name->assign(text.substr(start, pos - start));
        return true;
    }

    // At "<?".
    bool SkipProcessingInstruction() {
        pos += 2;
        std::string target;
        if (!ParseName(&target)) return false;
        // The target "xml" is refused in any letter case.
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l') {
            return false;
        }
        // The target must be followed by white space or by "?>". For example, "<?pi?>" passes,
        // while "<?pi!x?>" is refused.
        if (!StartsWith("?>") && !SkipSpace()) return false;
        return SkipPast("?>");
    }

    // Whitespace, comments and processing instructions before and after the root.
    bool SkipMisc() {
        for (;;) {
            SkipSpace();
            if (StartsWith("<!--")) {
                pos += 4;
                if (!SkipPast("-->")) return false;
            } else if (StartsWith("<?")) {
                if (!SkipProcessingInstruction()) return false;
            } else {
                return true;
            }
        }
    }

    // At '&': appends the referenced character as UTF-8.
    bool ParseReference(std::string* out) {
        // Example: "&#x41;" gives 0x41 and "&#60;" gives 60. Only a lowercase 'x' selects hex.
        ++pos;
        if (!AtEnd() && text[pos] == '#') {
            ++pos;
            const bool hex = !AtEnd() && text[pos] == 'x';
            if (hex) ++pos;
            char32_t value = 0;
            std::size_t digits = 0;
            for (; !AtEnd() && text[pos] != ';'; ++pos, ++digits) {
                const int digit = hex ? HexDigitValue(text[pos]) : (text[pos] >= '0' && text[pos] <= '9' ? text[pos] - '0' : -1);
                if (digit < 0) return false;
                value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
                // Checking after every digit keeps the value at or below 0x10FFFF times 16 plus
                // 15, well within char32_t.
                if (value > kMaxCodePoint) return false;
            }
            // "&#;" fails because it has no digits, and "&#0;" fails the IsXmlChar check.
            if (AtEnd() || digits == 0 || !IsXmlChar(value)) return false;
            ++pos;
            AppendUtf8(value, out);
            return true;
        }
        static constexpr struct {
            std::string_view name;
            char value;
        } kNamedEntities[] = {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
        for (const auto& entity : kNamedEntities) {
            if (StartsWith(entity.name)) {
                pos += entity.name.size();
                out->push_back(entity.value);
                return true;
            }
        }
        // Any other entity name, such as "&nbsp;", is refused.
        return false;
    }

    // Literal tabs and line ends in a value read as spaces, as XML normalizes them;
    // character references to them are kept.
    bool ParseAttributeValue(std::string* value) {
        if (AtEnd() || (text[pos] != '"' && text[pos] != '\'')) return false;
        const char quote = text[pos++];
        for (;;) {
            if (AtEnd()) return false;
            const char c = text[pos];
            if (c == quote) {
                ++pos;
                return true;
            }
            // A raw '<' is not allowed inside a value.
            if (c == '<') return false;
            if (c == '&') {
                if (!ParseReference(value)) return false;
                continue;
            }
            // A CR LF pair is collapsed into a single space.
            if (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
            value->push_back(IsSpace(c) ? ' ' : c);
            ++pos;
        }
    }

    // At '<' of a start tag or empty-element tag.
    bool ParseStartTag(XmlElement* element, bool* selfClosing) {
        ++pos;
        if (!ParseName(&element->name)) return false;
        for (;;) {
            const bool spaced = SkipSpace();
            if (StartsWith("/>")) {
                pos += 2;
                *selfClosing = true;
                return true;
            }
            if (StartsWith(">")) {
                ++pos;
                *selfClosing = false;
                return true;
            }
            // Attributes need white space before them: `<a b="1"c="2">` is refused at c.
            if (!spaced) return false;
            XmlAttribute attribute;
            if (!ParseName(&attribute.name)) return false;
            // A repeated attribute name makes the whole document fail.
            if (element->FindAttribute(attribute.name) != nullptr) return false;
            SkipSpace();
            if (AtEnd() || text[pos] != '=') return false;
            ++pos;
            SkipSpace();
            if (!ParseAttributeValue(&attribute.value)) return false;
            element->attributes.push_back(std::move(attribute));
        }
    }

    // At "</".
    bool ParseEndTag(const std::string& openName) {
        pos += 2;
        std::string name;
        // The end tag must match the open name exactly, including case.
        if (!ParseName(&name) || name != openName) return false;
        SkipSpace();
        if (AtEnd() || text[pos] != '>') return false;
        ++pos;
        return true;
    }

    // The content of root up to its end tag. The open elements are kept on an explicit
    // stack, so a deeply nested document cannot exhaust the call stack. The pointers stay
    // valid: only the innermost open element's children grow.
    bool ParseContent(XmlElement* root) {
        std::vector<XmlElement*> open{root};
        std::string discarded;
        while (!open.empty()) {
            if (AtEnd()) return false;
            const char c = text[pos];
            // References in character data are validated, and then their decoded text is dropped.
            if (c == '&') {
                discarded.clear();
                if (!ParseReference(&discarded)) return false;
            } else if (c != '<') {
                // Character data is skipped one byte at a time.
                ++pos;
            } else if (StartsWith("</")) {
                if (!ParseEndTag(open.back()->name)) return false;
                open.pop_back();
            } else if (StartsWith("<!--")) {
                pos += 4;
                if (!SkipPast("-->")) return false;
            } else if (StartsWith("<![CDATA[")) {
                pos += 9;
                if (!SkipPast("]]>")) return false;
            } else if (StartsWith("<?")) {
                if (!SkipProcessingInstruction()) return false;
            } else {
                // Opening one more element is refused once kMaxXmlDepth elements are already open,
                // counting the root.
                if (open.size() >= static_cast<std::size_t>(kMaxXmlDepth)) return false;
                // The child is appended before its tag is parsed, so a bad tag leaves a partial
                // child in the tree.
                XmlElement* child = &open.back()->children.emplace_back();
                bool selfClosing = false;
                if (!ParseStartTag(child, &selfClosing)) return false;
                // An empty-element tag has no content, so it never becomes the innermost open
                // element.
                if (!selfClosing) open.push_back(child);
            }
        }
        return true;
    }

    std::string_view text;
    std::size_t pos = 0;
};

}  // namespace

const std::string* XmlElement::FindAttribute(std::string_view attributeName) const {
    // Returns the first attribute with that name. The parser never stores duplicates.
    for (const XmlAttribute& attribute : attributes) {
        if (attribute.name == attributeName) return &attribute.value;
    }
    return nullptr;
}

bool ParseXml(std::string_view text, XmlElement* root) {
    if (root == nullptr) return false;
    return CXmlParser(text).ParseDocument(root);
}

std::wstring WideFromUtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    const auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    // Lengths are counted in bytes. The output has at most one or two wchar_t per input byte.
    while (i < text.size()) {
        const unsigned char lead = byteAt(i);
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        // The well-formed sequences of the Unicode standard: the second byte's range depends
        // on the lead, which rules out overlong forms, surrogates and values past U+10FFFF.
        int continuations = 0;
        unsigned char secondLow = 0x80, secondHigh = 0xBF;
        char32_t value = 0;
        // Leads C0 and C1 would only encode overlong forms, and F5 and above would exceed
        // U+10FFFF. All of them, like stray continuation bytes, keep continuations at 0.
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuations = 1;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuations = 2;
            value = lead & 0x0F;
            if (lead == 0xE0) secondLow = 0xA0;
            if (lead == 0xED) secondHigh = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuations = 3;
            value = lead & 0x07;
            if (lead == 0xF0) secondLow = 0x90;
            if (lead == 0xF4) secondHigh = 0x8F;
        }
        ++i;
        // A lead with no continuations gives U+FFFD and consumes just that byte.
        bool complete = continuations > 0;
        for (int k = 0; k < continuations; ++k) {
            const unsigned char low = k == 0 ? secondLow : 0x80;
            const unsigned char high = k == 0 ? secondHigh : 0xBF;
            // A bad continuation byte is not consumed, so the next round reads it as a lead. For
            // example, E2 41 gives U+FFFD followed by 'A'.
            if (i >= text.size() || byteAt(i) < low || byteAt(i) > high) {
                complete = false;
                break;
            }
            // Example: E2 82 AC gives 2, then 130, then (130 << 6) | 0x2C = 0x20AC.
            value = (value << 6) | (byteAt(i) & 0x3F);
            ++i;
        }
        AppendWide(complete ? value : kReplacementCharacter, &out);
    }
    return out;
}

std::string Utf8FromWide(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
        if constexpr (sizeof(wchar_t) == 2) {
            // A high surrogate followed by a low one combines into one code point. For example,
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
                const char32_t low = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i + 1]));
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        // Unpaired surrogates, and values beyond U+10FFFF (possible with a 32-bit wchar_t), are
        // written as U+FFFD.
        AppendUtf8(IsSurrogate(c) || c > kMaxCodePoint ? kReplacementCharacter : c, &out);
    }
    return out;
}

}  // namespace kit
