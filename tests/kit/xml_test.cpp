/*
 * Tests kit::ParseXml, the element tree it fills and the UTF-8 and wide-string converters. Dump
 * flattens a parsed tree into one line that is compared with an expected string. Tables of
 * accepted and refused documents cover declarations, comments, processing instructions, quoting,
 * entity and character references, whitespace in attribute values and the kMaxXmlDepth nesting
 * limit. Further tests check that FindAttribute matches names exactly, and that WideFromUtf8 and
 * Utf8FromWide replace ill-formed input with U+FFFD.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/xml_reader.h"

namespace {

// The tree in one line: name{attr=value,...}(children) — braces and parentheses only when non-empty.
std::string Dump(const kit::XmlElement& element) {
    // Only element names and attributes are printed. Text and CDATA never appear, so
    // "<a>text<b/></a>" dumps as "a(b)".
    std::string out = element.name;
    if (!element.attributes.empty()) {
        out += '{';
        // Attributes print in the order the vector holds them; the expected strings assume
        // document order.
        for (std::size_t i = 0; i < element.attributes.size(); ++i) {
            if (i > 0) out += ',';
            // Values are printed as stored, i.e. after references are decoded, so the output may
            // contain '<', '&' or quotes.
            out += element.attributes[i].name + "=" + element.attributes[i].value;
        }
        out += '}';
    }
    if (!element.children.empty()) {
        out += '(';
        for (std::size_t i = 0; i < element.children.size(); ++i) {
            if (i > 0) out += ' ';
            out += Dump(element.children[i]);
        }
        out += ')';
    }
    return out;
}

// depth opening tags, followed by as many closing tags only when closed is true. Nested(2, false)
// is "<e><e>", which is never closed.
std::string Nested(int depth, bool closed) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<e>";
    if (closed) {
        for (int i = 0; i < depth; ++i) s += "</e>";
    }
    return s;
}

// Text and CDATA are accepted but leave no trace in the dump. In attribute values, a newline, a
// tab and CR LF each turn into one space, while a character reference to a newline stays a
// newline.
TEST(Xml, ParsesGoodDocuments) {
    const struct {
        std::string document;
        std::string tree;
    } cases[] = {
        {"<a/>", "a"},
        {"<a></a>", "a"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Window size=\"708,477\"/>\n",
         "Window{size=708,477}"},
        {"<?xml version='1.0'?><a/>", "a"},
        {"<!-- before --><?editor keep?>\n<a><!--x--><b/><?p?><c></c><!-- between --></a><!-- after -->\n\t",
         "a(b c)"},
        {"<a x=\"1\" y='2' z = \"it's\" w='say \"hi\"'/>", "a{x=1,y=2,z=it's,w=say \"hi\"}"},
        {"<a v=\"&lt;&gt;&amp;&quot;&apos;\"/>", "a{v=<>&\"'}"},
        {"<a v='&#65;&#x42;&#x4e2d;&#25991;&#x1F600;&#x10FFFF;'/>",
         "a{v=AB\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF}"},
        {"<Button text=\"\xE5\xBC\x80\xE5\xA7\x8B\xE6\x89\xAB\xE6\x8F\x8F\"/>",
         "Button{text=\xE5\xBC\x80\xE5\xA7\x8B\xE6\x89\xAB\xE6\x8F\x8F}"},
        {"<a v=\"line\nnext\ttab\r\nend&#10;kept\"/>", "a{v=line next tab end\nkept}"},
        {"<a>text &amp; more<b>in<![CDATA[<not a=\"tag\"> & ]]>b</b>tail &#x4e2d;<c/></a>", "a(b c)"},
        {"<a\n  x=\"1\"\t>\n</a >", "a{x=1}"},
        {"<ns:a-b.c_d x:y=\"1\" _z=\"\"/>", "ns:a-b.c_d{x:y=1,_z=}"},
        {"<?xml-stylesheet href=\"s\"?><a/>", "a"},
        {"<a>]]&gt; > '\"</a>", "a"},
        {"<r><p><q/><q k='v'/></p><p/></r>", "r(p(q q{k=v}) p)"},
    };
    for (const auto& c : cases) {
        kit::XmlElement root;
        // The document is printed on failure so the failing case can be told apart.
        ASSERT_TRUE(kit::ParseXml(c.document, &root)) << c.document;
        EXPECT_EQ(Dump(root), c.tree) << c.document;
    }
}

// Refused inputs include empty and whitespace-only input, mismatched or unclosed tags, bad names,
// bad quoting, duplicate attributes, unknown or malformed references, characters outside the
// allowed range, a second root or stray text, a DOCTYPE, a declaration that is misplaced or
// repeated, a doubled byte order mark and nesting one level past the limit.
TEST(Xml, RefusesBadDocuments) {
    const std::string cases[] = {
        "",
        " \n",
        "<a>",
        "<a></b>",
        "<a><b></a></b>",
        "</a>",
        "<a></a",
        "<a/ >",
        "< a/>",
        "<1a/>",
        "<a x=\"1/>",
        "<a x='1\"/>",
        "<a x=1/>",
        "<a x/>",
        "<a x=\"1\" x=\"2\"/>",
        "<a x=\"1\"y=\"2\"/>",
        "<a x=\"<\"/>",
        "<a x=\"&nbsp;\"/>",
        "<a x=\"&amp\"/>",
        "<a x=\"a & b\"/>",
        "<a x=\"&#;\"/>",
        "<a x=\"&#x;\"/>",
        "<a x=\"&#X41;\"/>",
        "<a x=\"&#x4G;\"/>",
        "<a x=\"&#0;\"/>",
        "<a x=\"&#1;\"/>",
        "<a x=\"&#xD800;\"/>",
        "<a x=\"&#xFFFE;\"/>",
        "<a x=\"&#x110000;\"/>",
        "<a x=\"&#99999999999999999999999;\"/>",
        "<a>&bogus;</a>",
        "<a>a & b</a>",
        "<a/><b/>",
        "<a/>junk",
        "text<a/>",
        "<!-- unterminated",
        "<a/><!-- unterminated",
        "<a><!-- x </a>",
        "<a><![CDATA[ x </a>",
        "<a><?pi x</a>",
        "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><a/>",
        " <?xml version=\"1.0\"?><a/>",
        "<a><?XML x?></a>",
        "<?xml version=\"1.0\"",
        "<!DOCTYPE a><a/>",
        "<a><!ELEMENT a></a>",
        "\xEF\xBB\xBF\xEF\xBB\xBF<a/>",
        std::string("<a>\0</a>", 8),
        "<a>\x01</a>",
        "<a x=\"\x1b\"/>",
        Nested(kit::kMaxXmlDepth + 1, true),
    };
    for (const std::string& document : cases) {
        kit::XmlElement root;
        EXPECT_FALSE(kit::ParseXml(document, &root)) << document;
    }
    kit::XmlElement root;
    // A null output pointer is refused even for a well-formed document.
    EXPECT_FALSE(kit::ParseXml("<a/>", nullptr));
}

TEST(Xml, NestingIsBoundedWithoutRecursion) {
    kit::XmlElement root;
    // Exactly kMaxXmlDepth levels is still accepted, which makes the limit inclusive.
    ASSERT_TRUE(kit::ParseXml(Nested(kit::kMaxXmlDepth, true), &root));
    int depth = 1;
    // The count starts at 1 for the root and follows the first child down to the leaf.
    for (const kit::XmlElement* e = &root; !e->children.empty(); e = &e->children.front()) ++depth;
    EXPECT_EQ(depth, kit::kMaxXmlDepth);
    // 100000 levels is refused whether or not the tags are closed, and the test process survives
    // such depth.
    EXPECT_FALSE(kit::ParseXml(Nested(100000, true), &root));
    EXPECT_FALSE(kit::ParseXml(Nested(100000, false), &root));
}

// Lookup is case-sensitive and whole-name only. An attribute present with an empty value still
// yields a pointer, to an empty string.
TEST(Xml, FindAttributeMatchesExactName) {
    kit::XmlElement root;
    ASSERT_TRUE(kit::ParseXml("<a name=\"one\" Name=\"two\" empty=\"\"/>", &root));
    ASSERT_NE(root.FindAttribute("name"), nullptr);
    EXPECT_EQ(*root.FindAttribute("name"), "one");
    EXPECT_EQ(*root.FindAttribute("Name"), "two");
    ASSERT_NE(root.FindAttribute("empty"), nullptr);
    EXPECT_EQ(*root.FindAttribute("empty"), "");
    EXPECT_EQ(root.FindAttribute("NAME"), nullptr);
    EXPECT_EQ(root.FindAttribute("nam"), nullptr);
}

// A valid lead cut short by a wrong or missing byte costs one U+FFFD. A byte that can begin no
// allowed sequence costs one per byte. The split literal "a\xFF" "b" stops the hex escape from
// swallowing the b.
TEST(Utf8, ConvertsToWideReplacingIllFormedSequences) {
    // Wide literals encode astral characters as the platform's wchar_t does: a pair or one unit.
    const struct {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"", L""},
        {"plain", L"plain"},
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", L"\u00E9\u4E2D\U0001F600"},
        {"\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
        {"a\xFF" "b", L"a\uFFFD" L"b"},
        {"\xC0\xAF", L"\uFFFD\uFFFD"},                   // overlong
        {"\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},         // overlong
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},         // encoded surrogate
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xE4\xB8" "x", L"\uFFFDx"},                     // truncated: one replacement
        {"\xF0\x9F\x98", L"\uFFFD"},                      // truncated at the end
        {"\x80\xBF", L"\uFFFD\uFFFD"},                    // lone continuations
        {"\xF5\x80", L"\uFFFD\uFFFD"},
    };
    // The input bytes are printed on failure to identify the case.
    for (const auto& c : cases) {
        EXPECT_EQ(kit::WideFromUtf8(c.utf8), c.wide) << c.utf8;
    }
}

// Each unpaired surrogate unit, high or low, becomes its own three-byte U+FFFD. A doubled high
// surrogate therefore gives two of them.
TEST(Utf8, ConvertsFromWide) {
    const struct {
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {L"", ""},
        {L"plain", "plain"},
        {L"\u00E9\u4E2D\U0001F600\U0010FFFF", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {std::wstring(1, static_cast<wchar_t>(0xD800)) + L"b", "\xEF\xBF\xBD" "b"},  // unpaired high surrogate
        {L"a" + std::wstring(1, static_cast<wchar_t>(0xDC00)), "a\xEF\xBF\xBD"},       // unpaired low surrogate
        {std::wstring(2, static_cast<wchar_t>(0xDBFF)), "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kit::Utf8FromWide(c.wide), c.utf8);
        // Well-formed text survives the round trip.
        if (c.utf8.find("\xEF\xBF\xBD") == std::string::npos) {
            // Only cases without a replacement are checked back, because U+FFFD cannot restore the
            // unit it stood for.
            EXPECT_EQ(kit::WideFromUtf8(c.utf8), c.wide);
        }
    }
}

}  // namespace
