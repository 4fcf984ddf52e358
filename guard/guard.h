// The guard, tavikmaya --watch: after the sweep it keeps watching the swept trees and
// has every Maya file examined, through the sweep's own repair path, as soon as its
// writer is done with it. Linux only; elsewhere it says so and does not start.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "engine/native_path.h"

namespace guard {

struct GuardOptions {
    std::vector<maya::PathString> roots;     // the folders to guard, as given
    std::vector<maya::PathString> excludes;  // --exclude patterns: never watched, never examined
    bool quiet = false;                      // no "watching N folders under PATH" lines
};

// What the guard asks of the cleaner; each runs on the calling thread and returns
// when its reports are out.
struct GuardActions {
    // The first sweep, exactly as without --watch; calls meanwhile every few
    // milliseconds until it is over, so that events are read during it too.
    std::function<void(const std::function<void()>& meanwhile)> sweepAll;
    // Files examined, reported and repaired as a sweep would, in one run, several at
    // once; each only if ready(path) holds just before. Calls meanwhile every few
    // milliseconds until the run is over.
    std::function<void(const std::vector<maya::PathString>&, const std::function<bool(const maya::PathString&)>& ready,
                       const std::function<void()>& meanwhile)>
        sweepFiles;
    std::function<void()> reopenLog;                    // SIGHUP: the log was rotated
    std::function<void(const std::string&)> say;        // a whole line for standard error
};

// Places a watch on every folder of the roots, runs the first sweep, tells the
// service manager it is ready and guards until SIGTERM or SIGINT, which set *stop (the
// flag the sweeps check between files). The exit status: 0 once stopped, 2 when it
// could not start or a guarded folder went away. Mounts and unmounts below the roots
// are noticed through the mount table and what they bring is watched and swept.
int RunGuard(const GuardOptions& options, const GuardActions& actions, std::atomic<int>* stop);

}  // namespace guard
