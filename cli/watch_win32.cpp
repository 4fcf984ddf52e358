#include "cli/watch.h"

#include <cstdio>

namespace cli {

// On Windows, the guard only prints why it cannot run and returns status 2.
int RunGuard(const GuardOptions&, const GuardActions&, volatile std::sig_atomic_t*) {
    std::fputs("tavikmaya: --watch is not available on Windows; run the guard on the Linux file server\n", stderr);
    return 2;
}

}  // namespace cli
