/*
 * Turns a layout XML file into a tree of controls. LoadLayout reads the file through the paint
 * manager's resource loading, parses it and converts it into wide-text LayoutNode trees, which it
 * keeps in one static cache shared by every call. Create then hands a root Window element's Font,
 * Default and Style children and window attributes to the manager, builds each remaining element
 * through BuildControl and NewControl, and wraps several top controls in one vertical layout.
 * Settings go to the manager before any control is built, because BuildControl looks up defaults
 * by element name as each control is made.
 */
#include "dialog_builder.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "paint_manager.h"
#include "xml_reader.h"

namespace {

// A layout element with its texts already wide, as the controls take them.
struct LayoutNode {
    // The element's tag, matched case-sensitively against the class names in NewControl.
    std::wstring name;
    // Kept in document order with duplicates; BuildControl applies every copy in turn, so the last
    // one wins there, while FindAttribute returns the first.
    std::vector<std::pair<std::wstring, std::wstring>> attributes;
    std::vector<LayoutNode> children;
};

// Recursive, so its depth follows the XML nesting; every name and value is converted once here,
// not each time a control is built.
LayoutNode ToLayoutNode(const kit::XmlElement& element) {
    LayoutNode node;
    node.name = kit::WideFromUtf8(element.name);
    node.attributes.reserve(element.attributes.size());
    for (const kit::XmlAttribute& attribute : element.attributes) {
        node.attributes.emplace_back(kit::WideFromUtf8(attribute.name), kit::WideFromUtf8(attribute.value));
    }
    node.children.reserve(element.children.size());
    for (const kit::XmlElement& child : element.children) node.children.push_back(ToLayoutNode(child));
    return node;
}

// Parsed layouts by file name. A package never changes while it is set, so its layouts are
// kept by package generation; a file on disk may change, so its bytes are read again and
// compared (parsing and converting are what a row built ten thousand times must not repeat).
struct CachedLayout {
    // The package generation at load time; zero marks a file read from disk, which is then checked
    // by comparing bytes.
    std::uint64_t generation = 0;
    std::string bytes;  // files from disk only
    // Shared, so a caller keeps a tree alive even after a newer load replaces this entry.
    std::shared_ptr<const LayoutNode> root;
};

std::shared_ptr<const LayoutNode> LoadLayout(const std::wstring& file) {
    static std::map<std::wstring, CachedLayout> cache;
    const std::uint64_t generation = CPaintManagerUI::GetResourceZipGeneration();
    auto it = cache.find(file);
    // A package hit needs no read at all; a new generation, or a file now on disk, falls through
    // and loads again.
    if (it != cache.end() && generation != 0 && it->second.generation == generation) return it->second.root;
    std::string bytes;
    // A missing file returns null and leaves any older entry in place.
    if (!CPaintManagerUI::LoadResourceFile(file, &bytes)) return nullptr;
    // The disk file is still read, but equal bytes reuse the parsed tree and skip parsing and
    // converting.
    if (it != cache.end() && generation == 0 && it->second.generation == 0 && it->second.bytes == bytes) {
        return it->second.root;
    }
    kit::XmlElement element;
    // Broken XML returns null without caching anything, so the next call tries again.
    if (!kit::ParseXml(bytes, &element)) return nullptr;
    auto root = std::make_shared<const LayoutNode>(ToLayoutNode(element));
    CachedLayout& entry = cache[file];
    entry.generation = generation;
    // Package entries are checked by generation alone, so only disk entries keep their bytes.
    entry.bytes = generation == 0 ? std::move(bytes) : std::string();
    entry.root = root;
    return root;
}

// Names must match exactly; any other name goes to the callback, and with no callback the element
// yields null.
CControlUI* NewControl(const std::wstring& className, IDialogBuilderCallback* callback) {
    if (className == L"Control") return new CControlUI;
    if (className == L"Label") return new CLabelUI;
    if (className == L"Text") return new CTextUI;
    if (className == L"Button") return new CButtonUI;
    if (className == L"Container") return new CContainerUI;
    if (className == L"VerticalLayout") return new CVerticalLayoutUI;
    if (className == L"HorizontalLayout") return new CHorizontalLayoutUI;
    if (className == L"TabLayout") return new CTabLayoutUI;
    if (className == L"List") return new CListUI;
    if (className == L"ListHeader") return new CListHeaderUI;
    if (className == L"ListContainerElement") return new CListContainerElementUI;
    if (className == L"ScrollBar") return new CScrollBarUI;
    return callback != nullptr ? callback->CreateControl(className.c_str()) : nullptr;
}

// Order matters: manager first, then the manager's defaults for this element name, then the
// element's own attributes, so its own values override the defaults.
CControlUI* BuildControl(const LayoutNode& node, IDialogBuilderCallback* callback, CPaintManagerUI* manager) {
    CControlUI* control = NewControl(node.name, callback);
    if (control == nullptr) return nullptr;  // an element nobody knows is left out, with its children
    if (manager != nullptr) {
        // Known early, so that styles and the defaults of parts (a list's scroll bar) apply.
        control->SetManager(manager, nullptr);
        if (const std::wstring* defaults = manager->GetDefaultAttributeList(node.name)) {
            control->ApplyAttributeList(*defaults);
        }
    }
    for (const auto& [attrName, value] : node.attributes) control->SetAttribute(attrName, value);
    // Children are built only when the control is a container; under any other control they are
    // dropped.
    if (auto* container = dynamic_cast<IContainerUI*>(control)) {
        for (const LayoutNode& child : node.children) {
            // A child that cannot be built is skipped while its siblings are still added.
            if (CControlUI* built = BuildControl(child, callback, manager)) container->Add(built);
        }
    }
    return control;
}

// Linear search with exact, case-sensitive names; null when the attribute is absent.
const std::wstring* FindAttribute(const LayoutNode& node, const wchar_t* attrName) {
    for (const auto& [name, value] : node.attributes) {
        if (name == attrName) return &value;
    }
    return nullptr;
}

// Each attribute is read on its own; a value that fails to parse is ignored and leaves that
// manager setting untouched.
void ApplyWindowSettings(const LayoutNode& window, CPaintManagerUI& manager) {
    for (const auto& [name, value] : window.attributes) {
        UiSize size;
        UiRect rect;
        if (name == L"size" && kit::ParseSize(value, &size)) manager.SetInitSize(size);
        if (name == L"caption" && kit::ParseRect(value, &rect)) manager.SetCaptionRect(rect);
        if (name == L"sizebox" && kit::ParseRect(value, &rect)) manager.SetSizeBox(rect);
        if (name == L"roundcorner" && kit::ParseSize(value, &size)) manager.SetRoundCorner(size);
        if (name == L"mininfo" && kit::ParseSize(value, &size)) manager.SetMinInfo(size);
        if (name == L"maxinfo" && kit::ParseSize(value, &size)) manager.SetMaxInfo(size);
        if (name == L"layeredimage") manager.SetLayeredImage(value);
    }
    // Only direct children of the Window are read; any child name other than these three is left
    // for the control builder.
    for (const LayoutNode& child : window.children) {
        if (child.name == L"Font") {
            const std::wstring* id = FindAttribute(child, L"id");
            int fontId = 0;
            // A Font without a numeric id is skipped entirely.
            if (id == nullptr || !kit::ParseInt(*id, &fontId)) continue;
            kit::UiFont font;
            for (const auto& [name, value] : child.attributes) {
                if (name == L"name") font.name = value;
                if (name == L"size") kit::ParseInt(value, &font.size);
                if (name == L"bold") kit::ParseBool(value, &font.bold);
                if (name == L"underline") kit::ParseBool(value, &font.underline);
                if (name == L"italic") kit::ParseBool(value, &font.italic);
            }
            manager.AddFont(fontId, font);
        } else if (child.name == L"Default" || child.name == L"Style") {
            const std::wstring* name = FindAttribute(child, L"name");
            const std::wstring* value = FindAttribute(child, L"value");
            // Default and Style each need both name and value, or the element is ignored.
            if (name == nullptr || value == nullptr) continue;
            if (child.name == L"Default") {
                manager.AddDefaultAttributeList(*name, *value);
            } else {
                manager.AddStyle(*name, *value);
            }
        }
    }
}

// The same three names ApplyWindowSettings reads, so they are never built as controls.
bool IsWindowSetting(const LayoutNode& node) {
    return node.name == L"Font" || node.name == L"Default" || node.name == L"Style";
}

}  // namespace

CControlUI* CDialogBuilder::Create(const std::wstring& xmlFile, IDialogBuilderCallback* callback, CPaintManagerUI* manager,
                                   CControlUI* parent) {
    const std::shared_ptr<const LayoutNode> layout = LoadLayout(xmlFile);
    if (!layout) return nullptr;

    std::vector<CControlUI*> built;
    // A root that is not a Window is built as the single control of the file, with no window
    // settings applied.
    if (layout->name == L"Window") {
        // Fonts, defaults and styles first, wherever they stand, so every control sees them.
        if (manager != nullptr) ApplyWindowSettings(*layout, *manager);
        for (const LayoutNode& child : layout->children) {
            if (IsWindowSetting(child)) continue;
            if (CControlUI* control = BuildControl(child, callback, manager)) built.push_back(control);
        }
    } else if (CControlUI* control = BuildControl(*layout, callback, manager)) {
        built.push_back(control);
    }
    if (built.empty()) return nullptr;

    CControlUI* root = built.front();
    // For example, a Window with a Font and two HorizontalLayout children yields one new vertical
    // layout holding both layouts.
    if (built.size() > 1) {
        auto* column = new CVerticalLayoutUI;
        column->SetManager(manager, nullptr);
        for (CControlUI* control : built) column->Add(control);
        root = column;
    }
    if (parent != nullptr) {
        auto* container = dynamic_cast<IContainerUI*>(parent);
        // A parent that is not a container cannot take the tree, so the whole built tree is
        // deleted and null is returned.
        if (container == nullptr) {
            delete root;
            return nullptr;
        }
        if (!container->Add(root)) return nullptr;
    }
    return root;
}
