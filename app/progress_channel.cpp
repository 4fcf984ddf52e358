#include "progress_channel.h"

#include <thread>

void CProgressChannel::Open(PostFunction postFunction, AliveFunction aliveFunction) {
    post = std::move(postFunction);
    alive = std::move(aliveFunction);
    closed.store(false, std::memory_order_release);
}

bool CProgressChannel::Post(unsigned code, std::unique_ptr<ProgressEventData> data) {
    if (!post) return false;
    // A window's queue holds a limited number of posted messages; a refused post is
    // retried because a lost message would be a lost row or repair outcome.
    while (!IsClosed() && (!alive || alive())) {
        if (post(code, data.get())) {
            data.release();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void CProgressChannel::OfferScanningPath(unsigned scanningCode, const maya::PathString& path) {
    examined.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> lock(scanningMutex);
        latestScanningPath = path;
    }
    const auto now = std::chrono::steady_clock::now();
    if (scanningPosted && now - lastScanningPost < scanningInterval) return;
    if (scanningPending.exchange(true, std::memory_order_acq_rel)) return;
    scanningPosted = true;
    lastScanningPost = now;
    if (!Post(scanningCode, nullptr)) scanningPending.store(false, std::memory_order_release);
}

maya::PathString CProgressChannel::TakeScanningPath() {
    // Cleared first: a path offered from here on either is returned now or posts anew.
    scanningPending.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(scanningMutex);
    return latestScanningPath;
}
