// The guard's answers to sequences of folder events, with no kernel in the way: what
// is examined, which folders are watched, swept or dropped, when everything is swept
// again and when the guard stops.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "guard/guard_events.h"

namespace guard {

// Lets gtest print a GuardAnswer as Kind(path) in failure messages, adding the watch only for
// DropWatch. It sits in namespace guard so argument-dependent lookup finds it when EXPECT_EQ
// compares vectors of answers.
void PrintTo(const GuardAnswer& answer, std::ostream* out) {
    // Indexed by the AnswerKind's integer value, so the names must stay in the enum's order with
    // one name per kind.
    static const char* const kNames[] = {"WatchAndSweep", "DropWatch", "ExamineHardLinks", "ExamineIfLink",
                                         "RootGone"};
    *out << kNames[static_cast<int>(answer.kind)] << "(" << answer.path;
    if (answer.kind == AnswerKind::DropWatch) *out << ", watch " << answer.watch;
    *out << ")";
}

namespace {

// The watched tree of every case: /tree (the root, watch 1) with its folders below.
constexpr int kRoot = 1, kShots = 2, kShotsA = 3, kOther = 4, kShots2 = 5;

// Returns a fresh tracker for every case, so no case sees state left by another. Five folders are
// watched and only watch 1 is a root, which is why FolderGone on kRoot stops the guard while on
// kShotsA it does not.
CGuardEvents WatchedTree() {
    // The exclusions match names: .snapshot stops a folder from being watched, and autosave* keeps
    // autosave1.ma and autosave2.ma from being examined.
    CGuardEvents events({".snapshot", "autosave*"});
    events.AddFolder(kRoot, "/tree");
    events.AddRoot(kRoot);
    events.AddFolder(kShots, "/tree/shots");
    events.AddFolder(kShotsA, "/tree/shots/a");
    events.AddFolder(kOther, "/tree/other");
    events.AddFolder(kShots2, "/tree/shots2");
    return events;
}

// File and Folder differ only in the folder flag. Self has an empty name, so the event concerns
// the watched folder itself.
GuardEvent File(EventKind kind, int watch, const char* name) { return {watch, kind, false, name}; }
GuardEvent Folder(EventKind kind, int watch, const char* name) { return {watch, kind, true, name}; }
GuardEvent Self(EventKind kind, int watch) { return {watch, kind, false, ""}; }

GuardAnswer Sweep(const char* path) { return {AnswerKind::WatchAndSweep, path}; }
// Only DropWatch carries a watch number, which lets a test tell which watches a move dropped.
GuardAnswer Drop(const char* path, int watch) { return {AnswerKind::DropWatch, path, watch}; }
GuardAnswer HardLinks(const char* path) { return {AnswerKind::ExamineHardLinks, path}; }
GuardAnswer IfLink(const char* path) { return {AnswerKind::ExamineIfLink, path}; }

// What one read of events comes to: the answers in order, whether everything is swept
// again (asked twice: one overflow or many sweep once), and the files then examined.
struct Outcome {
    std::vector<GuardAnswer> answers;
    // Sum of two TakeResweep calls, so it shows both whether a sweep was asked for and whether
    // asking cleared the flag.
    int resweeps = 0;
    std::vector<std::string> examined;
};

// Feeds every event through Handle, then ends the read with EventsRead. Answers that EventsRead
// gives therefore follow all of Handle's, which is why IfLink for l.ma comes after HardLinks for
// a.ma.
Outcome Play(CGuardEvents& events, const std::vector<GuardEvent>& sequence) {
    Outcome outcome;
    for (const GuardEvent& event : sequence)
        for (GuardAnswer& answer : events.Handle(event)) outcome.answers.push_back(std::move(answer));
    for (GuardAnswer& answer : events.EventsRead()) outcome.answers.push_back(std::move(answer));
    // The first take of a consumed flag adds 1 and the second adds 0, so two overflows giving 1
    // shows they collapse into one sweep. A total of 2 would mean taking did not clear it.
    outcome.resweeps = events.TakeResweep() + events.TakeResweep();
    // Takes only one batch; every case here queues fewer paths than kBatch.
    outcome.examined = events.TakeBatch();
    return outcome;
}

TEST(GuardEvents, AnswersToSequences) {
    using enum EventKind;
    struct Case {
        const char* what;
        std::vector<GuardEvent> sequence;
        std::vector<GuardAnswer> answers;
        std::vector<std::string> examined;
        int resweeps = 0;
    };
    // Some expected answers differ from the examined list: b.ma written twice asks for hard links
    // three times but is examined twice, in its first place. After an overflow the queued a.ma is
    // forgotten. Moving out shots drops shots and shots/a but not shots2, whose path only shares
    // the text /tree/shots.
    const Case cases[] = {
        {"a scene closed after writing: examined once, its hard links asked for",
         {File(Written, kRoot, "a.ma")}, {HardLinks("/tree/a.ma")}, {"/tree/a.ma"}},
        {"every Maya kind, whatever the case of its extension",
         {File(Written, kShotsA, "b.MB"), File(Written, kOther, "c.mel")},
         {HardLinks("/tree/shots/a/b.MB"), HardLinks("/tree/other/c.mel")},
         {"/tree/shots/a/b.MB", "/tree/other/c.mel"}},
        {"a name that is no Maya file's", {File(Written, kRoot, "notes.txt"), File(MovedIn, kRoot, "a.ma.backup")},
         {}, {}},
        {"a scene renamed into the tree", {File(MovedIn, kShots, "b.ma")}, {}, {"/tree/shots/b.ma"}},
        {"a scene renamed away", {File(MovedOut, kShots, "b.ma")}, {}, {}},
        {"a scene written twice before its turn: examined once, in its first place",
         {File(Written, kRoot, "b.ma"), File(Written, kRoot, "a.ma"), File(Written, kRoot, "b.ma")},
         {HardLinks("/tree/b.ma"), HardLinks("/tree/a.ma"), HardLinks("/tree/b.ma")},
         {"/tree/b.ma", "/tree/a.ma"}},
        {"a name made and never written: asked whether it is a link, once the events are read",
         {File(Created, kOther, "l.ma"), File(Written, kRoot, "a.ma")},
         {HardLinks("/tree/a.ma"), IfLink("/tree/other/l.ma")}, {"/tree/a.ma"}},
        {"a name made and closed in the same read: not asked again",
         {File(Created, kRoot, "n.ma"), File(Written, kRoot, "n.ma")}, {HardLinks("/tree/n.ma")}, {"/tree/n.ma"}},
        {"a folder made", {Folder(Created, kShots, "b")}, {Sweep("/tree/shots/b")}, {}},
        {"a folder moved in, even one named like a scene", {Folder(MovedIn, kRoot, "old.ma")}, {Sweep("/tree/old.ma")},
         {}},
        {"a folder moved away: its watch and those below it go, not a neighbour's of a longer name",
         {Folder(MovedOut, kRoot, "shots"), File(Written, kShotsA, "late.ma"), File(Written, kShots2, "c.ma")},
         {Drop("/tree/shots", kShots), Drop("/tree/shots/a", kShotsA), HardLinks("/tree/shots2/c.ma")},
         {"/tree/shots2/c.ma"}},
        {"a folder moved within the tree: dropped where it was, watched where it is",
         {Folder(MovedOut, kShots, "a"), Folder(MovedIn, kOther, "a")},
         {Drop("/tree/shots/a", kShotsA), Sweep("/tree/other/a")}, {}},
        {"a folder below a root removed: its watch's end silences it",
         {Self(FolderGone, kShotsA), Self(WatchGone, kShotsA), File(Written, kShotsA, "late.ma")}, {}, {}},
        {"a folder below a root still reports until its watch ends",
         {Self(FolderGone, kShotsA), File(Written, kShotsA, "last.ma")}, {HardLinks("/tree/shots/a/last.ma")},
         {"/tree/shots/a/last.ma"}},
        {"the guarded folder removed, moved or unmounted: the guard stops", {Self(FolderGone, kRoot)},
         {{AnswerKind::RootGone, "/tree"}}, {}},
        {"events lost: one sweep of everything, the waiting files forgotten",
         {File(Written, kRoot, "a.ma"), Self(Overflow, -1), Self(Overflow, -1)}, {HardLinks("/tree/a.ma")}, {}, 1},
        {"excluded names: neither watched nor examined",
         {Folder(Created, kRoot, ".snapshot"), File(Written, kRoot, "autosave1.ma"), File(Created, kRoot, "autosave2.ma")},
         {}, {}},
        {"a watch the guard does not hold", {File(Written, 99, "a.ma"), Folder(Created, 99, "b")}, {}, {}},
        {"a folder's own event with no name", {Self(Written, kRoot), Self(MovedIn, kRoot)}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same tree because a move or removal in one case would change
        // which watches later cases find.
        CGuardEvents events = WatchedTree();
        const Outcome outcome = Play(events, c.sequence);
        EXPECT_EQ(outcome.answers, c.answers);
        EXPECT_EQ(outcome.examined, c.examined);
        EXPECT_EQ(outcome.resweeps, c.resweeps);
    }
}

// Once TakeBatch hands a path out, it is no longer counted as queued. The same write in a later
// read then queues it again instead of being merged with the earlier one.
TEST(GuardEvents, AFileTakenIsExaminedAgainWhenWrittenAgain) {
    CGuardEvents events = WatchedTree();
    const GuardEvent written = File(EventKind::Written, kRoot, "a.ma");
    EXPECT_EQ(Play(events, {written}).examined, std::vector<std::string>{"/tree/a.ma"});
    EXPECT_EQ(Play(events, {written}).examined, std::vector<std::string>{"/tree/a.ma"});
    EXPECT_FALSE(events.HasPending());
}

TEST(GuardEvents, ABurstIsExaminedInBatchesInTheOrderItCame) {
    CGuardEvents events = WatchedTree();
    // One path more than a batch holds, queued directly without events, to show the split at
    // kBatch and that order is kept.
    const std::size_t count = CGuardEvents::kBatch + 1;
    for (std::size_t i = 0; i < count; ++i) events.Queue("/tree/s" + std::to_string(i) + ".ma");
    const std::vector<std::string> first = events.TakeBatch();
    ASSERT_EQ(first.size(), CGuardEvents::kBatch);
    EXPECT_EQ(first.front(), "/tree/s0.ma");
    // count-2 equals kBatch-1, the index of the last path that fits in the first batch. The one
    // left over, at index count-1, comes alone in the second batch.
    EXPECT_EQ(first.back(), "/tree/s" + std::to_string(count - 2) + ".ma");
    EXPECT_TRUE(events.HasPending());
    EXPECT_EQ(events.TakeBatch(), std::vector<std::string>{"/tree/s" + std::to_string(count - 1) + ".ma"});
    EXPECT_FALSE(events.HasPending());
}

TEST(GuardEvents, FoldersArrivingAndLeavingAreCounted) {
    CGuardEvents events = WatchedTree();
    // Starts at five folders: /tree, shots, shots/a, other and shots2.
    EXPECT_EQ(events.FolderCount(), 5u);
    events.Handle(Folder(EventKind::MovedOut, kRoot, "shots"));
    // Moving shots out drops shots and shots/a, leaving /tree, other and shots2.
    EXPECT_EQ(events.FolderCount(), 3u);
    events.Handle(Self(EventKind::WatchGone, kOther));
    EXPECT_EQ(events.FolderCount(), 2u);
    events.AddFolder(kOther, "/tree/other");
    // Adding the same watch and path twice counts once, so the total goes from 2 to 3, not 4.
    events.AddFolder(kOther, "/tree/other");  // watched again: the kernel gives the same watch
    EXPECT_EQ(events.FolderCount(), 3u);
}

}  // namespace
}  // namespace guard
