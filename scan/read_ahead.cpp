#include "read_ahead.h"

#include <algorithm>
#include <cerrno>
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

// The real file system's reading, until the read-ahead ends: from then on every open
// and read fails, so that a detection under way gives up at its next request. Such a
// failure is dropped with the read-ahead, so its code is never shown.
class CReadAhead::CCancellableReader final : public IFileReader {
public:
    CCancellableReader() = default;
    // The same within one folder, cancelled with this one.
    CCancellableReader(std::unique_ptr<IFileReader> listed, std::shared_ptr<std::atomic<bool>> cancelledWith)
        : inFolder(std::move(listed)), real(*inFolder), cancelled(std::move(cancelledWith)) {}

    void Cancel() { cancelled->store(true, std::memory_order_relaxed); }

    IoResult OpenRead(const PathString& path, FileHandle* file) override {
        if (!Cancelled()) return real.OpenRead(path, file);
        *file = kInvalidFile;
        return Ended();
    }
    IoResult ReadAt(FileHandle file, std::int64_t offset, void* buffer, std::size_t size, std::size_t* got) override {
        if (!Cancelled()) return real.ReadAt(file, offset, buffer, size, got);
        *got = 0;
        return Ended();
    }
    IoResult Size(FileHandle file, std::int64_t* size) override { return real.Size(file, size); }
    IoResult GetStamp(FileHandle file, FileStamp* stamp) override { return real.GetStamp(file, stamp); }
    IoResult Close(FileHandle file) override { return real.Close(file); }
    std::unique_ptr<IFileReader> ReaderInFolder(FileHandle folder) override {
        std::unique_ptr<IFileReader> listed = real.ReaderInFolder(folder);
        if (!listed) return nullptr;
        return std::make_unique<CCancellableReader>(std::move(listed), cancelled);
    }

private:
    bool Cancelled() const { return cancelled->load(std::memory_order_relaxed); }
    static IoResult Ended() { return IoResult::Error(ECANCELED); }

    std::unique_ptr<IFileReader> inFolder;
    IFileReader& real = RealFileSystem();
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

CReadAhead::CReadAhead(unsigned jobs, WalkRules rules, ReadAheadWork work,
                       std::shared_ptr<const DirectoryListing> targets, std::chrono::nanoseconds worthFrom)
    : threadLimit(std::max(jobs, 1u)),
      rules(std::move(rules)),
      work(std::move(work)),
      // Enough files and folders in hand to keep every thread busy while the walk
      // catches up, and few enough that a halted walk holds little.
      fileLimit(4 * threadLimit),
      directoryLimit(4 * threadLimit),
      entryLimit(16384),
      worthFrom(worthFrom),
      fs(std::make_unique<CCancellableReader>()) {
    walk.emplace_back();
    frontier = {0};
    worthIt = worthFrom.count() <= 0;
    // Leaning to slow: on a share two slow requests start the pool, while from a
    // cache the quick ones soon outvote it.
    slowVotes = kVotes / 4;
    std::lock_guard<std::mutex> lock(mutex);
    AddKnown(WalkPosition(), std::move(targets));
    Advance();
}

CReadAhead::~CReadAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
        fs->Cancel();
        for (auto& [position, job] : jobs) job->abandoned = true;
        jobs.clear();
        queue.clear();
    }
    workReady.notify_all();
    for (std::thread& thread : threads) thread.join();
}

std::shared_ptr<const DirectoryListing> CReadAhead::TakeListing(const WalkPosition& position, const FileInfo& entry) {
    std::unique_lock<std::mutex> lock(mutex);
    frontier = position;
    DropBefore(position);
    auto it = jobs.find(position);
    if (it != jobs.end() && it->second->kind == JobKind::List && it->second->entry.path == entry.path) {
        const std::shared_ptr<Job> job = it->second;
        Complete(job, lock);
        // Only the walk drops jobs, so it is still there.
        it = jobs.find(position);
        if (it != jobs.end() && it->second == job) Remove(it, false);
        Advance();
        return job->listing;
    }
    // The walk lists it itself; the look-ahead goes on from the entry after it.
    ++frontier.back();
    Advance();
    lock.unlock();
    auto listing = std::make_shared<DirectoryListing>();
    const auto started = std::chrono::steady_clock::now();
    work.listDirectory(entry, listing.get());
    const auto duration = std::chrono::steady_clock::now() - started;
    lock.lock();
    NoteDuration(duration);
    Advance();
    return listing;
}

void CReadAhead::EnterDirectory(const WalkPosition& position, std::shared_ptr<const DirectoryListing> listing) {
    std::lock_guard<std::mutex> lock(mutex);
    walk.push_back(position);
    frontier = Child(position, 0);
    const auto directory = known.find(position);
    if (directory == known.end() || directory->second.listing != listing) {
        // The walk listed it itself: whatever was read below another listing goes.
        DropBelow(position);
        AddKnown(position, std::move(listing));
    }
    DropBefore(frontier);
    Advance();
}

void CReadAhead::LeaveDirectory() {
    std::lock_guard<std::mutex> lock(mutex);
    if (walk.size() < 2) return;
    frontier = walk.back();
    ++frontier.back();
    walk.pop_back();
    DropBefore(frontier);
    Advance();
}

bool CReadAhead::BeginExamination(const WalkPosition& position, const FileInfo& entry, Examination* result) {
    std::unique_lock<std::mutex> lock(mutex);
    frontier = position;
    DropBefore(position);
    const auto it = jobs.find(position);
    const bool same = it != jobs.end() && it->second->kind == JobKind::Examine &&
                      it->second->entry.path == entry.path && it->second->narrowPath == result->record.path;
    if (!same || it->second->state == JobState::Queued) {
        // Not read ahead, or not yet begun: the walk reads it as quickly itself, so
        // the look-ahead goes on from the entry after it.
        if (same) Remove(it, true);
        ++frontier.back();
        Advance();
        return false;
    }
    const std::shared_ptr<Job> job = it->second;
    jobDone.wait(lock, [&] { return job->resolved; });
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
    std::unique_lock<std::mutex> lock(mutex);
    frontier = position;
    auto it = jobs.find(position);
    if (it == jobs.end()) {
        // Only the walk drops jobs, and not between the two parts; should it ever,
        // the file is read now rather than passed as clean.
        lock.unlock();
        ExamineNow(position, entry, result);
        return;
    }
    const std::shared_ptr<Job> job = it->second;
    jobDone.wait(lock, [&] { return job->state == JobState::Done; });
    it = jobs.find(position);
    if (it != jobs.end() && it->second == job) Remove(it, false);
    ++frontier.back();
    result->record = std::move(job->examination.record);
    result->infected = job->examination.infected;
    result->unreadable = std::move(job->examination.unreadable);
    result->read = job->examination.read;
    Advance();
}

void CReadAhead::ExamineNow(const WalkPosition& position, const FileInfo& entry, Examination* result) {
    const auto started = std::chrono::steady_clock::now();
    work.examineFile(RealFileSystem(), entry, result->record.path, result);
    const auto duration = std::chrono::steady_clock::now() - started;
    std::lock_guard<std::mutex> lock(mutex);
    NoteDuration(duration);
    frontier = position;
    ++frontier.back();
    DropBefore(frontier);
    Advance();
}

void CReadAhead::Invalidate() {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [position, job] : jobs) job->abandoned = true;
    jobs.clear();
    queue.clear();
    filesAhead = directoriesAhead = entriesAhead = 0;
    // The walk keeps the listings it holds; everything else is read again, from where
    // the walk stands.
    std::vector<std::pair<WalkPosition, std::shared_ptr<const DirectoryListing>>> walkIsIn;
    for (const auto& [position, directory] : known)
        if (IsPrefix(position, frontier)) walkIsIn.emplace_back(position, directory.listing);
    known.clear();
    lookAt.clear();
    for (auto& [position, listing] : walkIsIn) AddKnown(position, std::move(listing));
    Advance();
}

void CReadAhead::PoolThread() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        ++idleThreads;
        workReady.wait(lock, [this] { return ending || !queue.empty(); });
        --idleThreads;
        if (ending) return;
        // The job the walk will come to first.
        const std::shared_ptr<Job> job = queue.begin()->second;
        queue.erase(queue.begin());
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
        work.listDirectory(job.entry, listing.get());
        job.listing = std::move(listing);
    } else {
        work.resolveFile(job.entry, &job.examination);
        {
            std::lock_guard<std::mutex> lock(mutex);
            job.resolved = true;
        }
        jobDone.notify_all();
        job.examination.record.path = job.narrowPath;
        work.examineFile(*fs, job.entry, job.narrowPath, &job.examination);
    }
    return std::chrono::steady_clock::now() - started;
}

// Most requests to a share are slow; on a busy machine a few quick ones from the cache
// are too, when the thread lost the processor while it ran them. A vote over the
// recent requests tells the two apart where an average would not.
void CReadAhead::NoteDuration(std::chrono::nanoseconds duration) {
    if (worthFrom.count() <= 0) return;
    slowVotes = std::clamp(slowVotes + (duration >= worthFrom ? 1 : -1), -kVotes, kVotes);
    if (slowVotes >= kVotes / 2)
        worthIt = true;
    else if (slowVotes <= -kVotes / 2)
        worthIt = false;
}

void CReadAhead::Finish(const std::shared_ptr<Job>& job, std::chrono::nanoseconds duration) {
    NoteDuration(duration);
    job->state = JobState::Done;
    if (!job->abandoned && job->kind == JobKind::List) {
        entriesAhead += job->listing->entries.size();
        // A directory the walk will enter: its own folders and files can be read now,
        // long before the walk comes to them.
        if (known.count(Parent(job->position)) &&
            rules.Enters(job->entry, *job->listing, AncestorsOf(job->position)))
            AddKnown(job->position, job->listing);
    }
    jobDone.notify_all();
    Advance();
}

void CReadAhead::Complete(const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock) {
    if (job->state == JobState::Queued) {
        // Every thread is busy further ahead: reading it here is quicker than waiting.
        const auto queued = queue.find(job->position);
        if (queued != queue.end() && queued->second == job) queue.erase(queued);
        job->state = JobState::Running;
        lock.unlock();
        const std::chrono::nanoseconds duration = Run(*job);
        lock.lock();
        Finish(job, duration);
        return;
    }
    jobDone.wait(lock, [&] { return job->state == JobState::Done; });
}

void CReadAhead::Advance() {
    if (ending || !worthIt) return;
    while (!lookAt.empty()) {
        const WalkPosition position = *lookAt.begin();
        const auto directory = known.find(Parent(position));
        if (position < frontier) {
            // The walk is further on in this directory, or past it.
            if (IsPrefix(directory->first, frontier))
                CatchUp(directory);
            else
                Forget(directory);
            continue;
        }
        const FileInfo& entry = directory->second.listing->entries[directory->second.next];
        if (!rules.Excludes(entry) && !jobs.count(position)) {
            if (IsDirectoryEntry(entry)) {
                if (!DirectoryRoom() && !YieldRoom(position, JobKind::List)) return;
                Queue(position, JobKind::List, entry, std::string());
            } else if (entry.kind == File) {
                std::string narrowPath = NarrowFromNative(entry.path);
                if (work.readsFile(narrowPath)) {
                    if (filesAhead >= fileLimit && !YieldRoom(position, JobKind::Examine)) return;
                    Queue(position, JobKind::Examine, entry, std::move(narrowPath));
                }
            }
        }
        StepOn(directory);
    }
}

void CReadAhead::AddKnown(const WalkPosition& position, std::shared_ptr<const DirectoryListing> listing) {
    const auto directory = known.find(position);
    if (directory != known.end()) Forget(directory);
    const bool empty = listing->entries.empty();
    known[position] = KnownDirectory{std::move(listing), 0};
    if (!empty) lookAt.insert(Child(position, 0));
}

void CReadAhead::Forget(KnownMap::iterator it) {
    lookAt.erase(Child(it->first, it->second.next));
    known.erase(it);
}

void CReadAhead::StepOn(KnownMap::iterator it) {
    KnownDirectory& directory = it->second;
    lookAt.erase(Child(it->first, directory.next));
    ++directory.next;
    if (directory.next < directory.listing->entries.size()) lookAt.insert(Child(it->first, directory.next));
}

void CReadAhead::CatchUp(KnownMap::iterator it) {
    KnownDirectory& directory = it->second;
    const std::size_t depth = it->first.size();
    std::size_t next = frontier[depth];
    if (frontier.size() > depth + 1) ++next;  // the walk is inside that entry, and has its listing
    lookAt.erase(Child(it->first, directory.next));
    directory.next = std::max(directory.next, next);
    if (directory.next < directory.listing->entries.size()) lookAt.insert(Child(it->first, directory.next));
}

std::vector<DirIdentity> CReadAhead::AncestorsOf(const WalkPosition& position) const {
    std::vector<DirIdentity> ancestors = rules.baseAncestors;
    WalkPosition above;
    for (std::size_t depth = 0; depth + 1 < position.size(); ++depth) {
        above.push_back(position[depth]);
        const auto directory = known.find(above);
        if (directory != known.end() && directory->second.listing->identityKnown)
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
    jobs.emplace(position, job);
    queue.emplace(position, job);
    if (kind == JobKind::Examine)
        ++filesAhead;
    else
        ++directoriesAhead;
    // Threads start as work comes; a walk over a few files starts few threads.
    if (queue.size() > idleThreads && threads.size() < threadLimit) {
        try {
            threads.emplace_back(&CReadAhead::PoolThread, this);
        } catch (const std::system_error&) {
            // No thread: the walk reads what it needs itself.
        }
    }
    workReady.notify_one();
    return job;
}

void CReadAhead::Remove(JobMap::iterator it, bool abandon) {
    const std::shared_ptr<Job> job = it->second;
    if (job->kind == JobKind::Examine) {
        --filesAhead;
    } else {
        --directoriesAhead;
        if (job->state == JobState::Done) entriesAhead -= job->listing->entries.size();
    }
    if (abandon) job->abandoned = true;
    const auto queued = queue.find(it->first);
    if (queued != queue.end() && queued->second == job) queue.erase(queued);
    jobs.erase(it);
}

// What the walk has passed: a directory it did not enter, the rest of a walk that a
// stop ended, and the directories it has left.
void CReadAhead::DropBefore(const WalkPosition& position) {
    while (!jobs.empty() && jobs.begin()->first < position) Remove(jobs.begin(), true);
    for (auto it = known.begin(); it != known.end() && it->first < position;) {
        if (IsPrefix(it->first, position))
            ++it;  // the walk is in it
        else
            Forget(it++);
    }
}

void CReadAhead::DropBelow(const WalkPosition& position) {
    const WalkPosition first = Child(position, 0);
    for (auto it = jobs.lower_bound(first); it != jobs.end() && IsPrefix(position, it->first);)
        Remove(it++, true);
    for (auto it = known.lower_bound(first); it != known.end() && IsPrefix(position, it->first);) Forget(it++);
}

// Listings finish out of order, so work further on may have taken the room that work
// the walk needs sooner now wants. The furthest job of that kind that no thread has
// begun gives way, and its directory's look-ahead steps back to it. Finished
// examinations never give way (that would read a file twice); instead a file that
// fewer than the limit's examinations precede may still be read, up to twice the
// limit in all.
bool CReadAhead::YieldRoom(const WalkPosition& position, JobKind kind) {
    for (auto it = jobs.rbegin(); it != jobs.rend() && position < it->first; ++it) {
        if (it->second->kind != kind || it->second->state != JobState::Queued) continue;
        const WalkPosition yielded = it->first;
        Remove(std::next(it).base(), true);
        const auto directory = known.find(Parent(yielded));
        if (directory != known.end() && directory->second.next > yielded.back()) {
            lookAt.erase(Child(directory->first, directory->second.next));
            directory->second.next = yielded.back();
            lookAt.insert(yielded);
        }
        return kind == JobKind::Examine ? filesAhead < fileLimit : DirectoryRoom();
    }
    if (kind != JobKind::Examine || filesAhead >= 2 * fileLimit) return false;
    std::size_t before = 0;
    for (auto it = jobs.begin(); it != jobs.end() && it->first < position; ++it)
        if (it->second->kind == JobKind::Examine && ++before >= fileLimit) return false;
    return true;
}

bool CReadAhead::DirectoryRoom() const {
    return directoriesAhead < directoryLimit && entriesAhead < entryLimit;
}

}  // namespace maya
