// Installs the program's crash filter and then faults, on the first thread or (with the
// argument "thread") on another one. The filter must leave "<executable path>.dmp" and
// end the process with exit code 0; any other ending returns 3.
#include <windows.h>

#include <cstring>
#include <thread>

#include "app/crash_dump.h"

namespace {

// Read through a volatile pointer so that the compiler keeps the faulting write.
int* volatile faultAddress = nullptr;

void Fault() { *faultAddress = 1; }

}  // namespace

int main(int argc, char** argv) {
    ::SetUnhandledExceptionFilter(CrashDumpFilter);
    if (argc > 1 && std::strcmp(argv[1], "thread") == 0) {
        std::thread faulting(Fault);
        faulting.join();
    } else {
        Fault();
    }
    return 3;
}
