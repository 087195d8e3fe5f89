/*
 * Tests the record that the updater keeps of its runs, from the checksum and the text of a line up
 * to whole runs in a window. FormatRunRecord turns a RunRecord into one line, RunHistory appends
 * it to a file and makes the folder if needed, and ReadHistoryFile reads the file back. When the
 * file cannot be written, Append does not fail: it tells a callback, once for each RunHistory. The
 * table at the end gives the window harness a history and expects one line from each run, however
 * it ended.
 */
#include "app/RunHistory.h"

#include "app/HistoryFile.h"
#include "app/Sha256.h"
#include "package/PackageBytes.h"
#include "protocol/StringTable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TextLines.h"
#include "tests/support/WindowHarness.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{
using namespace std::chrono_literals;

// A view and not a copy, so the string has to outlive its use.
std::span<const uint8_t> Bytes(const std::string& text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, MatchesTheStandardsExamples)
{
    // One million bytes are exactly 15,625 blocks of 64, so the padding needs a whole block to
    // itself. It also carries the state through many blocks.
    const std::string million(1000000, 'a');
    for (const auto& [input, digest] : std::vector<std::pair<std::string, std::string>>{
             {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
             {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
             // 56 bytes: the length no longer fits the last block.
             {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
             {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}})
    {
        EXPECT_EQ(Sha256Hex(Bytes(input)), digest) << input.size() << " bytes";
    }
}

RunRecord SampleRecord()
{
    RunRecord record;
    // A whole number of days, 20802 * 86400 seconds, so the expected text shows midnight in UTC. A
    // fixed moment lets the test compare the line as a whole.
    record.started = std::chrono::system_clock::time_point(std::chrono::seconds(1797292800));
    record.program = "updater-cli 1.0.0";
    record.package = "carried";
    record.packageVersion = "3";
    record.packageChecksum = "ab12";
    record.pedal = "6E002600";
    record.inPort = "USB Audio Device";
    record.outPort = "USB Audio Device";
    record.end = "Version update completed.";
    // Printed with one decimal, as 12.3s.
    record.duration = 12345ms;
    return record;
}

TEST(RunRecord, IsOneLineOfNamedFields)
{
    // Only values with something special in them, such as a space, stand in quotes; the others are
    // written bare. The order of the fields is part of the format.
    EXPECT_EQ(FormatRunRecord(SampleRecord()),
              "2026-12-15T00:00:00Z program=\"updater-cli 1.0.0\" package=carried "
              "package-version=3 package-sha256=ab12 pedal=6E002600 in=\"USB Audio Device\" "
              "out=\"USB Audio Device\" end=\"Version update completed.\" duration=12.3s");
}

// Whatever a port name, a path or an end text holds, the record stays one line whose fields
// can be told apart.
TEST(RunRecord, QuotesWhatCouldBreakItsFields)
{
    // A quote and a backslash get a backslash in front, and control characters become \x with two
    // hex digits, so a line feed is \x0A. The bytes of UTF-8 text pass unchanged.
    for (const auto& [value, written] : std::vector<std::pair<std::string, std::string>>{
             {"plain", "plain"},
             {"", "\"\""},
             {"two words", "\"two words\""},
             {"say \"hi\"", "\"say \\\"hi\\\"\""},
             {"C:\\pkg", "\"C:\\\\pkg\""},
             {"a=b", "\"a=b\""},
             {"line\nbreak\r\t", "\"line\\x0Abreak\\x0D\\x09\""},
             {"USB \xE3\x82\xAA", "\"USB \xE3\x82\xAA\""}})
    {
        RunRecord record = SampleRecord();
        record.inPort = value;
        const std::string line = FormatRunRecord(record);
        // Looked for together with the start of the next field, so a value that ends too early or
        // runs on is noticed.
        EXPECT_NE(line.find(" in=" + written + " out="), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
}

TEST(RunRecord, SaysNoneForWhatARunNeverLearnt)
{
    RunRecord record = SampleRecord();
    record.packageVersion.clear();
    record.packageChecksum.clear();
    record.pedal.clear();
    const std::string line = FormatRunRecord(record);
    // The three fields stay in place with a word in them instead of being dropped, so every line
    // has the same fields.
    EXPECT_NE(line.find(" package-version=none package-sha256=none pedal=none "), std::string::npos)
        << line;
}

// The history in a folder of a test's own, and the warnings that it gave.
struct HistoryPlace
{
    // The callback holds `this`, so a HistoryPlace must not be copied or moved.
    explicit HistoryPlace(const std::string& relative = "state/pedal-firmware-updater/history.log")
        : path(state.Path() + "/" + relative),
          history(path, [this](const std::string& text) { warnings.push_back(text); })
    {
    }

    std::string Text() const { return ReadTextFile(path); }

    // The order of the members matters, as they are built in this order whatever the initializer
    // list says: path needs state, and history needs path. warnings comes before history, so it
    // exists whenever the callback runs.
    TempDirectory state;
    std::string path;
    std::vector<std::string> warnings;
    RunHistory history;
};

TEST(RunHistory, AppendsOneLinePerRecordAndMakesItsFolder)
{
    // Neither of the two folders in the default path exists yet, so the first Append has to make
    // both.
    HistoryPlace place;
    RunRecord record = SampleRecord();
    place.history.Append(record);
    record.end = "Low Battery";
    place.history.Append(record);
    const std::vector<std::string> lines = Lines(place.Text());
    ASSERT_EQ(lines.size(), 2u) << place.Text();
    // Still the first record after the second Append: the file is added to and not written anew.
    EXPECT_EQ(lines[0], FormatRunRecord(SampleRecord()));
    EXPECT_NE(lines[1].find("end=\"Low Battery\""), std::string::npos) << lines[1];
    EXPECT_TRUE(place.warnings.empty());
}

TEST(RunHistory, WarnsOnceWhenItCannotWriteAndGoesOn)
{
    HistoryPlace place("blocker/history.log");
    // A file where its folder should be: no user may write there, root neither.
    std::ofstream(place.state.Path() + "/blocker") << "not a folder";
    place.history.Append(SampleRecord());
    // Fails for the same reason as the first, but must stay silent.
    place.history.Append(SampleRecord());
    ASSERT_EQ(place.warnings.size(), 1u);
    EXPECT_NE(place.warnings[0].find("the history of runs is not kept"), std::string::npos)
        << place.warnings[0];
    // The file in the way is neither replaced nor written to.
    EXPECT_EQ(ReadTextFile(place.state.Path() + "/blocker"), "not a folder");
}

TEST(RunHistory, WithoutAPlaceWarnsOnce)
{
    std::vector<std::string> warnings;
    RunHistory history("", [&](const std::string& text) { warnings.push_back(text); });
    history.Append(SampleRecord());
    history.Append(SampleRecord());
    EXPECT_EQ(warnings.size(), 1u);
}

#if !defined(_WIN32)
TEST(RunHistory, MakesItsFolderAndFileForThisUserAlone)
{
    HistoryPlace place;
    place.history.Append(SampleRecord());
    struct stat status = {};
    // The mask leaves out the file type, so only the permission bits are compared.
    ASSERT_EQ(stat(place.path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Looks at the folder that holds the file, not at the ones above it.
    ASSERT_EQ(stat(std::filesystem::path(place.path).parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

// A link planted where the file or its folder belongs is never followed: what it points to
// stays as it was, and the run is told once.
TEST(RunHistory, NeverFollowsAPlantedLink)
{
    for (const bool folderIsLink : {false, true})
    {
        HistoryPlace place("shared/history.log");
        const std::string victim = place.state.Path() + "/victim";
        // The folder and the file behind the link exist and can be written, so an Append that
        // followed the link would succeed and show up in the text below.
        std::filesystem::create_directories(victim);
        std::ofstream(victim + "/history.log") << "someone else's\n";
        if (folderIsLink)
        {
            std::filesystem::create_directory_symlink(victim, place.state.Path() + "/shared");
        }
        else
        {
            std::filesystem::create_directories(place.state.Path() + "/shared");
            // Makes the folder private, so that the link is the only reason left to refuse. A
            // folder open to others is refused on its own account, as the next test shows.
            std::filesystem::permissions(place.state.Path() + "/shared",
                                         std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
            std::filesystem::create_symlink(victim + "/history.log", place.path);
        }
        place.history.Append(SampleRecord());
        EXPECT_EQ(ReadTextFile(victim + "/history.log"), "someone else's\n") << folderIsLink;
        EXPECT_EQ(place.warnings.size(), 1u) << folderIsLink;
        std::string text;
        std::string reason;
        // Reading refuses the link too and reports a failure, unlike a missing file, which counts
        // as empty.
        EXPECT_FALSE(ReadHistoryFile(place.path, text, reason)) << folderIsLink;
    }
}

TEST(RunHistory, UsesNoFolderThatOthersMayWriteTo)
{
    HistoryPlace place("shared/history.log");
    std::filesystem::create_directories(place.state.Path() + "/shared");
    // Set after the creation, because the umask would usually take away the right of others to
    // write, and the test would then prove nothing.
    std::filesystem::permissions(place.state.Path() + "/shared", std::filesystem::perms::all,
                                 std::filesystem::perm_options::replace);
    place.history.Append(SampleRecord());
    EXPECT_FALSE(std::filesystem::exists(place.path));
    EXPECT_EQ(place.warnings.size(), 1u);
}
#endif

TEST(RunHistory, ReadsAMissingFileAsEmpty)
{
    const TempDirectory state;
    // Filled beforehand, to show that the text is cleared and not just left alone. The folder is
    // missing too, and even that is no failure.
    std::string text = "stale";
    std::string reason;
    EXPECT_TRUE(ReadHistoryFile(state.Path() + "/none/history.log", text, reason)) << reason;
    EXPECT_EQ(text, "");
}

// How a window's runs end, and the one line that each leaves.
struct RecordedCase
{
    const char* name;
    bool pedal;
    const char* behaviour;
    bool closeMidRun; // close the window once the run is under way
    int runEnds;      // that the window hears of, else
    const char* end;
    const char* pedalIdentity;
    // A stretch of the line with both port fields and the spaces around them.
    const char* ports;
};

class RecordedRun : public testing::TestWithParam<RecordedCase>
{
};

TEST_P(RecordedRun, LeavesOneLineWithHowItEnded)
{
    const RecordedCase& row = GetParam();
    // Declared outside the block, so it outlives the harness, which only holds a pointer to its
    // history.
    HistoryPlace place;
    {
        WindowHarness::Options options;
        options.pedal = row.pedal;
        options.behaviour = row.behaviour;
        options.history = &place.history;
        WindowHarness h(options);
        h.Execute();
        if (row.closeMidRun)
        {
            // Waits for the status of the erase, so the close falls inside the run and after the
            // pedal was identified, as the row expects its identity in the line.
            ASSERT_TRUE(h.view.WaitFor(
                [](const std::vector<std::string>& events)
                {
                    return std::find(events.begin(), events.end(),
                                     std::string("status: ") + Strings::ErasingFlash) !=
                           events.end();
                },
                30s));
        }
        else
        {
            // Waits for as many ends as the row names. Two are needed after a restart, or the
            // window would be closed between the break and the resumed run.
            ASSERT_TRUE(h.WaitForRunEnds(row.runEnds));
        }
        // The window's end waits for the worker, whose last act is the line.
        h.Close();
    }
    // Read only after the harness is gone, when no thread of the window can still write.
    const std::vector<std::string> lines = Lines(place.Text());
    ASSERT_EQ(lines.size(), 1u) << place.Text();
    const std::string& line = lines[0];
    // Looks for the end in quotes, so a row's text must be one that gets quoted, for instance
    // because it has a space.
    EXPECT_NE(line.find(std::string(" end=\"") + row.end + "\""), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(" pedal=") + row.pedalIdentity + " "), std::string::npos)
        << line;
    EXPECT_NE(line.find(row.ports), std::string::npos) << line;
    EXPECT_NE(line.find(" program=\"updater-test "), std::string::npos) << line;
    // The version is byte 100 of the package; to_string takes it as an int and so writes a number
    // and not a character. The checksum covers the whole package.
    EXPECT_NE(
        line.find(" package=synthetic package-version=" + std::to_string(SyntheticPackage()[100]) +
                  " package-sha256=" + Sha256Hex(SyntheticPackage()) + " "),
        std::string::npos)
        << line;
    EXPECT_TRUE(place.warnings.empty());
}

// Both names have spaces and so stand in quotes. The space at either end makes the match cover
// whole fields.
constexpr char kPedalPorts[] = " in=\"USB Audio Device\" out=\"USB Audio Device\" ";

// A failed run and a closed one still carry the pedal's identity and the ports, since these were
// known before the end. Only the run whose port did not open has none to show.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordedRun,
    testing::Values(RecordedCase{"Completed", true, "", false, 1, Strings::UpdateCompleted,
                                 "6E002600", kPedalPorts},
                    RecordedCase{"Failed", true, "battery-low", false, 1, Strings::LowBattery,
                                 "6E002600", kPedalPorts},
                    // The restart and the resumed run are one run.
                    RecordedCase{"ResumedAfterRestart", true, "restart", false, 2,
                                 Strings::UpdateCompleted, "6E002600", kPedalPorts},
                    RecordedCase{"PortDoesNotOpen", false, "", false, 0, Strings::CantOpenMidiOut,
                                 "none", " in=\"\" out=\"\" "},
                    RecordedCase{"ClosedMidRun", true, "ack-delay=20", true, 0,
                                 "closed during the run", "6E002600", kPedalPorts}),
    [](const testing::TestParamInfo<RecordedCase>& param) { return param.param.name; });

} // namespace
