/*
 * Measures a scan's run time as the time since start less every paused span, and freezes the value
 * at Stop. Also formats a duration as hh:mm:ss.
 */
#include "scan_clock.h"

#include <cstdio>

void CScanClock::Start(Clock::time_point now) {
    started = now;
    pausedTotal = Clock::duration::zero();
    paused = false;
    running = true;
    final = Clock::duration::zero();
}

void CScanClock::Pause(Clock::time_point now) {
    if (!running || paused) return;
    paused = true;
    pausedSince = now;
}

void CScanClock::Resume(Clock::time_point now) {
    if (!running || !paused) return;
    paused = false;
    // Each pause adds its span exactly once. For example, a pause at 10 s resumed at 14 s adds 4
    // s.
    pausedTotal += now - pausedSince;
}

void CScanClock::Stop(Clock::time_point now) {
    if (!running) return;
    final = Elapsed(now);
    running = false;
}

CScanClock::Clock::duration CScanClock::Elapsed(Clock::time_point now) const {
    if (!running) return final;
    // While paused, the end is pinned at the pause start, so the shown time stands still. For
    // example, a start at 0 s with 4 s paused gives 26 s at 30 s.
    const Clock::time_point end = paused ? pausedSince : now;
    const Clock::duration elapsed = end - started - pausedTotal;
    return elapsed < Clock::duration::zero() ? Clock::duration::zero() : elapsed;
}

std::wstring FormatElapsed(CScanClock::Clock::duration elapsed) {
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    wchar_t text[32];
    // For example, 3725 s gives 01:02:05.
    std::swprintf(text, 32, L"%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}
