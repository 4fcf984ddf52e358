// Windows: the kit's handle and message types are the system's own.
#pragma once

#include <windows.h>
