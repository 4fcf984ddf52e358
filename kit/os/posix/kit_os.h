// Native builds: the Windows handle and message types that kit headers name, so that
// the portable part of the kit compiles and is tested here. Nothing on this side
// defines the functions that take them.
#pragma once

#include <cstdint>

struct HWND__;
struct HINSTANCE__;
using HWND = HWND__*;
using HINSTANCE = HINSTANCE__*;
using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
struct MSG;
using LPMSG = MSG*;
