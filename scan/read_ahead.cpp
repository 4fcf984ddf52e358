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

WalkPosition Parent(const WalkPosition& position) { return WalkPosition(position.begin(), position.end() - 1); }

// Whether position lies at or below prefix in the tree.
bool IsPrefix(const WalkPosition& prefix, const WalkPosition& position) {
    return prefix.size() <= position.size() && std::equal(prefix.begin(), prefix.end(), position.begin());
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
    CCancellableFileSystem() = default;
    // The same within one folder, cancelled with this one.
    CCancellableFileSystem(std::unique_ptr<FileSystem> inFolder, std::shared_ptr<std::atomic<bool>> cancelled)
        : inFolder_(std::move(inFolder)), real_(*inFolder_), cancelled_(std::move(cancelled)) {}

    void Cancel() { cancelled_->store(true, std::memory_order_relaxed); }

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
    bool NameTaken(const PathString& path) override { return real_.NameTaken(path); }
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
    bool RemoveUnusedFile(const PathString& path, const FileStamp& unchanged) override {
        return real_.RemoveUnusedFile(path, unchanged);
    }
    bool ListFolder(const PathString& path, std::vector<PathString>* names) override {
        return real_.ListFolder(path, names);
    }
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
    std::unique_ptr<FileSystem> InFolder(FileHandle folder) override {
        std::unique_ptr<FileSystem> inFolder = real_.InFolder(folder);
        if (!inFolder) return nullptr;
        return std::make_unique<CCancellableFileSystem>(std::move(inFolder), cancelled_);
    }

private:
    bool Cancelled() const { return cancelled_->load(std::memory_order_relaxed); }

    std::unique_ptr<FileSystem> inFolder_;
    FileSystem& real_ = RealFileSystem();
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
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
      worthFrom_(worthFrom),
      fs_(std::make_unique<CCancellableFileSystem>()) {
    walk_.emplace_back();
    frontier_ = {0};
    worthIt_ = worthFrom_.count() <= 0;
    // Leaning to slow: on a share two slow requests start the pool, while from a
    // cache the quick ones soon outvote it.
    slowVotes_ = kVotes / 4;
    std::lock_guard<std::mutex> lock(mutex_);
    AddKnown(WalkPosition(), std::move(targets));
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
    auto it = jobs_.find(position);
    if (it != jobs_.end() && it->second->kind == JobKind::List && it->second->entry.path == entry.path) {
        const std::shared_ptr<Job> job = it->second;
        Complete(job, lock);
        // Only the walk drops jobs, so it is still there.
        it = jobs_.find(position);
        if (it != jobs_.end() && it->second == job) Remove(it, false);
        Advance();
        return job->listing;
    }
    // The walk lists it itself; the look-ahead goes on from the entry after it.
    ++frontier_.back();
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
    walk_.push_back(position);
    frontier_ = Child(position, 0);
    const auto directory = known_.find(position);
    if (directory == known_.end() || directory->second.listing != listing) {
        // The walk listed it itself: whatever was read below another listing goes.
        DropBelow(position);
        AddKnown(position, std::move(listing));
    }
    DropBefore(frontier_);
    Advance();
}

void CReadAhead::LeaveDirectory() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (walk_.size() < 2) return;
    frontier_ = walk_.back();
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
        // Not read ahead, or not yet begun: the walk reads it as quickly itself, so
        // the look-ahead goes on from the entry after it.
        if (same) Remove(it, true);
        ++frontier_.back();
        Advance();
        return false;
    }
    const std::shared_ptr<Job> job = it->second;
    jobDone_.wait(lock, [&] { return job->resolved; });
    result->identified = job->examination.identified;
    result->identity = job->examination.identity;
    result->linkTarget = job->examination.linkTarget;
    result->passedOver = job->examination.passedOver;
    result->notFollowed = job->examination.notFollowed;
    result->found = job->examination.found;
    result->unchanged = job->examination.unchanged;
    return true;
}

void CReadAhead::FinishExamination(const WalkPosition& position, const FileInfo& entry, Examination* result) {
    std::unique_lock<std::mutex> lock(mutex_);
    frontier_ = position;
    auto it = jobs_.find(position);
    if (it == jobs_.end()) {
        // Only the walk drops jobs, and not between the two parts; should it ever,
        // the file is read now rather than passed as clean.
        lock.unlock();
        ExamineNow(position, entry, result);
        return;
    }
    const std::shared_ptr<Job> job = it->second;
    jobDone_.wait(lock, [&] { return job->state == JobState::Done; });
    it = jobs_.find(position);
    if (it != jobs_.end() && it->second == job) Remove(it, false);
    ++frontier_.back();
    result->record = std::move(job->examination.record);
    result->infected = job->examination.infected;
    result->unreadable = std::move(job->examination.unreadable);
    result->read = job->examination.read;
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
    // The walk keeps the listings it holds; everything else is read again, from where
    // the walk stands.
    std::vector<std::pair<WalkPosition, std::shared_ptr<const DirectoryListing>>> walkIsIn;
    for (const auto& [position, directory] : known_)
        if (IsPrefix(position, frontier_)) walkIsIn.emplace_back(position, directory.listing);
    known_.clear();
    lookAt_.clear();
    for (auto& [position, listing] : walkIsIn) AddKnown(position, std::move(listing));
    Advance();
}

void CReadAhead::PoolThread() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idleThreads_;
        workReady_.wait(lock, [this] { return ending_ || !queue_.empty(); });
        --idleThreads_;
        if (ending_) return;
        // The job the walk will come to first.
        const std::shared_ptr<Job> job = queue_.begin()->second;
        queue_.erase(queue_.begin());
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
    if (!job->abandoned && job->kind == JobKind::List) {
        entriesAhead_ += job->listing->entries.size();
        // A directory the walk will enter: its own folders and files can be read now,
        // long before the walk comes to them.
        if (known_.count(Parent(job->position)) &&
            rules_.Enters(job->entry, *job->listing, AncestorsOf(job->position)))
            AddKnown(job->position, job->listing);
    }
    jobDone_.notify_all();
    Advance();
}

void CReadAhead::Complete(const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock) {
    if (job->state == JobState::Queued) {
        // Every thread is busy further ahead: reading it here is quicker than waiting.
        const auto queued = queue_.find(job->position);
        if (queued != queue_.end() && queued->second == job) queue_.erase(queued);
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
    while (!lookAt_.empty()) {
        const WalkPosition position = *lookAt_.begin();
        const auto directory = known_.find(Parent(position));
        if (position < frontier_) {
            // The walk is further on in this directory, or past it.
            if (IsPrefix(directory->first, frontier_))
                CatchUp(directory);
            else
                Forget(directory);
            continue;
        }
        const FileInfo& entry = directory->second.listing->entries[directory->second.next];
        if (!rules_.Excludes(entry) && !jobs_.count(position)) {
            if (IsDirectoryEntry(entry)) {
                if (!DirectoryRoom() && !YieldRoom(position, JobKind::List)) return;
                Queue(position, JobKind::List, entry, std::string());
            } else if (entry.kind == File) {
                std::string narrowPath = NarrowFromNative(entry.path);
                if (work_.readsFile(narrowPath)) {
                    if (filesAhead_ >= fileLimit_ && !YieldRoom(position, JobKind::Examine)) return;
                    Queue(position, JobKind::Examine, entry, std::move(narrowPath));
                }
            }
        }
        StepOn(directory);
    }
}

void CReadAhead::AddKnown(const WalkPosition& position, std::shared_ptr<const DirectoryListing> listing) {
    const auto directory = known_.find(position);
    if (directory != known_.end()) Forget(directory);
    const bool empty = listing->entries.empty();
    known_[position] = KnownDirectory{std::move(listing), 0};
    if (!empty) lookAt_.insert(Child(position, 0));
}

void CReadAhead::Forget(KnownMap::iterator it) {
    lookAt_.erase(Child(it->first, it->second.next));
    known_.erase(it);
}

void CReadAhead::StepOn(KnownMap::iterator it) {
    KnownDirectory& directory = it->second;
    lookAt_.erase(Child(it->first, directory.next));
    ++directory.next;
    if (directory.next < directory.listing->entries.size()) lookAt_.insert(Child(it->first, directory.next));
}

void CReadAhead::CatchUp(KnownMap::iterator it) {
    KnownDirectory& directory = it->second;
    const std::size_t depth = it->first.size();
    std::size_t next = frontier_[depth];
    if (frontier_.size() > depth + 1) ++next;  // the walk is inside that entry, and has its listing
    lookAt_.erase(Child(it->first, directory.next));
    directory.next = std::max(directory.next, next);
    if (directory.next < directory.listing->entries.size()) lookAt_.insert(Child(it->first, directory.next));
}

std::vector<DirIdentity> CReadAhead::AncestorsOf(const WalkPosition& position) const {
    std::vector<DirIdentity> ancestors = rules_.baseAncestors;
    WalkPosition above;
    for (std::size_t depth = 0; depth + 1 < position.size(); ++depth) {
        above.push_back(position[depth]);
        const auto directory = known_.find(above);
        if (directory != known_.end() && directory->second.listing->identityKnown)
            ancestors.push_back(directory->second.listing->identity);
    }
    return ancestors;
}

std::shared_ptr<CReadAhead::Job> CReadAhead::Queue(const WalkPosition& position, JobKind kind, const FileInfo& entry,
                                                   std::string narrowPath) {
    auto job = std::make_shared<Job>();
    job->position = position;
    job->kind = kind;
    job->entry = entry;
    job->narrowPath = std::move(narrowPath);
    jobs_.emplace(position, job);
    queue_.emplace(position, job);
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

void CReadAhead::Remove(JobMap::iterator it, bool abandon) {
    const std::shared_ptr<Job> job = it->second;
    if (job->kind == JobKind::Examine) {
        --filesAhead_;
    } else {
        --directoriesAhead_;
        if (job->state == JobState::Done) entriesAhead_ -= job->listing->entries.size();
    }
    if (abandon) job->abandoned = true;
    const auto queued = queue_.find(it->first);
    if (queued != queue_.end() && queued->second == job) queue_.erase(queued);
    jobs_.erase(it);
}

// What the walk has passed: a directory it did not enter, the rest of a walk that a
// stop ended, and the directories it has left.
void CReadAhead::DropBefore(const WalkPosition& position) {
    while (!jobs_.empty() && jobs_.begin()->first < position) Remove(jobs_.begin(), true);
    for (auto it = known_.begin(); it != known_.end() && it->first < position;) {
        if (IsPrefix(it->first, position))
            ++it;  // the walk is in it
        else
            Forget(it++);
    }
}

void CReadAhead::DropBelow(const WalkPosition& position) {
    const WalkPosition first = Child(position, 0);
    for (auto it = jobs_.lower_bound(first); it != jobs_.end() && IsPrefix(position, it->first);)
        Remove(it++, true);
    for (auto it = known_.lower_bound(first); it != known_.end() && IsPrefix(position, it->first);) Forget(it++);
}

// Listings finish out of order, so work further on may have taken the room that work
// the walk needs sooner now wants. The furthest job of that kind that no thread has
// begun gives way, and its directory's look-ahead steps back to it. Finished
// examinations never give way (that would read a file twice); instead a file that
// fewer than the limit's examinations precede may still be read, up to twice the
// limit in all.
bool CReadAhead::YieldRoom(const WalkPosition& position, JobKind kind) {
    for (auto it = jobs_.rbegin(); it != jobs_.rend() && position < it->first; ++it) {
        if (it->second->kind != kind || it->second->state != JobState::Queued) continue;
        const WalkPosition yielded = it->first;
        Remove(std::next(it).base(), true);
        const auto directory = known_.find(Parent(yielded));
        if (directory != known_.end() && directory->second.next > yielded.back()) {
            lookAt_.erase(Child(directory->first, directory->second.next));
            directory->second.next = yielded.back();
            lookAt_.insert(yielded);
        }
        return kind == JobKind::Examine ? filesAhead_ < fileLimit_ : DirectoryRoom();
    }
    if (kind != JobKind::Examine || filesAhead_ >= 2 * fileLimit_) return false;
    std::size_t before = 0;
    for (auto it = jobs_.begin(); it != jobs_.end() && it->first < position; ++it)
        if (it->second->kind == JobKind::Examine && ++before >= fileLimit_) return false;
    return true;
}

bool CReadAhead::DirectoryRoom() const {
    return directoriesAhead_ < directoryLimit_ && entriesAhead_ < entryLimit_;
}

}  // namespace maya
