// The skin package: the ZIP resource that holds every layout and image of the window.
#pragma once

#include <windows.h>

// Hands the program's instance and a lasting copy of its "ZIPRES" resource 104 to the
// window kit. False only when the resource is missing.
bool LoadSkinPackage(HINSTANCE instance);
