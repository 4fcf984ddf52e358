// The time a scan has run, without the time it stood paused, and its "hh:mm:ss" form.
#pragma once

#include <chrono>
#include <string>

class CScanClock {
public:
    using Clock = std::chrono::steady_clock;

    // A new run from now: nothing counted yet, not paused.
    void Start(Clock::time_point now);
    // A pause while paused, or a resume while running, changes nothing.
    void Pause(Clock::time_point now);
    void Resume(Clock::time_point now);
    // The run is over: the time stays as it is at now.
    void Stop(Clock::time_point now);
    Clock::duration Elapsed(Clock::time_point now) const;
    bool IsRunning() const { return running; }

private:
    Clock::time_point started{};
    Clock::duration pausedTotal{};
    Clock::time_point pausedSince{};
    bool paused = false;
    bool running = false;
    Clock::duration final{};
};

// Whole seconds as "hh:mm:ss"; the hours go past 99 rather than wrap.
std::wstring FormatElapsed(CScanClock::Clock::duration elapsed);
