/*
 * On Windows, RunGuard only reports that watching is unavailable and returns 2.
 */
#include "guard/guard.h"

namespace guard {

int RunGuard(const GuardOptions&, const GuardActions& actions, std::atomic<int>*) {
    actions.say("tavikmaya: --watch is not available on Windows; run the guard on the Linux file server\n");
    return 2;
}

}  // namespace guard
