#include "read_ahead.h"

#include <algorithm>
#include <system_error>

namespace maya {
namespace {

template <typename T>
bool Contains(const std::vector<T>& items, const T& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

bool IsDirectoryEntry(const FileInfo& entry) { return entry.kind == Drive || entry.kind == Directory; }

WalkPosition Child(const WalkPosition& parent, std::size_t index) {
    WalkPosition position = parent;
    position.push_back(static_cast<std::uint32_t>(index));
    return position;
}

}  // namespace

bool WalkRules::Enters(const FileInfo& entry, const DirectoryListing& listing,
                       const std::vector<DirIdentity>& ancestors) const {
    if (!listing.identityKnown) return true;
    if (Contains(excludedDevices, listing.identity.device)) return false;
    if (Contains(ancestors, listing.identity)) return false;  // a link back up the tree
    if (entry.kind != Drive && Contains(volumeRoots, listing.identity)) return false;
    return true;
}

// The real file system, until the read-ahead ends: from then on every open and read
// fails, so that a detection under way gives up at its next request.
class CReadAhead::CCancellableFileSystem : public FileSystem {
public:
    void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }

    FileHandle OpenRead(const PathString& path) override {
        return Cancelled() ? kInvalidFile : real_.OpenRead(path);
    }
    FileHandle CreateNew(const PathString& path) override { return real_.CreateNew(path); }
    std::int64_t ReadAt(FileHandle file, std::int64_t offset, void* buffer, std::size_t size) override {
        return Cancelled() ? -1 : real_.ReadAt(file, offset, buffer, size);
    }
    bool Write(FileHandle file, const void* data, std::size_t size) override { return real_.Write(file, data, size); }
    std::int64_t Size(FileHandle file) override { return real_.Size(file); }
    bool Flush(FileHandle file) override { return real_.Flush(file); }
    bool Close(FileHandle file) override { return real_.Close(file); }
    bool RenameNoReplace(const PathString& from, const PathString& to) override {
        return real_.RenameNoReplace(from, to);
    }
    bool RemoveOwnFile(const PathString& path) override { return real_.RemoveOwnFile(path); }
    void SyncParentDirectory(const PathString& path) override { real_.SyncParentDirectory(path); }
    bool GetStamp(FileHandle file, FileStamp* stamp) override { return real_.GetStamp(file, stamp); }
    bool GetStampAt(const PathString& path, FileStamp* stamp) override { return real_.GetStampAt(path, stamp); }
    bool CopyAttributes(FileHandle from, FileHandle to, std::string* failure) override {
        return real_.CopyAttributes(from, to, failure);
    }
    bool LinkNoReplace(const PathString& existing, const PathString& link) override {
        return real_.LinkNoReplace(existing, link);
    }
    bool ReplaceByRename(const PathString& from, const PathString& to) override {
        return real_.ReplaceByRename(from, to);
    }
    bool ExchangeNames(const PathString& a, const PathString& b) override { return real_.ExchangeNames(a, b); }
    bool RemoveUnusedFile(const PathString& path) override { return real_.RemoveUnusedFile(path); }
    LeaseState TryLease(const PathString& path, LeaseKind kind, FileHandle* lease) override {
        return real_.TryLease(path, kind, lease);
    }
    bool LeaseBroken(FileHandle lease, LeaseKind kind) override { return real_.LeaseBroken(lease, kind); }
    void ReleaseLease(FileHandle lease) override { real_.ReleaseLease(lease); }
    bool NextData(FileHandle file, std::int64_t offset, std::int64_t* dataStart, std::int64_t* dataEnd) override {
        return real_.NextData(file, offset, dataStart, dataEnd);
    }
    bool WriteHole(FileHandle file, std::int64_t size) override { return real_.WriteHole(file, size); }
    // A read cut short by the end of the read-ahead is dropped, whatever its reason says.
    std::string LastErrorText() override { return real_.LastErrorText(); }

private:
    bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

    FileSystem& real_ = RealFileSystem();
    std::atomic<bool> cancelled_{false};
};

CReadAhead::CReadAhead(unsigned jobs, WalkRules rules, ReadAheadWork work,
                       std::shared_ptr<const DirectoryListing> targets, std::chrono::nanoseconds worthFrom)
    : threadLimit_(std::max(jobs, 1u)),
      rules_(std::move(rules)),
      work_(std::move(work)),
      // Enough files and folders in hand to keep every thread busy while the walk
      // catches up, and few enough that a halted walk holds little.
      fileLimit_(4 * threadLimit_),
      directoryLimit_(4 * threadLimit_),
      entryLimit_(16384),
      prefetchDepth_(threadLimit_),
      worthFrom_(worthFrom),
      fs_(std::make_unique<CCancellableFileSystem>()) {
    Frame root;
    root.listing = std::move(targets);
    walk_.push_back(root);
    scout_.push_back(root);
    frontier_ = {0};
    worthIt_ = worthFrom_.count() <= 0;
    // Leaning to slow: on a share two slow requests start the pool, while from a
    // cache the quick ones soon outvote it.
    slowVotes_ = kVotes / 4;
    std::lock_guard<std::mutex> lock(mutex_);
    Advance();
}

CReadAhead::~CReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
        fs_->Cancel();
        for (auto& [position, job] : jobs_) job->abandoned = true;
        jobs_.clear();
        queue_.clear();
    }
    workReady_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

std::shared_ptr<const DirectoryListing> CReadAhead::TakeListing(const WalkPosition& position, const FileInfo& entry) {
    std::unique_lock<std::mutex> lock(mutex_);
    frontier_ = position;
    DropBefore(position);
    const auto it = jobs_.find(position);
    if (it != jobs_.end() && it->second->kind == JobKind::List && it->second->entry.path == entry.path) {
        const std::shared_ptr<Job> job = it->second;
        Complete(job, lock);
        Release(*job);
        job->taken = true;  // stays for the scout until the walk is past it
        Advance();
        return job->listing;
    }
    Advance();
    lock.unlock();
    auto listing = std::make_shared<DirectoryListing>();
    const auto started = std::chrono::steady_clock::now();
    work_.listDirectory(entry, listing.get());
    const auto duration = std::chrono::steady_clock::now() - started;
    lock.lock();
    NoteDuration(duration);
    Advance();
    return listing;
}

void CReadAhead::EnterDirectory(const WalkPosition& position, std::shared_ptr<const DirectoryListing> listing) {
    std::lock_guard<std::mutex> lock(mutex_);
    Frame frame;
    frame.position = position;
    frame.listing = std::move(listing);
    walk_.push_back(std::move(frame));
    frontier_ = Child(position, 0);
    DropBefore(frontier_);
    Advance();
}

void CReadAhead::LeaveDirectory() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (walk_.size() < 2) return;
    frontier_ = walk_.back().position;
    ++frontier_.back();
    walk_.pop_back();
    DropBefore(frontier_);
    Advance();
}

bool CReadAhead::BeginExamination(const WalkPosition& position, const FileInfo& entry, Examination* result) {
    std::unique_lock<std::mutex> lock(mutex_);
    frontier_ = position;
    DropBefore(position);
    const auto it = jobs_.find(position);
    const bool same = it != jobs_.end() && it->second->kind == JobKind::Examine &&
                      it->second->entry.path == entry.path && it->second->narrowPath == result->record.path;
    if (!same || it->second->state == JobState::Queued) {
        // Not read ahead, or not yet begun: the walk reads it as quickly itself.
        if (same) Drop(it);
        Advance();
        return false;
    }
    const std::shared_ptr<Job> job = it->second;
    jobDone_.wait(lock, [&] { return job->resolved; });
    result->identified = job->examination.identified;
    result->identity = job->examination.identity;
    result->linkTarget = job->examination.linkTarget;
    return true;
}

void CReadAhead::FinishExamination(const WalkPosition& position, const FileInfo& entry, Examination* result) {
    std::unique_lock<std::mutex> lock(mutex_);
    frontier_ = position;
    const auto it = jobs_.find(position);
    if (it == jobs_.end()) {
        // Only the walk drops jobs, and not between the two parts; should it ever,
        // the file is read now rather than passed as clean.
        lock.unlock();
        ExamineNow(position, entry, result);
        return;
    }
    const std::shared_ptr<Job> job = it->second;
    jobDone_.wait(lock, [&] { return job->state == JobState::Done; });
    Release(*job);
    job->taken = true;
    jobs_.erase(it);
    ++frontier_.back();
    result->record = std::move(job->examination.record);
    result->infected = job->examination.infected;
    result->unreadable = std::move(job->examination.unreadable);
    Advance();
}

void CReadAhead::ExamineNow(const WalkPosition& position, const FileInfo& entry, Examination* result) {
    const auto started = std::chrono::steady_clock::now();
    work_.examineFile(RealFileSystem(), entry, result->record.path, result);
    const auto duration = std::chrono::steady_clock::now() - started;
    std::lock_guard<std::mutex> lock(mutex_);
    NoteDuration(duration);
    frontier_ = position;
    ++frontier_.back();
    DropBefore(frontier_);
    Advance();
}

void CReadAhead::Invalidate() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [position, job] : jobs_) job->abandoned = true;
    jobs_.clear();
    queue_.clear();
    filesAhead_ = directoriesAhead_ = entriesAhead_ = 0;
    ResetScout();
    Advance();
}

void CReadAhead::PoolThread() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idleThreads_;
        workReady_.wait(lock, [this] { return ending_ || !queue_.empty(); });
        --idleThreads_;
        if (ending_) return;
        const std::shared_ptr<Job> job = queue_.front();
        queue_.pop_front();
        if (job->state != JobState::Queued || job->abandoned) continue;  // taken over by the walk, or dropped
        job->state = JobState::Running;
        lock.unlock();
        const std::chrono::nanoseconds duration = Run(*job);
        lock.lock();
        Finish(job, duration);
    }
}

// Runs without the lock: while a job is Running only the thread that runs it writes
// its result, and the walk reads the resolution of an examination only once it is
// in place.
std::chrono::nanoseconds CReadAhead::Run(Job& job) {
    const auto started = std::chrono::steady_clock::now();
    if (job.kind == JobKind::List) {
        auto listing = std::make_shared<DirectoryListing>();
        work_.listDirectory(job.entry, listing.get());
        job.listing = std::move(listing);
    } else {
        work_.resolveFile(job.entry, &job.examination);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job.resolved = true;
        }
        jobDone_.notify_all();
        job.examination.record.path = job.narrowPath;
        work_.examineFile(*fs_, job.entry, job.narrowPath, &job.examination);
    }
    return std::chrono::steady_clock::now() - started;
}

// Most requests to a share are slow; on a busy machine a few quick ones from the cache
// are too, when the thread lost the processor while it ran them. A vote over the
// recent requests tells the two apart where an average would not.
void CReadAhead::NoteDuration(std::chrono::nanoseconds duration) {
    if (worthFrom_.count() <= 0) return;
    slowVotes_ = std::clamp(slowVotes_ + (duration >= worthFrom_ ? 1 : -1), -kVotes, kVotes);
    if (slowVotes_ >= kVotes / 2)
        worthIt_ = true;
    else if (slowVotes_ <= -kVotes / 2)
        worthIt_ = false;
}

void CReadAhead::Finish(const std::shared_ptr<Job>& job, std::chrono::nanoseconds duration) {
    NoteDuration(duration);
    job->state = JobState::Done;
    if (!job->abandoned && job->kind == JobKind::List) entriesAhead_ += job->listing->entries.size();
    jobDone_.notify_all();
    Advance();
}

void CReadAhead::Complete(const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock) {
    if (job->state == JobState::Queued) {
        // Every thread is busy further ahead: reading it here is quicker than waiting.
        job->state = JobState::Running;
        lock.unlock();
        const std::chrono::nanoseconds duration = Run(*job);
        lock.lock();
        Finish(job, duration);
        return;
    }
    jobDone_.wait(lock, [&] { return job->state == JobState::Done; });
}

void CReadAhead::Advance() {
    if (ending_ || !worthIt_) return;
    if (ScoutBehindWalk()) ResetScout();
    while (!scout_.empty()) {
        Frame& top = scout_.back();
        Prefetch(top);
        const std::shared_ptr<const DirectoryListing> listing = top.listing;
        if (top.next >= listing->entries.size()) {
            scout_.pop_back();
            continue;
        }
        const FileInfo& entry = listing->entries[top.next];
        if (rules_.Excludes(entry)) {
            StepScout(top);
            continue;
        }
        WalkPosition position = Child(top.position, top.next);
        if (IsDirectoryEntry(entry)) {
            // The scout goes down only where the walk will: it needs the listing first.
            std::shared_ptr<Job> job;
            const auto it = jobs_.find(position);
            if (it != jobs_.end()) {
                job = it->second;
            } else {
                if (!DirectoryRoom()) return;
                job = Queue(position, JobKind::List, entry, std::string());
            }
            if (job->state != JobState::Done) return;
            const bool enters = rules_.Enters(entry, *job->listing, ScoutAncestors());
            StepScout(top);
            if (enters) {
                Frame inner;
                inner.position = std::move(position);
                inner.listing = job->listing;
                scout_.push_back(std::move(inner));
            }
            continue;
        }
        if (entry.kind == File) {
            std::string narrowPath = NarrowFromNative(entry.path);
            if (work_.readsFile(narrowPath) && jobs_.find(position) == jobs_.end()) {
                if (filesAhead_ >= fileLimit_) return;
                Queue(position, JobKind::Examine, entry, std::move(narrowPath));
            }
        }
        StepScout(top);
    }
}

// Lists the next few subdirectories of a folder at once, so that a walk through many
// small folders waits for several listings at a time.
void CReadAhead::Prefetch(Frame& frame) {
    const std::vector<FileInfo>& entries = frame.listing->entries;
    if (frame.prefetchNext < frame.next) {
        frame.prefetchNext = frame.next;
        frame.prefetchedDirs = 0;
    }
    while (frame.prefetchedDirs < prefetchDepth_ && frame.prefetchNext < entries.size()) {
        const FileInfo& entry = entries[frame.prefetchNext];
        if (Prefetches(entry)) {
            const WalkPosition position = Child(frame.position, frame.prefetchNext);
            if (jobs_.find(position) == jobs_.end()) {
                if (!DirectoryRoom()) return;
                Queue(position, JobKind::List, entry, std::string());
            }
            ++frame.prefetchedDirs;
        }
        ++frame.prefetchNext;
    }
}

void CReadAhead::StepScout(Frame& frame) {
    if (frame.next < frame.prefetchNext && Prefetches(frame.listing->entries[frame.next])) --frame.prefetchedDirs;
    ++frame.next;
}

bool CReadAhead::Prefetches(const FileInfo& entry) const { return IsDirectoryEntry(entry) && !rules_.Excludes(entry); }

bool CReadAhead::ScoutBehindWalk() const {
    if (scout_.empty()) return false;
    return Child(scout_.back().position, scout_.back().next) < frontier_;
}

// Puts the scout where the walk stands: after the walk overtook it, or after a change
// made everything read ahead useless.
void CReadAhead::ResetScout() {
    scout_.clear();
    for (std::size_t depth = 0; depth < walk_.size(); ++depth) {
        Frame frame;
        frame.position = walk_[depth].position;
        frame.listing = walk_[depth].listing;
        if (depth + 1 < walk_.size())
            frame.next = walk_[depth + 1].position.back() + 1;
        else if (frontier_.size() == frame.position.size() + 1)
            frame.next = frontier_.back();
        frame.prefetchNext = frame.next;
        scout_.push_back(std::move(frame));
    }
}

std::vector<DirIdentity> CReadAhead::ScoutAncestors() const {
    std::vector<DirIdentity> ancestors = rules_.baseAncestors;
    for (const Frame& frame : scout_)
        if (frame.listing->identityKnown) ancestors.push_back(frame.listing->identity);
    return ancestors;
}

std::shared_ptr<CReadAhead::Job> CReadAhead::Queue(const WalkPosition& position, JobKind kind, const FileInfo& entry,
                                                   std::string narrowPath) {
    auto job = std::make_shared<Job>();
    job->kind = kind;
    job->entry = entry;
    job->narrowPath = std::move(narrowPath);
    jobs_.emplace(position, job);
    queue_.push_back(job);
    if (kind == JobKind::Examine)
        ++filesAhead_;
    else
        ++directoriesAhead_;
    // Threads start as work comes; a walk over a handful of files starts few.
    if (queue_.size() > idleThreads_ && threads_.size() < threadLimit_) {
        try {
            threads_.emplace_back(&CReadAhead::PoolThread, this);
        } catch (const std::system_error&) {
            // No thread: the walk reads what it needs itself.
        }
    }
    workReady_.notify_one();
    return job;
}

void CReadAhead::Release(Job& job) {
    if (job.kind == JobKind::Examine) {
        --filesAhead_;
    } else {
        --directoriesAhead_;
        if (job.state == JobState::Done) entriesAhead_ -= job.listing->entries.size();
    }
}

void CReadAhead::Drop(JobMap::iterator it) {
    Job& job = *it->second;
    if (!job.taken) Release(job);
    job.abandoned = true;
    jobs_.erase(it);
}

// What the walk has passed it will never ask for: a directory it did not enter, or
// the rest of a walk that a stop ended.
void CReadAhead::DropBefore(const WalkPosition& position) {
    while (!jobs_.empty() && jobs_.begin()->first < position) Drop(jobs_.begin());
}

bool CReadAhead::DirectoryRoom() const {
    return directoriesAhead_ < directoryLimit_ && entriesAhead_ < entryLimit_;
}

}  // namespace maya
