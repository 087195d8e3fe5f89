// Every program answers --help and --version, in the form that man pages are made from, and
// refuses an option it does not know; the window program does so without opening its window,
// and so without a display.

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDirectory.h"

#include <cstdlib>
#include <gmock/gmock.h>
#include <string>
#include <vector>

namespace
{

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The name is matched word for word against what the program prints about itself, so it has to be
// the spelling in the usage and version lines, whatever the file at path is called.
struct Program
{
    const char* path;
    const char* name;
};

const std::vector<Program>& Programs()
{
    // Built on the first call and kept. The two guarded entries exist only when the build defines
    // their paths, so the loops below skip a program that was not configured.
    static const std::vector<Program> programs = {
        {UPDATER_CLI_PATH, "updater-cli"},
        {MKPACKAGE_PATH, "mkpackage"},
#if defined(PEDAL_SIM_PATH)
        {PEDAL_SIM_PATH, "pedal-sim"},
#endif
#if defined(UPDATER_PATH)
        {UPDATER_PATH, "updater"},
#endif
    };
    return programs;
}

struct Answer
{
    // Neither 0 nor 2, the two codes the tests expect, so an answer that was not filled in cannot
    // pass.
    int status = -1;
    std::string out;
    std::string err;
};

class ProgramOptions : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
#if !defined(_WIN32)
        // As on a machine without a desktop: a program that needed a display would fail here.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // A value such as "offscreen" left in the environment would let Qt start without a display
        // and hide a window program that needs one.
        unsetenv("QT_QPA_PLATFORM");
#endif
    }

    // Each call uses the same two file names, so both are read back into the answer before the
    // next run can replace them.
    Answer Run(const Program& program, const std::vector<std::string>& arguments) const
    {
        const std::string out = m_directory.Path() + "/out.txt";
        const std::string err = m_directory.Path() + "/err.txt";
        Answer answer;
        answer.status = RunProgram(program.path, {arguments, {}, out, err});
        answer.out = ReadTextFile(out);
        answer.err = ReadTextFile(err);
        return answer;
    }

    TempDirectory m_directory;
};

TEST_F(ProgramOptions, HelpAndVersionAnswerOnStandardOutput)
{
    for (const Program& program : Programs())
    {
        SCOPED_TRACE(program.name);
        const std::string name = program.name;

        const Answer help = Run(program, {"--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        // The space after the name matters: "Usage: updater " does not match a line that starts
        // with "Usage: updater-cli ".
        EXPECT_THAT(help.out, StartsWith("Usage: " + name + " "));
        EXPECT_EQ(help.err, "");

        const Answer version = Run(program, {"--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        // Compared whole, so an extra line or a missing newline fails as well.
        EXPECT_EQ(version.out, name + " " + UPDATER_VERSION + "\n");
        EXPECT_EQ(version.err, "");
    }
}

TEST_F(ProgramOptions, AnUnknownOptionIsAUsageErrorThatPointsToHelp)
{
    for (const Program& program : Programs())
    {
        SCOPED_TRACE(program.name);
        const Answer answer = Run(program, {"--no-such-option"});
        EXPECT_EQ(answer.status, 2);
        EXPECT_EQ(answer.out, "");
        EXPECT_THAT(answer.err, HasSubstr("--no-such-option"));
        EXPECT_THAT(answer.err, HasSubstr("Try"));
        EXPECT_THAT(answer.err, HasSubstr(std::string(program.name) + " --help"));
    }
}

#if defined(UPDATER_PATH)
TEST_F(ProgramOptions, TheWindowProgramTakesNoArgumentsAndNoOtherOptions)
{
    const Program updater = {UPDATER_PATH, "updater"};
    struct Case
    {
        // Must hold at least one argument, because the first one labels the trace below.
        std::vector<std::string> arguments;
        // The start of the expected error text. The first row spells out the hint line too; the
        // others stop after the first line and leave the rest open.
        const char* err;
    };
    const Case cases[] = {
        {{"package.pkg"}, "updater: unexpected argument 'package.pkg'\nTry 'updater --help'.\n"},
        {{"-platform", "offscreen"}, "updater: unknown option '-platform'\n"},
        {{"--version=2"}, "updater: unknown option '--version=2'\n"},
        {{"--simulate"}, "updater: unknown option '--simulate'\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.arguments[0]);
        const Answer answer = Run(updater, c.arguments);
        EXPECT_EQ(answer.status, 2);
        EXPECT_THAT(answer.err, StartsWith(c.err));
        EXPECT_EQ(answer.out, "");
    }
}
#endif

} // namespace
