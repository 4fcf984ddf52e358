// A small reader for the UTF-8 XML of the window layouts: elements and attributes
// into a tree; text, CDATA, comments and processing instructions are passed over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kit {

struct XmlAttribute {
    std::string name;
    std::string value;  // entities and character references decoded, UTF-8
};

struct XmlElement {
    std::string name;
    std::vector<XmlAttribute> attributes;  // in document order
    std::vector<XmlElement> children;      // elements only
    // Exact name; null when absent.
    const std::string* FindAttribute(std::string_view attributeName) const;
};

// Elements may nest this deep, the root counting as one; deeper documents are refused.
inline constexpr int kMaxXmlDepth = 256;

// Parses a whole document: an optional byte-order mark and XML declaration, comments,
// processing instructions and whitespace around one root element. False on anything
// malformed, a document type declaration included; *root is then unspecified.
bool ParseXml(std::string_view text, XmlElement* root);

// UTF-8 to UTF-16 where wchar_t has 16 bits, UTF-32 elsewhere; each maximal ill-formed
// subsequence becomes one U+FFFD.
std::wstring WideFromUtf8(std::string_view text);
// Unpaired surrogates and values beyond U+10FFFF become U+FFFD.
std::string Utf8FromWide(std::wstring_view text);

}  // namespace kit
