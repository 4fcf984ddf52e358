// The families beside Oskerel: the vaccine script nodes in ASCII and binary scenes, its
// userSetup.py lines and its dropped module; the table, its signatures format and version.
#include <gtest/gtest.h>

#include <functional>

#include "engine/detect.h"
#include "engine/families.h"
#include "engine/repair.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test::kBreedGeneStatement;
using test::kVaccineGeneStatement;
using test::kVaccineModule;
using test::kVaccineStartupLines;
using test::Ranges;

using Offset = std::int64_t;
// Lengths as signed 64-bit offsets, so sums such as h + v in the expected ranges below need no
// casts.
Offset Size(const std::string& text) { return static_cast<Offset>(text.size()); }

// Both paths are relative to test::TestDataDir(): kEulerScene is read from its "test" subfolder,
// kRigBinary from the folder itself.
const fs::path kEulerScene = "lib/usd/translators/UsdExportEulerFilterTest/UsdExportEulerFilterTest.ma";
const fs::path kRigBinary = "test/testSamples/switchVariants/rig.layout.mb";

// The text with insertion put just before the first line that begins with before.
std::string InsertBeforeLine(const std::string& text, const std::string& before, const std::string& insertion) {
    // Searching for a newline followed by before matches only a line start after the first line;
    // at points at that newline, so at + 1 is the first byte of the matching line, and the
    // insertion lands between the two.
    const std::size_t at = text.find("\n" + before);
    EXPECT_NE(at, std::string::npos) << before;
    return text.substr(0, at + 1) + insertion + text.substr(at + 1);
}

// One detection case: an empty ranges means DetectInfection is expected to return false, and
// family lists every family found, comma-joined in the order shown, such as "oskerel,vaccine".
struct FamilyCase {
    const char* name;
    std::string fileName;  // may hold a folder
    std::string bytes;
    std::vector<maya::InfectedRange> ranges;
    std::string family;
    std::vector<std::string> suspects;  // node names
};

// Expected ranges are byte offsets into bytes, start inclusive and end exclusive, so adjacent
// statements share a boundary: with head 24 + 29 = 53 bytes long, the first case expects vaccine
// at [53, 53 + v) and breed at [53 + v, 53 + v + b).
std::vector<FamilyCase> FamilyCases() {
    const std::string head = "//Maya ASCII 2020 scene\ncreateNode transform -n \"a\";\n";
    const std::string vaccine = kVaccineGeneStatement, breed = kBreedGeneStatement;
    const Offset h = Size(head), v = Size(vaccine), b = Size(breed);
    // A complete Oskerel statement: kMaStart closed by a quote and semicolon, then a setAttr line,
    // so a scene can hold both families.
    const std::string oskerel = test::kMaStart + "\";\n\tsetAttr \".b\" -type \"string\" \"evil\";\n";
    // A node named breed_gene whose script lacks the family's texts, expected only as a suspect
    // with no range.
    const std::string harmless =
        "createNode script -n \"breed_gene\";\n\tsetAttr \".b\" -type \"string\" \"print('our own breeding tool')\";\n";
    // referenced carries a namespace prefix and pathed a path prefix on the node name; the second
    // case expects both cut, so such prefixes do not stop a match.
    const std::string referenced =
        "createNode script -n \"ref:vaccine_gene\";\n\tsetAttr \".b\" -type \"string\" \"petri_dish_gene\";\n";
    const std::string pathed =
        "createNode script -n \"|x|breed_gene\";\n\tsetAttr \".b\" -type \"string\" \"vaccine_gene.notes\";\n";
    // CRLF studio lines around the startup lines; in the first userSetup.py case the range runs 2
    // bytes past kVaccineStartupLines, taking the "\r\n" that begins studioEnd.
    const std::string studioTop = "# studio start-up\r\nimport studio_tools\r\n";
    const std::string studioEnd = "\r\nstudio_tools.start()\r\n";
    // The vaccine statement with each \n widened to \r\n, so its expected range is measured on the
    // widened length.
    const std::string crlfVaccine = [&] {
        std::string text;
        for (char c : vaccine) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return text;
    }();
    // In the second userSetup.py case the range is the whole file: 2 bytes of the leading blank
    // line, the lines, and 4 bytes of the two trailing blank lines. The .pyc bytes are built with
    // an explicit length of 34, because a plain C-string constructor would stop at the first zero
    // byte. "Scripts" with a capital letter is still expected to count as a scripts folder, while
    // "lib" is not.
    return {
        {"ma: both nodes cut whole, up to the next statement of any kind", "s.ma",
         head + vaccine + breed + "select -ne :time1;\n", Ranges({{h, h + v}, {h + v, h + v + b}}), "vaccine", {}},
        {"ma: a node in referenced content (namespace) and under a path", "s.ma", head + referenced + pathed,
         Ranges({{h, h + Size(referenced)}, {h + Size(referenced), h + Size(referenced) + Size(pathed)}}), "vaccine",
         {}},
        {"ma: the last statement of the file runs to its end", "s.ma", head + breed, Ranges({{h, h + b}}), "vaccine", {}},
        {"ma: CR LF line ends", "s.ma", head + crlfVaccine + "createNode mesh;\r\n",
         Ranges({{h, h + Size(crlfVaccine)}}), "vaccine", {}},
        {"ma: a node named breed_gene with a studio's own script is only a suspect", "s.ma",
         head + harmless + "createNode mesh;\n", {}, "", {"breed_gene"}},
        {"ma: both families in one scene", "s.ma", head + oskerel + vaccine + "createNode mesh;\n",
         Ranges({{h, h + Size(oskerel)}, {h + Size(oskerel), h + Size(oskerel) + v}}), "oskerel,vaccine", {}},
        {"ma: a name with blanks after the extension is a Maya scene", "history/s_backup.ma  ",
         head + vaccine + "createNode mesh;\n", Ranges({{h, h + v}}), "vaccine", {}},
        {"ma: names that only contain a node name are no match", "s.ma",
         head + "createNode script -n \"my_vaccine_gene\";\n\tsetAttr \".b\" -type \"string\" \"petri_dish_gene\";\n",
         {}, "", {}},
        {"ma: an Oskerel block in a name ending in blanks", "s.MA ", oskerel + "createNode mesh;\n",
         Ranges({{0, Size(oskerel)}}), "oskerel", {}},
        {"userSetup.py: the eight lines between a studio's own", "scripts/userSetup.py",
         studioTop + kVaccineStartupLines + studioEnd,
         Ranges({{Size(studioTop), Size(studioTop) + Size(kVaccineStartupLines) + 2}}), "vaccine", {}},
        {"userSetup.py: nothing but the eight lines and blank lines", "scripts/userSetup.py",
         "\r\n" + kVaccineStartupLines + "\r\n\r\n", Ranges({{0, Size(kVaccineStartupLines) + 6}}), "vaccine", {}},
        {"userSetup.py: some of the lines only is no match", "scripts/userSetup.py",
         "import sys\r\nimport vaccine\r\n", {}, "", {}},
        {"vaccine.py with the module, in a scripts folder, goes whole", "maya/scripts/vaccine.py", kVaccineModule,
         Ranges({{0, Size(kVaccineModule)}}), "vaccine", {}},
        {"vaccine.pyc holding the module's texts", "maya/Scripts/vaccine.pyc",
         std::string("\x55\x0d\x0d\x0a\0\0\0\0petri_dish_gene\0occupation", 34), Ranges({{0, 34}}), "vaccine",
         {}},
        {"vaccine.py of a studio's own", "maya/scripts/vaccine.py", "def vaccinate(): pass\n", {}, "", {}},
        {"vaccine.py outside a scripts folder is not looked at", "maya/lib/vaccine.py", kVaccineModule, {}, "", {}},
    };
}

// Each case gets its own TempDir, so no file from one case is seen by another.
TEST(Families, VaccineNodesLinesAndModules) {
    for (const FamilyCase& c : FamilyCases()) {
        test::TempDir dir;
        const fs::path file = dir / c.fileName;
        // fileName may hold folders, which must exist before the write; names ending in blanks are
        // written as they stand.
        fs::create_directories(file.parent_path());
        test::WriteBytes(file, c.bytes);
        maya::VirsData record;
        // The return value must be true exactly when the case expects ranges.
        EXPECT_EQ(maya::DetectInfection(test::Narrow(file), &record), !c.ranges.empty()) << c.name;
        EXPECT_EQ(record.ranges, c.ranges) << c.name;
        EXPECT_EQ(record.family, c.family) << c.name;
        std::vector<std::string> suspects;
        // Suspects are compared by node name only, in the order the record lists them.
        for (const maya::SuspectNode& suspect : record.suspects) suspects.push_back(suspect.node);
        EXPECT_EQ(suspects, c.suspects) << c.name;
    }
}

// Two nodes are put into a real scene at separate places, before a transform and before the final
// select, so detection must report two ranges, and repair must give back the host byte for byte.
TEST(Families, RealAsciiSceneIsRepairedToItselfAgain) {
    const std::string host = test::ReadBytes(test::TestDataDir() / "test" / kEulerScene);
    std::string infected = InsertBeforeLine(host, "createNode transform -n \"pCube1\";", kVaccineGeneStatement);
    infected = InsertBeforeLine(infected, "select -ne :time1;", kBreedGeneStatement);
    test::TempDir dir;
    const fs::path file = dir / "scene.ma";
    test::WriteBytes(file, infected);
    maya::VirsData record;
    ASSERT_TRUE(maya::DetectInfection(test::Narrow(file), &record));
    EXPECT_EQ(record.ranges.size(), 2u);
    EXPECT_TRUE(test::RepairRecord(&record));
    EXPECT_EQ(record.result, maya::Repaired);
    // As Maya would save the scene without the two nodes: the host, byte for byte.
    EXPECT_EQ(test::ReadBytes(file), host);
    // The backup is the file name with ".backup" appended and holds the infected bytes unchanged.
    EXPECT_EQ(test::ReadBytes(dir / "scene.ma.backup"), infected);
}

// Four script-node forms go into a real binary scene; at receives each form's offset. breed_gene1
// is expected neither cut nor suspect, so only exact node names count, and ref:breed_gene with its
// own scripts is the one suspect, located at its form's start at[3].
TEST(Families, BinarySceneKeepsItsSizeAndLayoutWithEmptyNodes) {
    const std::string host = test::ReadBytes(test::TestDataDir() / kRigBinary);
    std::vector<std::size_t> at;
    const std::string infected = test::MayaBinaryWithForms(
        host,
        {test::ScriptNodeForm("vaccine_gene", test::VaccineGeneStrings()),
         test::ScriptNodeForm("breed_gene", test::BreedGeneStrings()),
         test::ScriptNodeForm("breed_gene1", {{"b", "print('not ours')"}}),
         test::ScriptNodeForm("ref:breed_gene", {{"b", "print('our own')"}, {"a", "print('after')"}})},
        &at);
    test::TempDir dir;
    const fs::path file = dir / "rig.mb";
    test::WriteBytes(file, infected);
    maya::VirsData record;
    ASSERT_TRUE(maya::DetectInfection(test::Narrow(file), &record));
    EXPECT_EQ(record.fileType, maya::MayaBinary);
    EXPECT_EQ(record.family, "vaccine");
    // The texts of the scripts (b) and notes (nts), without their ending zero bytes.
    std::vector<maya::InfectedRange> texts;
    // Each text is found as its attribute name, a zero byte, a blank, then the text; start skips
    // name, zero and blank, so an attribute "b" found at offset 1000 gives a text starting at
    // 1003. The expected ranges follow the vaccine strings, then the breed strings.
    for (const auto& strings : {test::VaccineGeneStrings(), test::BreedGeneStrings()}) {
        for (const auto& [attribute, text] : strings) {
            const std::size_t offset = infected.find(attribute + std::string(1, '\0') + " " + text);
            ASSERT_NE(offset, std::string::npos);
            const Offset start = static_cast<Offset>(offset + attribute.size() + 2);
            texts.push_back({start, start + Size(text)});
        }
    }
    EXPECT_EQ(record.ranges, texts);
    ASSERT_EQ(record.suspects.size(), 1u);
    EXPECT_EQ(record.suspects[0].node, "ref:breed_gene");
    EXPECT_EQ(record.suspects[0].range.start, static_cast<Offset>(at[3]));

    // Chunks that do not follow each other as they should: the forms are searched for.
    std::string damaged = infected;
    // The four bytes at offset 20 are asserted to read "FOR8"; lowering the first letter breaks
    // the chunk walk, and detection must still find the same ranges by searching for the forms.
    ASSERT_EQ(damaged.substr(20, 4), "FOR8");
    damaged[20] = 'f';
    test::WriteBytes(dir / "damaged.mb", damaged);
    maya::VirsData fromDamaged;
    EXPECT_TRUE(maya::DetectInfection(test::Narrow(dir / "damaged.mb"), &fromDamaged));
    EXPECT_EQ(fromDamaged.ranges, texts);

    // Repair of a binary scene keeps the file size: each text range is expected overwritten with
    // the same number of zero bytes, leaving every offset in place.
    ASSERT_TRUE(test::RepairRecord(&record));
    const std::string repaired = test::ReadBytes(file);
    ASSERT_EQ(repaired.size(), infected.size());
    std::string expected = infected;
    for (const maya::InfectedRange& text : texts)
        expected.replace(static_cast<std::size_t>(text.start), static_cast<std::size_t>(text.end - text.start),
                         static_cast<std::size_t>(text.end - text.start), '\0');
    EXPECT_EQ(repaired, expected);
    // The emptied nodes run nothing: found again, they are neither infected nor suspects.
    maya::VirsData again;
    // After repair nothing is infected, yet ref:breed_gene is still a suspect, since its own
    // scripts were not touched.
    EXPECT_FALSE(maya::DetectInfection(test::Narrow(file), &again));
    ASSERT_EQ(again.suspects.size(), 1u);
    EXPECT_EQ(again.suspects[0].node, "ref:breed_gene");
}

// Each pair is infected text and what must remain: the studio's lines with the blank line after
// the startup lines removed, or an empty file that still exists when only blank or blank-only
// lines ("  ") remain besides the startup lines.
TEST(Families, StartupScriptKeepsTheStudiosLinesAndAnEmptiedFile) {
    const std::string studio = "import studio_tools\r\nstudio_tools.start()\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {studio + kVaccineStartupLines, studio},
        {kVaccineStartupLines + "\r\n" + studio, studio},
        {kVaccineStartupLines, ""},
        {"\n\n" + kVaccineStartupLines + "\r\n  \r\n", ""},
    };
    for (const auto& [infected, clean] : cases) {
        test::TempDir dir;
        const fs::path file = dir / "userSetup.py";
        test::WriteBytes(file, infected);
        maya::VirsData record;
        ASSERT_TRUE(maya::DetectInfection(test::Narrow(file), &record)) << infected;
        EXPECT_EQ(record.fileType, maya::StartupScript);
        ASSERT_TRUE(test::RepairRecord(&record)) << infected;
        ASSERT_TRUE(fs::exists(file)) << infected;
        EXPECT_EQ(test::ReadBytes(file), clean) << infected;
        EXPECT_EQ(test::ReadBytes(dir / "userSetup.py.backup"), infected);
    }
}

// vaccine.py, holding the module, in a scripts folder of dir, examined.
fs::path ExaminedModule(const test::TempDir& dir, maya::VirsData* record) {
    fs::create_directories(dir / "scripts");
    const fs::path module = dir / "scripts" / "vaccine.py";
    test::WriteBytes(module, kVaccineModule);
    EXPECT_TRUE(maya::DetectInfection(test::Narrow(module), record));
    EXPECT_EQ(record->fileType, maya::DroppedFile);
    return module;
}

// A dropped module is removed rather than cleaned: symlink_status also counts a dangling link, so
// nothing at all may remain under the name, only the backup.
TEST(Families, DroppedModuleIsRemovedAndKeptAsItsBackup) {
    test::TempDir dir;
    maya::VirsData record;
    const fs::path module = ExaminedModule(dir, &record);
    ASSERT_TRUE(test::RepairRecord(&record));
    EXPECT_EQ(record.result, maya::Repaired);
    EXPECT_FALSE(fs::exists(fs::symlink_status(module)));
    EXPECT_EQ(test::ReadBytes(dir / "scripts" / "vaccine.py.backup"), kVaccineModule);
    // No stand-in or clean copy is left behind.
    EXPECT_EQ(test::ListNames(dir / "scripts"), std::vector<std::string>{"vaccine.py.backup"});
}

// Two changes after detection: the first overwrites the module before repair starts; the null one
// makes onSwap write saved.tmp and rename it over the module during the repair's swap. Both must
// end in the same refusal.
TEST(Families, DroppedModuleThatChangedStays) {
    const std::string saved = "print('saved by the user')\n";
    // Written to after it was examined; saved under its name (renamed over it) after the last check.
    const std::function<void(const fs::path&)> changes[] = {
        [&](const fs::path& module) { test::WriteBytes(module, saved); },
        nullptr,
    };
    for (const auto& change : changes) {
        test::TempDir dir;
        maya::VirsData record;
        const fs::path module = ExaminedModule(dir, &record);
        // Made in both rounds but given onSwap only in the second; std::function converts to false
        // when null, which picks the branch.
        test::CFaultyFileSystem faulty;
        if (change) {
            change(module);
        } else {
            faulty.onSwap = [&] {
                test::WriteBytes(dir / "saved.tmp", saved);
                fs::rename(dir / "saved.tmp", module);
            };
        }
        std::string failure;
        // The repair must fail and leave the user's content under the name with no backup, since
        // ListNames shows vaccine.py alone.
        EXPECT_FALSE(test::RepairRecordAt(faulty, module.native(), &record, &failure));
        EXPECT_EQ(failure, "the file changed since it was examined");
        EXPECT_EQ(test::ReadBytes(module), saved);
        EXPECT_EQ(test::ListNames(dir / "scripts"), std::vector<std::string>{"vaccine.py"});
    }
}

// Walks the parent of TestDataDir() recursively; every regular file must be neither infected nor
// hold suspects, and more than 100 files must be examined, so an empty or wrong folder cannot
// pass.
TEST(Families, TheSharedTestDataHoldsNothingOfAnyFamily) {
    std::size_t examined = 0;
    for (const auto& entry : fs::recursive_directory_iterator(test::TestDataDir().parent_path())) {
        if (!entry.is_regular_file()) continue;
        maya::VirsData record;
        EXPECT_FALSE(maya::DetectInfection(test::Narrow(entry.path()), &record)) << entry.path();
        EXPECT_TRUE(record.suspects.empty()) << entry.path();
        ++examined;
    }
    EXPECT_GT(examined, 100u);
}

// Each case gives text, the expected 1-based line, and the exact reason. A family missing a
// confirm or anything to find is reported at its family line, even when a later family follows; a
// built-in name such as vaccine counts as known; on any failure families must stay empty, so
// nothing is kept partly read.
TEST(Signatures, FaultsAreRefusedWithTheirLine) {
    const std::string good = "family hydra\nnode hydra_gene\nconfirm hydra_payload\n";
    const struct {
        std::string text;
        std::size_t line;
        std::string reason;
    } cases[] = {
        {"", 1, "no \"family\" line"},
        {"# only a comment\n\nnode x\n", 3, "\"node\" before any \"family\" line"},
        {good + "nodes x\n", 4, "unknown keyword \"nodes\" (family, node, confirm, startup or dropped)"},
        {good + "confirm\n", 4, "\"confirm\" needs a text after one blank"},
        {"family Hydra\n", 1, "a family name holds only a-z, 0-9, '-' and '_': \"Hydra\""},
        {"family vaccine\nnode x\nconfirm y\n", 1, "family \"vaccine\" is known already"},
        {good + "family hydra\n", 4, "family \"hydra\" is known already"},
        {"family hydra\nnode ns:hydra_gene\n", 2,
         "a node name is given without namespace or path, blanks or quotes: \"ns:hydra_gene\""},
        {"family hydra\nnode hydra_gene\n\nfamily other\nstartup import other\n", 1,
         "family \"hydra\" has node or dropped lines but no confirm line to tell its own"},
        {"family hydra\nconfirm x\n", 1, "family \"hydra\" names nothing to find (no node, startup or dropped line)"},
        {good + "dropped ../hydra.py\n", 4, "a dropped file is named without a folder: \"../hydra.py\""},
    };
    for (const auto& c : cases) {
        std::vector<maya::Family> families;
        std::size_t line = 0;
        std::string reason;
        EXPECT_FALSE(maya::ParseSignatures(c.text, &families, &line, &reason)) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
        EXPECT_EQ(reason, c.reason) << c.text;
        EXPECT_TRUE(families.empty());
    }
}

// CRLF ends and "#" comment lines are dropped, and only one blank separates keyword and text:
// "startup" followed by five blanks keeps four of them before hydra.start().
TEST(Signatures, AFamilyReadsAsWrittenAndChangesTheRulesVersion) {
    const std::string text =
        "# hydra, as published\r\nfamily hydra\r\nnode hydra_gene\r\nconfirm hydra_payload\r\n"
        "startup import hydra\r\nstartup     hydra.start()\r\ndropped hydra.py\r\n";
    std::vector<maya::Family> families;
    std::size_t line = 0;
    std::string reason;
    ASSERT_TRUE(maya::ParseSignatures(text, &families, &line, &reason)) << line << ": " << reason;
    ASSERT_EQ(families.size(), 1u);
    EXPECT_EQ(families[0].name, "hydra");
    EXPECT_EQ(families[0].nodeNames, std::vector<std::string>{"hydra_gene"});
    EXPECT_EQ(families[0].confirmTexts, std::vector<std::string>{"hydra_payload"});
    // Leading blanks of a line belong to it.
    EXPECT_EQ(families[0].startupLines, (std::vector<std::string>{"import hydra", "    hydra.start()"}));
    EXPECT_EQ(families[0].droppedFiles, std::vector<std::string>{"hydra.py"});

    // The version must not change between plain reads, only when AddFamilies succeeds, and a
    // second add of the same family must be refused with the parser's wording.
    const std::uint64_t before = maya::DetectionRulesVersion();
    EXPECT_EQ(maya::DetectionRulesVersion(), before);
    // This process's table keeps the family from here on; its names are used by no other test.
    ASSERT_TRUE(maya::AddFamilies(families, &reason)) << reason;
    EXPECT_NE(maya::DetectionRulesVersion(), before);
    EXPECT_FALSE(maya::AddFamilies(families, &reason));
    EXPECT_EQ(reason, "family \"hydra\" is known already");

    // With hydra added, a scene holding its node and confirm text is detected, the range ending
    // where the next createNode begins.
    test::TempDir dir;
    const fs::path scene = dir / "s.ma";
    const std::string node = "createNode script -n \"hydra_gene\";\n\tsetAttr \".b\" -type \"string\" \"hydra_payload\";\n";
    test::WriteBytes(scene, node + "createNode mesh;\n");
    maya::VirsData record;
    ASSERT_TRUE(maya::DetectInfection(test::Narrow(scene), &record));
    EXPECT_EQ(record.ranges, Ranges({{0, Size(node)}}));
    EXPECT_EQ(record.family, "hydra");
}

}  // namespace
