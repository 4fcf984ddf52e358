# The 64-bit build of the same code, which the Windows tests run under Wine.
set(TAVIK_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
