#include "app/progress_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An ASCII path in the platform's own form.
maya::PathString P(const std::string& ascii) { return maya::PathString(ascii.begin(), ascii.end()); }

constexpr unsigned kScanning = 0;
constexpr unsigned kInfected = 1;

// A window's message queue as the worker sees it: it refuses posts once it holds
// capacity messages, like a thread's queue at its quota.
class FakeQueue {
public:
    explicit FakeQueue(std::size_t capacity) : capacity(capacity) {}
    ~FakeQueue() {
        for (auto& message : messages) delete message.second;
    }

    bool Post(unsigned code, ProgressEventData* data) {
        std::lock_guard<std::mutex> lock(mutex);
        ++attempts;
        if (messages.size() >= capacity) return false;
        messages.emplace_back(code, data);
        if (code == kScanning) maxScanningQueued = std::max(maxScanningQueued, ++scanningQueued);
        changed.notify_all();
        return true;
    }

    // The window thread's side: waits up to timeout for the next message.
    bool Take(unsigned* code, std::unique_ptr<ProgressEventData>* data, std::chrono::milliseconds timeout = 1s) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, timeout, [this] { return !messages.empty(); })) return false;
        *code = messages.front().first;
        data->reset(messages.front().second);
        messages.pop_front();
        if (*code == kScanning) --scanningQueued;
        return true;
    }

    std::size_t Attempts() {
        std::lock_guard<std::mutex> lock(mutex);
        return attempts;
    }
    std::size_t MaxScanningQueued() {
        std::lock_guard<std::mutex> lock(mutex);
        return maxScanningQueued;
    }

    CProgressChannel::PostFunction Poster() {
        return [this](unsigned code, ProgressEventData* data) { return Post(code, data); };
    }

private:
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<unsigned, ProgressEventData*>> messages;
    std::size_t attempts = 0;
    std::size_t scanningQueued = 0;
    std::size_t maxScanningQueued = 0;
};

std::unique_ptr<ProgressEventData> Event(const std::string& path, maya::RepairedResult result = maya::NotInfected) {
    auto data = std::make_unique<ProgressEventData>();
    data->path = P(path);
    data->result = result;
    return data;
}

// The worker outruns a window whose queue holds only 50 messages: every one of 20,000
// events arrives, once, in order, with its own data.
TEST(ProgressChannel, EveryEventArrivesThroughAFullQueue) {
    FakeQueue queue(50);
    CProgressChannel channel;
    channel.Open(queue.Poster(), [] { return true; });
    constexpr int kEvents = 20000;
    std::thread worker([&] {
        for (int i = 0; i < kEvents; ++i) {
            if (!channel.Post(kInfected, Event("D:\\f" + std::to_string(i) + ".ma", maya::Repaired))) return;
        }
    });
    int received = 0;
    unsigned code = 0;
    std::unique_ptr<ProgressEventData> data;
    while (received < kEvents && queue.Take(&code, &data)) {
        const std::string expected = "D:\\f" + std::to_string(received) + ".ma";
        if (code != kInfected || !data || data->path != P(expected) || data->result != maya::Repaired) {
            ADD_FAILURE() << "message " << received << " is not " << expected;
            channel.Close();  // lets the worker go
            break;
        }
        ++received;
        if (received % 1000 == 0) std::this_thread::sleep_for(2ms);  // the window is busy now and then
    }
    worker.join();
    EXPECT_EQ(received, kEvents);
    EXPECT_GT(queue.Attempts(), static_cast<std::size_t>(kEvents)) << "the queue never refused a post";
    EXPECT_FALSE(queue.Take(&code, &data, 0ms));
}

// A post that waits for room gives up when the window closes the channel or is gone;
// the copy it carried is freed (the leak checker of the sanitizer build sees it).
TEST(ProgressChannel, RetryEndsWhenTheWindowStopsReading) {
    struct Case {
        const char* name;
        bool closeChannel;  // otherwise the window disappears
    };
    for (const Case& c : {Case{"closed", true}, Case{"window gone", false}}) {
        FakeQueue queue(0);
        std::atomic<bool> windowAlive{true};
        CProgressChannel channel;
        channel.Open(queue.Poster(), [&] { return windowAlive.load(); });
        std::atomic<bool> done{false};
        bool delivered = true;
        std::thread worker([&] {
            delivered = channel.Post(kInfected, Event("D:\\stuck.ma"));
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (queue.Attempts() < 3 && !done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_FALSE(done) << c.name << ": gave up while the window was still there";
        if (c.closeChannel) {
            channel.Close();
        } else {
            windowAlive = false;
        }
        worker.join();
        EXPECT_FALSE(delivered) << c.name;
        const std::size_t attempts = queue.Attempts();
        EXPECT_FALSE(channel.Post(kInfected, Event("D:\\later.ma"))) << c.name;
        EXPECT_EQ(queue.Attempts(), attempts) << c.name << ": posted after the end";
    }
}

// Scanning reports are coalesced: never more than one waits in the queue, and the
// window always shows the latest path, also the very last one.
TEST(ProgressChannel, ScanningKeepsOneMessageInFlightAndShowsTheLatestPath) {
    FakeQueue queue(100000);
    CProgressChannel channel(0ms);
    channel.Open(queue.Poster(), [] { return true; });
    constexpr int kFiles = 100000;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        for (int i = 0; i < kFiles; ++i) channel.OfferScanningPath(kScanning, P("D:\\f" + std::to_string(i)));
        finished = true;
    });
    unsigned code = 0;
    std::unique_ptr<ProgressEventData> data;
    maya::PathString shown;
    int handled = 0;
    for (;;) {
        const bool workerDone = finished.load();
        if (!queue.Take(&code, &data, 10ms)) {
            if (workerDone) break;
            continue;
        }
        EXPECT_EQ(code, kScanning);
        EXPECT_FALSE(data);
        shown = channel.TakeScanningPath();
        ++handled;
    }
    worker.join();
    EXPECT_EQ(shown, P("D:\\f" + std::to_string(kFiles - 1)));
    EXPECT_EQ(channel.ExaminedCount(), static_cast<std::uint64_t>(kFiles)) << "every file offered is counted";
    EXPECT_EQ(queue.MaxScanningQueued(), 1u);
    EXPECT_GE(handled, 1);
}

// Within the interval a scanning report is only remembered, not posted.
TEST(ProgressChannel, ScanningPostsAtMostOncePerInterval) {
    FakeQueue queue(100);
    CProgressChannel channel(1h);
    channel.Open(queue.Poster(), [] { return true; });
    for (int i = 0; i < 1000; ++i) {
        channel.OfferScanningPath(kScanning, P("D:\\f" + std::to_string(i)));
        if (i == 0) {
            unsigned code = 0;
            std::unique_ptr<ProgressEventData> data;
            ASSERT_TRUE(queue.Take(&code, &data));
            EXPECT_EQ(channel.TakeScanningPath(), P("D:\\f0"));
        }
    }
    EXPECT_EQ(queue.Attempts(), 1u);
    EXPECT_EQ(channel.TakeScanningPath(), P("D:\\f999"));
    EXPECT_EQ(channel.ExaminedCount(), 1000u);
    channel.ResetExaminedCount();
    EXPECT_EQ(channel.ExaminedCount(), 0u);
}

}  // namespace
