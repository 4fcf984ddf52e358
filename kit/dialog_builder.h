// Builds a control tree from a layout file of the resource package.
#pragma once

#include <string>

#include "controls.h"

class IDialogBuilderCallback {
public:
    // A control for an element the kit does not know, or null.
    virtual CControlUI* CreateControl(const wchar_t* className) = 0;

protected:
    ~IDialogBuilderCallback() = default;
};

class CDialogBuilder {
public:
    // Reads the layout file (a package file), applies the root
    // Window element's settings, Font, Default and Style elements to the manager, and returns
    // the tree's root control: the Window's only control child, or a vertical layout holding
    // several. Null when the file is missing, the XML broken or no control can be built.
    // With a parent, the root is added to it (a container).
    CControlUI* Create(const std::wstring& xmlFile, IDialogBuilderCallback* callback = nullptr,
                       CPaintManagerUI* manager = nullptr, CControlUI* parent = nullptr);
};
