#include "guard/guard_events.h"

#include <algorithm>

#include "engine/detect.h"
#include "scan/name_pattern.h"

namespace guard {

bool IsMayaName(const std::string& path) { return maya::FileTypeForPath(path, nullptr); }

std::vector<GuardAnswer> CGuardEvents::Handle(const GuardEvent& event) {
    if (event.kind == EventKind::Overflow) {
        overflowed = true;
        return {};
    }
    // A watch removed already: what it still reports is about a folder left behind.
    const auto folder = folders.find(event.watch);
    if (folder == folders.end()) return {};
    if (event.kind == EventKind::WatchGone) {
        folders.erase(folder);
        return {};
    }
    if (event.kind == EventKind::FolderGone) {
        // A folder below a root goes with its parent's report, or with the watch's end.
        if (roots.count(event.watch)) return {{AnswerKind::RootGone, folder->second}};
        return {};
    }
    if (event.name.empty() || maya::NameMatchesAny(excludes, event.name)) return {};
    const std::string path = maya::JoinPath(folder->second, event.name);
    if (event.folder) {
        if (event.kind == EventKind::MovedOut) return Forget(path);
        if (event.kind == EventKind::Created || event.kind == EventKind::MovedIn)
            return {{AnswerKind::WatchAndSweep, path}};
        return {};
    }
    if (!IsMayaName(path)) return {};
    if (event.kind == EventKind::Written || event.kind == EventKind::MovedIn) {
        Queue(path);
        if (event.kind == EventKind::Written) return {{AnswerKind::ExamineHardLinks, path}};
    } else if (event.kind == EventKind::Created) {
        created.push_back(path);
    }
    return {};
}

std::vector<GuardAnswer> CGuardEvents::EventsRead() {
    // A name made for a file that exists already is never written and closed: a
    // symbolic link, or a hard link to a file that has other names. One whose close
    // came with the same events is queued already and costs nothing more.
    std::vector<GuardAnswer> answers;
    for (std::string& path : created)
        if (!queued.count(path)) answers.push_back({AnswerKind::ExamineIfLink, std::move(path)});
    created.clear();
    return answers;
}

// The watches of dir and of every folder below it, in the order of their numbers.
std::vector<GuardAnswer> CGuardEvents::Forget(const std::string& dir) {
    const std::string below = dir + "/";
    std::vector<GuardAnswer> answers;
    for (auto it = folders.begin(); it != folders.end();) {
        if (it->second == dir || it->second.compare(0, below.size(), below) == 0) {
            answers.push_back({AnswerKind::DropWatch, it->second, it->first});
            it = folders.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(answers.begin(), answers.end(),
              [](const GuardAnswer& a, const GuardAnswer& b) { return a.watch < b.watch; });
    return answers;
}

void CGuardEvents::Queue(const std::string& file) {
    if (queued.insert(file).second) pending.push_back(file);
}

std::vector<std::string> CGuardEvents::TakeBatch() {
    std::vector<std::string> files;
    while (!pending.empty() && files.size() < kBatch) {
        std::string file = std::move(pending.front());
        pending.pop_front();
        queued.erase(file);
        files.push_back(std::move(file));
    }
    return files;
}

bool CGuardEvents::TakeResweep() {
    if (!overflowed) return false;
    overflowed = false;
    pending.clear();
    queued.clear();
    return true;
}

}  // namespace guard
