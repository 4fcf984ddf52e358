#include "app/skin_package.h"

#include <cstring>

#include "kit/paint_manager.h"

bool LoadSkinPackage(HINSTANCE instance) {
    CPaintManagerUI::SetInstance(instance);
    HRSRC resource = ::FindResourceW(instance, MAKEINTRESOURCEW(104), L"ZIPRES");
    if (!resource) return false;
    HGLOBAL loaded = ::LoadResource(instance, resource);
    if (!loaded) return true;
    const DWORD size = ::SizeofResource(instance, resource);
    if (size == 0) return true;
    const void* bytes = ::LockResource(loaded);
    if (!bytes) return true;
    // The kit reads from this copy for as long as the process lives; it is never freed.
    void* package = ::HeapAlloc(::GetProcessHeap(), 0, size);
    if (!package) return true;
    std::memcpy(package, bytes, size);
    CPaintManagerUI::SetResourceZip(package, size);
    return true;
}
