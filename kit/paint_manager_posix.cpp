// Native builds have no window: the paint manager's window hooks do nothing, and the
// module handle is only stored.
#include "paint_manager.h"

namespace kit {

namespace {
HINSTANCE moduleInstance = nullptr;
}

struct CPaintManagerUI::PlatformState {};

void CPaintManagerUI::PlatformStateDeleter::operator()(PlatformState* state) const { delete state; }

void CPaintManagerUI::SetInstance(HINSTANCE instance) { moduleInstance = instance; }

HINSTANCE CPaintManagerUI::GetInstance() { return moduleInstance; }

void CPaintManagerUI::PlatformInvalidate(const UiRect&) {}

void CPaintManagerUI::PlatformSetCapture(bool) {}

void CPaintManagerUI::PlatformResize(UiSize) {}

void CPaintManagerUI::PlatformDestroy() {}

}  // namespace kit
