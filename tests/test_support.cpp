/*
 * Supplies the tests with fixture data and helpers: sample script-node text in the ASCII and
 * binary scene forms, and builders for 64-bit IFF chunks. It also provides a temporary folder that
 * deletes itself, byte-exact file reading and writing, UTF-8 and narrow path conversion, and thin
 * wrappers that run the repair functions on the real file system. CFaultyFileSystem passes each
 * call to its real member after Step, which counts calls and can end the process at a chosen one;
 * flags and hooks set by a test make single operations fail or run code at a set moment. PrintTo
 * lets gtest print InfectedRange values in failure messages.
 */
#include "test_support.h"

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <utility>

#include "engine/native_path.h"

namespace test {

// A script node named vaccine_gene in ASCII scene syntax, kept as raw text with the scene's own
// escapes: createNode, rename, an addAttr for notes and setAttr lines. The notes value spans two
// quoted pieces joined by +.
const std::string kVaccineGeneStatement =
    "createNode script -n \"vaccine_gene\";\n"
    "\trename -uid \"5B9E4C8A-4F3D-2A1B-9C7D-1E2F3A4B5C6D\";\n"
    "\taddAttr -ci true -sn \"nts\" -ln \"notes\" -dt \"string\";\n"
    "\tsetAttr \".b\" -type \"string\" \"petri_dish_path = cmds.internalVar(userAppDir=True) + "
    "'scripts/userSetup.py'\\npetri_dish_gene = ['import sys\\\\r\\\\n', 'import maya.cmds as cmds\\\\r\\\\n', "
    "\\\"cmds.evalDeferred('leukocyte.occupation()')\\\"]\\nwith open(petri_dish_path, \\\"w\\\") as f:\\n"
    "\\tf.writelines(petri_dish_gene)\";\n"
    "\tsetAttr \".st\" 1;\n"
    "\tsetAttr \".stp\" 1;\n"
    "\tsetAttr \".nts\" -type \"string\" (\n"
    "\t\t\"['# coding=utf-8\\\\n', '# @Time    : 2020/07/05 15:46\\\\n', '# @File    : vaccine.py\\\\n', "
    "'import maya.cmds as cmds\\\\n', 'class phage:\\\\n', '    def antivirus(self):\\\\n', \"\n"
    "\t\t+ \"'        cmds.scriptJob(event=[\\\"SceneSaved\\\", \\\"leukocyte.antivirus()\\\"])\\\\n']\");\n";

// A second script node, breed_gene, in the same syntax, without a notes attribute.
const std::string kBreedGeneStatement =
    "createNode script -n \"breed_gene\";\n"
    "\trename -uid \"6C0F5D9B-5A4E-3B2C-0D8E-2F3A4B5C6D7E\";\n"
    "\tsetAttr \".b\" -type \"string\" \"import os\\nvaccine_path = cmds.internalVar(userAppDir=True) + "
    "'/scripts/vaccine.py'\\nif not os.path.exists(vaccine_path):\\n\\tif cmds.objExists('vaccine_gene'):\\n"
    "\\t\\tgene = eval(cmds.getAttr('vaccine_gene.notes'))\\n\\t\\twith open(vaccine_path, \\\"w\\\") as f:\\n"
    "\\t\\t\\tf.writelines(gene)\";\n"
    "\tsetAttr \".st\" 1;\n"
    "\tsetAttr \".stp\" 1;\n";

// Lines ended with CRLF, the last one without a line end.
const std::string kVaccineStartupLines =
    "import sys\r\n"
    "import maya.cmds as cmds\r\n"
    "maya_path = cmds.internalVar(userAppDir=True) + '/scripts'\r\n"
    "if maya_path not in sys.path:\r\n"
    "    sys.path.append(maya_path)\r\n"
    "import vaccine\r\n"
    "cmds.evalDeferred('leukocyte = vaccine.phage()')\r\n"
    "cmds.evalDeferred('leukocyte.occupation()')";

// A short Python module text with LF line ends.
const std::string kVaccineModule =
    "# coding=utf-8\n"
    "# @Time    : 2020/07/05 15:46\n"
    "# @File    : vaccine.py\n"
    "import maya.cmds as cmds\n"
    "class phage:\n"
    "    def antivirus(self):\n"
    "        petri_dish_gene = cmds.getAttr('vaccine_gene.notes')\n"
    "    def occupation(self):\n"
    "        cmds.scriptJob(event=['SceneSaved', 'leukocyte.antivirus()'])\n";

// Attribute short names paired with their text, unescaped, in the shape ScriptNodeForm takes. The
// texts are shorter than the values in kVaccineGeneStatement.
std::vector<std::pair<std::string, std::string>> VaccineGeneStrings() {
    return {{"b",
             "petri_dish_path = cmds.internalVar(userAppDir=True) + 'scripts/userSetup.py'\n"
             "petri_dish_gene = ['import sys\\r\\n', \"cmds.evalDeferred('leukocyte.occupation()')\"]\n"
             "with open(petri_dish_path, \"w\") as f:\n\tf.writelines(petri_dish_gene)"},
            {"nts", "['# coding=utf-8\\n', '# @File    : vaccine.py\\n', 'class phage:\\n']"}};
}

// The b attribute text for a breed_gene node, shorter than the value in kBreedGeneStatement.
std::vector<std::pair<std::string, std::string>> BreedGeneStrings() {
    return {{"b",
             "import os\nvaccine_path = cmds.internalVar(userAppDir=True) + '/scripts/vaccine.py'\n"
             "if not os.path.exists(vaccine_path):\n\tif cmds.objExists('vaccine_gene'):\n"
             "\t\tgene = eval(cmds.getAttr('vaccine_gene.notes'))\n"}};
}

namespace {

// Writes the most significant byte first, filling from index 7 down while shifting right. For
// example, 0x0102 becomes six zero bytes followed by 01 02.
std::string BigEndian64(std::uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 7; i >= 0; --i, value >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    return bytes;
}

// A FOR8 chunk: tag, 4 spare bytes, 64-bit size, data, zero bytes up to a multiple of 8.
std::string Chunk8(const std::string& tag, const std::string& data) {
    // Worked size: 13 bytes of data get (8 - 5) % 8 = 3 zero bytes, giving a 32-byte chunk, while
    // 16 bytes get (8 - 0) % 8 = 0.
    std::string chunk = tag + std::string(4, '\0') + BigEndian64(data.size()) + data;
    chunk.append((8 - data.size() % 8) % 8, '\0');
    return chunk;
}

}  // namespace

std::string ScriptNodeForm(const std::string& name, const std::vector<std::pair<std::string, std::string>>& strings) {
    // The four-byte tail is built with an explicit length because the literal starts with a NUL;
    // the char-pointer constructor would stop there and leave it empty.
    std::string body = "SCRP" + Chunk8("CREA", std::string(1, '\x80') + name + std::string("\0\x01\x02\x03", 4));
    for (const auto& [attribute, text] : strings)
        body += Chunk8("STR ", attribute + std::string(1, '\0') + " " + text + std::string(1, '\0'));
    // The form's 64-bit size counts the body from SCRP on, not the 16-byte header in front of it.
    return "FOR8" + std::string(4, '\0') + BigEndian64(body.size()) + body;
}

// Appends the forms to host, whose first 16 bytes must be a FOR8 header. When formOffsets is
// given, it pushes each form's starting offset after any entries already there.
std::string MayaBinaryWithForms(const std::string& host, const std::vector<std::string>& forms,
                                std::vector<std::size_t>* formOffsets) {
    std::string scene = host;
    for (const std::string& form : forms) {
        if (formOffsets) formOffsets->push_back(scene.size());
        scene += form;
    }
    // The top form's size counts from its type ("Maya") to the end of the file.
    scene.replace(8, 8, BigEndian64(scene.size() - 16));
    return scene;
}

TempDir::TempDir() {
    // Shared by every TempDir in the process, so two made in one process differ even when the
    // random number repeats.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const std::string name = "tavik-test-" + std::to_string(random()) + "-" + std::to_string(counter++);
    root = fs::temp_directory_path() / name;
    // Uses the throwing overload: a folder that cannot be made ends construction with an
    // exception.
    fs::create_directories(root);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(root, ignored);
}

// Names are taken as UTF-8 on every platform.
fs::path TempDir::operator/(const std::string& name) const { return root / FromUtf8(name); }

// Through std::u8string the bytes are read as UTF-8. A plain std::string would be read in the
// native narrow encoding, which on Windows is the active code page.
fs::path FromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string ToUtf8(const fs::path& path) {
    // Converts back: the path's UTF-8 form, byte for byte, in a plain string.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
    // Binary and truncating: the bytes land unchanged, with no CRLF translation, and earlier
    // contents are dropped.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    // Streaming the whole buffer reads the file to its end in one step.
    bytes << in.rdbuf();
    return bytes.str();
}

// The same narrow form that the worker puts in records and the log.
std::string Narrow(const fs::path& file) { return maya::NarrowFromNative(file.native()); }

fs::path TestDataDir() {
    // Under Wine the harness names the folder in the Windows form.
    const char* fromEnvironment = std::getenv("TAVIK_TESTDATA");
    // The environment variable, when set, overrides the folder compiled in as TAVIK_TESTDATA_DIR.
    return fs::path(fromEnvironment ? fromEnvironment : TAVIK_TESTDATA_DIR);
}

std::vector<fs::path> TestDataFiles() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(TestDataDir()))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Sorting gives one order on every platform, since directory iteration defines none.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> ListNames(const fs::path& dir) {
    std::vector<std::string> names;
    // Names only, one level deep, folders included, sorted for comparison with a fixed list.
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(ToUtf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<maya::InfectedRange> Ranges(std::initializer_list<std::pair<std::int64_t, std::int64_t>> pairs) {
    std::vector<maya::InfectedRange> ranges;
    // Each pair gives start, then end.
    for (const auto& [start, end] : pairs) ranges.push_back({start, end});
    return ranges;
}


// Calls without a fault of their own only count a step and delegate to real.
maya::IoResult CFaultyFileSystem::OpenRead(const maya::PathString& path, maya::FileHandle* file) {
    Step();
    return real.OpenRead(path, file);
}

maya::IoResult CFaultyFileSystem::CreateNew(const maya::PathString& path, maya::FileHandle* file) {
    Step();
    return real.CreateNew(path, file);
}

maya::IoResult CFaultyFileSystem::ReadAt(maya::FileHandle file, std::int64_t offset, void* buffer, std::size_t size,
                                        std::size_t* got) {
    Step();
    // std::exchange clears onFirstRead before calling it, so it runs on the first ReadAt only,
    // even if the hook reads again itself.
    if (onFirstRead) std::exchange(onFirstRead, nullptr)();
    // Fails any read whose span from offset to offset + size covers failReadAtOffset, reporting
    // nothing read; a negative value turns this off. Example: failReadAtOffset 100 fails a 64-byte
    // read at 64 but not one at 0.
    if (failReadAtOffset >= 0 && offset <= failReadAtOffset &&
        failReadAtOffset < offset + static_cast<std::int64_t>(size)) {
        *got = 0;
        return InjectedFailure();
    }
    return real.ReadAt(file, offset, buffer, size, got);
}

maya::IoResult CFaultyFileSystem::Write(maya::FileHandle file, const void* data, std::size_t size) {
    Step();
    // Example: with failWriteAfterBytes 10, 6 bytes already written and an 8-byte write, room is
    // 4. Those 4 bytes reach the file, written becomes 10 and the call fails; every later write
    // then fails with nothing written.
    if (failWriteAfterBytes >= 0 && written + static_cast<long long>(size) > failWriteAfterBytes) {
        // Part of the data reaches the file first, as with a disk that fills up.
        const auto room = static_cast<std::size_t>(std::max(0LL, failWriteAfterBytes - written));
        if (room > 0) real.Write(file, data, room);
        written += static_cast<long long>(room);
        return InjectedFailure();
    }
    written += static_cast<long long>(size);
    return real.Write(file, data, size);
}

maya::IoResult CFaultyFileSystem::Size(maya::FileHandle file, std::int64_t* size) {
    Step();
    return real.Size(file, size);
}

maya::IoResult CFaultyFileSystem::Flush(maya::FileHandle file) {
    Step();
    // onFlush runs on every flush, before any injected failure is reported.
    if (onFlush) onFlush();
    return failFlush ? InjectedFailure() : real.Flush(file);
}

maya::IoResult CFaultyFileSystem::Close(maya::FileHandle file) {
    Step();
    const maya::IoResult closed = real.Close(file);  // closed all the same
    return failClose ? InjectedFailure() : closed;
}

maya::IoResult CFaultyFileSystem::RenameNoReplace(const maya::PathString& from, const maya::PathString& to) {
    Step();
    // renames counts every attempt from 1, so only the failRenameNumber-th call fails and later
    // ones go through.
    if (++renames == failRenameNumber) return InjectedFailure();
    return real.RenameNoReplace(from, to);
}

maya::IoResult CFaultyFileSystem::LinkNoReplace(const maya::PathString& existing, const maya::PathString& link) {
    Step();
    return failLink ? InjectedFailure() : real.LinkNoReplace(existing, link);
}

maya::IoResult CFaultyFileSystem::SwapPasses() {
    Step();
    // Shared gate of ReplaceByRename and ExchangeNames: onSwap runs only before the first attempt,
    // replaces counts every attempt including failed ones, and failSwap makes each one fail.
    if (onSwap && replaces == 0) onSwap();
    ++replaces;
    return failSwap ? InjectedFailure() : maya::IoResult();
}

maya::IoResult CFaultyFileSystem::ReplaceByRename(const maya::PathString& from, const maya::PathString& to) {
    // The real swap runs only when the gate passes; otherwise the failure is returned with both
    // names untouched.
    const maya::IoResult passes = SwapPasses();
    return passes ? real.ReplaceByRename(from, to) : passes;
}

maya::IoResult CFaultyFileSystem::ExchangeNames(const maya::PathString& a, const maya::PathString& b) {
    const maya::IoResult passes = SwapPasses();
    return passes ? real.ExchangeNames(a, b) : passes;
}

maya::IoResult CFaultyFileSystem::RemoveOwnFile(const maya::PathString& path) {
    Step();
    return real.RemoveOwnFile(path);
}

maya::IoResult CFaultyFileSystem::RemoveUnusedFile(const maya::PathString& path, const maya::FileStamp& unchanged) {
    Step();
    return real.RemoveUnusedFile(path, unchanged);
}

maya::IoResult CFaultyFileSystem::ListFolder(const maya::PathString& path, std::vector<maya::PathString>* names) {
    Step();
    return real.ListFolder(path, names);
}

maya::LeaseState CFaultyFileSystem::TryLease(const maya::PathString& path, maya::LeaseKind kind,
                                            maya::FileHandle* lease) {
    Step();
    // leaseUnavailable answers Unavailable without asking real, so no lease is taken.
    return leaseUnavailable ? maya::LeaseState::Unavailable : real.TryLease(path, kind, lease);
}

bool CFaultyFileSystem::LeaseBroken(maya::FileHandle lease, maya::LeaseKind kind) {
    Step();
    // The answer is taken before onLeaseAsked runs, so a hook that changes the file affects later
    // questions, not this one.
    const bool broken = real.LeaseBroken(lease, kind);
    if (onLeaseAsked) onLeaseAsked();
    return broken;
}

void CFaultyFileSystem::ReleaseLease(maya::FileHandle lease) {
    Step();
    real.ReleaseLease(lease);
}

maya::IoResult CFaultyFileSystem::NextData(maya::FileHandle file, std::int64_t offset, std::int64_t* dataStart,
                                          std::int64_t* dataEnd) {
    Step();
    return real.NextData(file, offset, dataStart, dataEnd);
}

maya::IoResult CFaultyFileSystem::WriteHole(maya::FileHandle file, std::int64_t size) {
    Step();
    return real.WriteHole(file, size);
}

void CFaultyFileSystem::SyncParentDirectory(const maya::PathString& path) {
    Step();
    real.SyncParentDirectory(path);
}

maya::IoResult CFaultyFileSystem::GetStamp(maya::FileHandle file, maya::FileStamp* stamp) {
    Step();
    return real.GetStamp(file, stamp);
}

maya::IoResult CFaultyFileSystem::GetStampAt(const maya::PathString& path, maya::FileStamp* stamp) {
    Step();
    return real.GetStampAt(path, stamp);
}

bool CFaultyFileSystem::NameTaken(const maya::PathString& path) {
    Step();
    return real.NameTaken(path);
}

bool CFaultyFileSystem::CopyAttributes(maya::FileHandle from, maya::FileHandle to, std::string* failure) {
    Step();
    if (failCopyAttributes) {
        // Sets the failure text only when the caller gave a place for it.
        if (failure) *failure = "cannot set the owner and group: " + InjectedFailure().Text();
        return false;
    }
    return real.CopyAttributes(from, to, failure);
}

void CFaultyFileSystem::Step() {
    // calls counts every file system call from 1. At killAtCall the process ends at once, as in a
    // crash, with no destructors or stream flushing; abort serves where SIGKILL is not defined.
    if (++calls != killAtCall) return;
#ifdef SIGKILL
    std::raise(SIGKILL);
#else
    std::abort();
#endif
}

bool RenameFile(const std::string& from, const std::string& to) {
    // Empty paths fail before the file system is touched.
    if (from.empty() || to.empty()) return false;
    return maya::RealFileSystem().RenameNoReplace(maya::NativeFromNarrow(from), maya::NativeFromNarrow(to)).Ok();
}

bool RepairFile(const std::string& path, const std::vector<maya::InfectedRange>* ranges, bool zeroFill) {
    if (path.empty()) return false;
    return maya::RepairFileAt(maya::RealFileSystem(), maya::NativeFromNarrow(path), ranges, zeroFill);
}

bool RepairRecord(maya::VirsData* record) {
    // A null record, or one without a path, fails at once; otherwise the record's own path is
    // repaired through the overloads below.
    if (!record || record->path.empty()) return false;
    return RepairRecordAt(maya::RealFileSystem(), maya::NativeFromNarrow(record->path), record);
}

bool RepairRecordAt(const maya::PathString& file, maya::VirsData* record) {
    return RepairRecordAt(maya::RealFileSystem(), file, record);
}

bool RepairRecordAt(maya::IFileSystem& fs, const maya::PathString& file, maya::VirsData* record) {
    // The cast selects the RepairNotes overload; a bare nullptr would fit the std::string* one as
    // well and be ambiguous.
    return RepairRecordAt(fs, file, record, static_cast<maya::RepairNotes*>(nullptr));
}

bool RepairRecordAt(maya::IFileSystem& fs, const maya::PathString& file, maya::VirsData* record, std::string* failure) {
    maya::RepairNotes notes;
    const bool repaired = RepairRecordAt(fs, file, record, &notes);
    // Hands back the failure text from the notes when the caller asked for it.
    if (failure) *failure = std::move(notes.failure);
    return repaired;
}

bool RepairRecordAt(maya::IFileSystem& fs, const maya::PathString& file, maya::VirsData* record,
                    maya::RepairNotes* notes) {
    // Every overload ends here, with default repair options.
    return maya::RepairRecordAt(fs, file, record, maya::RepairOptions(), notes);
}

}  // namespace test

// Lets gtest print ranges in assertion failures. It is declared in namespace maya so it is found
// alongside the type.
void maya::PrintTo(const InfectedRange& range, std::ostream* out) {
    *out << "[" << range.start << ", " << range.end << ")";
}
