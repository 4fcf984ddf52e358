// How scan progress travels from the worker thread to the window thread. Every
// event that changes a row or the view is delivered, however fast the worker goes
// and however full the window's queue is; the "scanning" status is coalesced so that
// the queue never fills with it and the window stays free to paint and take input.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/infection.h"
#include "engine/native_path.h"

// The data one progress message carries: the file's native path as the walk found it
// (wide on Windows, so that every name shows in its own characters), the repair result
// and, for a failed repair, why it failed (UTF-8, the system's words where it gave any).
struct ProgressEventData {
    maya::PathString path;
    maya::RepairedResult result = maya::NotInfected;
    std::string reason;
};

class CProgressChannel {
public:
    // Hands one message to the window thread; on success the message owns data
    // (which may be null). False when the system refused the message.
    using PostFunction = std::function<bool(unsigned code, ProgressEventData* data)>;
    // Whether the receiving window still exists.
    using AliveFunction = std::function<bool()>;

    // minScanningInterval: the shortest time between two scanning messages, so that
    // the window thread always finds moments with an empty queue to paint and take input.
    explicit CProgressChannel(std::chrono::milliseconds minScanningInterval = std::chrono::milliseconds(100))
        : scanningInterval(minScanningInterval) {}

    // Called on the window thread before the worker can report.
    void Open(PostFunction post, AliveFunction alive);

    // Worker thread. Delivers code with data, retrying a refused post after a short
    // sleep until it is accepted, the window is gone or the channel is closed. True
    // when delivered; otherwise data has been freed here.
    bool Post(unsigned code, std::unique_ptr<ProgressEventData> data);

    // Worker thread. Counts one file examined, remembers path as the latest one and posts
    // scanningCode (without data) only when no scanning message is pending and the
    // interval has passed.
    void OfferScanningPath(unsigned scanningCode, const maya::PathString& path);

    // Window thread, on a scanning message: clears the pending mark, then returns the
    // latest path offered.
    maya::PathString TakeScanningPath();

    // Files offered since the last reset; any thread.
    std::uint64_t ExaminedCount() const { return examined.load(std::memory_order_acquire); }
    // Window thread, before a run starts.
    void ResetExaminedCount() { examined.store(0, std::memory_order_release); }

    // Window thread, before it waits for the worker: from now on nothing is posted and
    // a post that is retrying gives up, so the worker never waits for a window that
    // has stopped reading its queue.
    void Close() { closed.store(true, std::memory_order_release); }
    bool IsClosed() const { return closed.load(std::memory_order_acquire); }

private:
    PostFunction post;
    AliveFunction alive;
    std::atomic<bool> closed{false};

    const std::chrono::milliseconds scanningInterval;
    std::mutex scanningMutex;
    maya::PathString latestScanningPath;  // guarded by scanningMutex
    std::atomic<std::uint64_t> examined{0};
    std::atomic<bool> scanningPending{false};
    bool scanningPosted = false;                             // worker thread only
    std::chrono::steady_clock::time_point lastScanningPost;  // worker thread only
};
