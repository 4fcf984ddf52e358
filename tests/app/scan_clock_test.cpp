/*
 * Drives the scan clock with explicit time points, so every check is exact and nothing waits on
 * real time; the first test covers start, repeated pause and resume, stop and restart, the second
 * the text FormatElapsed gives.
 */
#include "app/scan_clock.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = CScanClock::Clock;

// Paused time is not counted, double pauses and resumes change nothing, and a stopped
// clock keeps its time.
TEST(ScanClock, CountsRunTimeWithoutPausesAndKeepsItAfterStop) {
    const Clock::time_point t0 = Clock::now();
    CScanClock clock;
    EXPECT_EQ(clock.Elapsed(t0 + 5s), 0s) << "not started";
    clock.Start(t0);
    EXPECT_EQ(clock.Elapsed(t0 + 10s), 10s);
    clock.Pause(t0 + 10s);
    clock.Pause(t0 + 20s);
    EXPECT_EQ(clock.Elapsed(t0 + 70s), 10s) << "standing still while paused";
    clock.Resume(t0 + 70s);
    clock.Resume(t0 + 80s);
    // 35 s is the 10 s before the pause plus the 25 s since the resume at 70 s.
    EXPECT_EQ(clock.Elapsed(t0 + 95s), 35s);
    clock.Stop(t0 + 100s);
    EXPECT_FALSE(clock.IsRunning());
    EXPECT_EQ(clock.Elapsed(t0 + 1000s), 40s);
    clock.Start(t0 + 2000s);
    EXPECT_EQ(clock.Elapsed(t0 + 2001s), 1s) << "a new run starts from zero";
    clock.Pause(t0 + 2002s);
    clock.Stop(t0 + 2100s);
    EXPECT_EQ(clock.Elapsed(t0 + 3000s), 2s) << "stopped while paused";
}

TEST(ScanClock, FormatsHoursMinutesSeconds) {
    const struct {
        Clock::duration elapsed;
        const wchar_t* text;
    } cases[] = {
        {0s, L"00:00:00"},  {999ms, L"00:00:00"}, {59s, L"00:00:59"},          {60s, L"00:01:00"},
        {3599s, L"00:59:59"}, {3600s, L"01:00:00"}, {100h + 1s, L"100:00:01"},
    };
    // Fractions of a second are dropped, so 999 ms shows as 00:00:00, and hours keep counting past
    // two digits: 100 h 1 s reads 100:00:01.
    for (const auto& c : cases) EXPECT_EQ(FormatElapsed(c.elapsed), c.text);
}

}  // namespace
