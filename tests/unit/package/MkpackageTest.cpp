// Runs the built mkpackage program as a user would.

#include "PackageTestSupport.h"
#include "tests/support/ChildProcess.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <iterator>
#include <string>
#include <vector>

namespace package_test
{
namespace
{

using ::testing::HasSubstr;

// What one run of the tool left behind. The status starts at -1, which none of the tests expects,
// until Mk stores the real one.
struct ToolRun
{
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as empty rather than raising an error, so comparing the
// result with a non-empty package fails the test.
Bytes ReadBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Replaces any earlier content. The stream is closed on return, so the tool can read the complete
// file straight afterwards.
void WriteBytes(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Runs of spaces collapse to one, so that rows can be matched whatever the column widths.
std::string Squeeze(const std::string& text)
{
    std::string squeezed;
    for (const char c : text)
    {
        // Only spaces are dropped; newlines stay, and a run at the start of a row shrinks to one
        // space. That is why the expected rows begin with a newline and a single space.
        if (c != ' ' || squeezed.empty() || squeezed.back() != ' ')
        {
            squeezed += c;
        }
    }
    return squeezed;
}

class Mkpackage : public ::testing::Test
{
protected:
    // Each test works in a directory named after itself, so tests of this fixture do not see one
    // another's files. Removing it first clears what an interrupted run may have left, which
    // matters because the tool refuses to replace existing files without --force.
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = std::filesystem::path(::testing::TempDir()) /
                (std::string("mkpackage_") + info->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }

    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string Path(const char* name) const { return (m_dir / name).string(); }

    // Runs the tool with its output sent to two files in the test's directory, then reads them
    // back once it has ended. Each run replaces what the last one printed, so callers keep the
    // returned ToolRun. The names stdout.txt and stderr.txt are taken and must not be used for
    // packages or payloads.
    ToolRun Mk(const std::vector<std::string>& arguments) const
    {
        const std::string out = (m_dir / "stdout.txt").string();
        const std::string err = (m_dir / "stderr.txt").string();
        ToolRun run;
        run.status = RunProgram(MKPACKAGE_PATH, {arguments, {}, out, err});
        run.out = ReadTextFile(out);
        run.err = ReadTextFile(err);
        return run;
    }

    std::filesystem::path m_dir;
};

TEST_F(Mkpackage, SyntheticPackageChecksWithVersionOneAndTheFourStepPlan)
{
    const std::string package = Path("synthetic.pkg");
    ASSERT_EQ(Mk({"synthetic", package}).status, 0);
    EXPECT_EQ(ReadBytes(package), Synthetic());

    const ToolRun run = Mk({"check", package});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::string out = Squeeze(run.out);
    EXPECT_THAT(out, HasSubstr("version: 1\n"));
    // The columns are slot, name, offset, stored length, summed length, flash address, flash
    // length and whether the section is written. The stored length includes the 256-byte section
    // header: 256 + 4096 = 4352. MAIN follows directly, at 256 + 4352 = 4608.
    EXPECT_THAT(out, HasSubstr("\n 0 INFO 256 4352 1 0x00149000 4096 yes\n"));
    EXPECT_THAT(out, HasSubstr("\n 4 MAIN 4608 921856 857036 0x00068000 921600 yes\n"));
    EXPECT_THAT(out, HasSubstr("plan: 4 steps\n"));
    // INFO is erased first and written last, so it is absent from flash for as long as MAIN is
    // incomplete. The last two numbers of a row are the payload's offset in the package and its
    // length; the offset skips the section header, as in 4608 + 256 = 4864 for MAIN.
    EXPECT_THAT(out, HasSubstr("\n 1 0 erase INFO 0x00149000 4096 512 4096\n"
                               " 2 1 erase MAIN 0x00068000 921600 4864 921600\n"
                               " 3 2 write MAIN 0x00068000 921600 4864 921600\n"
                               " 4 3 write INFO 0x00149000 4096 512 4096\n"));
    EXPECT_THAT(out, HasSubstr("\nvalid\n"));
}

TEST_F(Mkpackage, BrokenPackagesFailWithTheReason)
{
    // One byte of a good package is changed by XOR, and the reason printed must name the part that
    // this byte belongs to.
    struct Case
    {
        const char* name;
        size_t at;
        uint8_t flip;
        const char* why;
        bool headerGood; // its fields are shown only then
    };
    // Entry fields are little-endian, so adding 3 to a field's offset reaches its top byte.
    // Flipping 0x80 there turns MAIN's flash address 0x00068000 into 0x80068000, and flipping 0xFF
    // turns its offset 4608 (0x1200) into 0xFF001200.
    const Case cases[] = {
        {"INFO checksum", kInfoOffset + kChecksumOffset, 0x01,
         "invalid: slot 0 (INFO): checksum 0x", true},
        {"MAIN tag", kMainOffset + 3, 0x20, "invalid: slot 4 (MAIN): section header tag", true},
        {"magic", 5, 0x01, "invalid: header bytes 0-15 are not the magic", false},
        {"MAIN offset near 2^32", EntryOffset(4) + kEntryOffsetOffset + 3, 0xFF,
         "invalid: slot 4 (MAIN): the section at offset", true},
        {"MAIN flash address past 2^31", EntryOffset(4) + kEntryFlashAddressOffset + 3, 0x80,
         "invalid: slot 4 (MAIN): flash address 0x80068000 is not below 0x80000000", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes bytes = Synthetic();
        bytes[c.at] ^= c.flip;
        const std::string package = Path("broken.pkg");
        WriteBytes(package, bytes);
        const ToolRun run = Mk({"check", package});
        // Status 1 means that the file was read and judged invalid; status 2 is kept for bad
        // arguments and files that cannot be read or written.
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_THAT(run.out, HasSubstr(c.why));
        // The plan and the checksum coverage are printed for valid packages only, so a refused one
        // must show neither.
        EXPECT_THAT(run.out, ::testing::Not(HasSubstr("plan:")));
        EXPECT_THAT(run.out, ::testing::Not(HasSubstr("checksums:")));
        EXPECT_EQ(run.out.find("version: 1\n") != std::string::npos, c.headerGood);
    }

    Bytes truncated = Synthetic();
    truncated.resize(200); // the version byte is there, the rest of the header is not
    WriteBytes(Path("short.pkg"), truncated);
    const ToolRun run = Mk({"check", Path("short.pkg")});
    EXPECT_EQ(run.status, 1);
    // The whole output is compared here, which also proves that no version line and no table are
    // printed for a cut header. Without --stamp the boot stamp is shown as zeros.
    EXPECT_EQ(run.out, "package: " + Path("short.pkg") +
                           " (200 bytes)\nboot stamp: 00000000\n"
                           "invalid: the package is 200 bytes, shorter than its 256-byte header\n");
}

TEST_F(Mkpackage, CheckSaysHowMuchOfEachSectionItsChecksumCovers)
{
    // What the format allows: bytes after the summed length reach the pedal unchecked.
    struct Case
    {
        const char* summed; // of MAIN's 50,000 bytes; INFO's 1,000 are all summed
        const char* coverage;
    };
    // The text is appended to MAIN's section argument after the address. Leaving it out sums the
    // entire payload, while ":0" is a real length of zero and sums nothing, so the two must not be
    // treated alike.
    const Case cases[] = {
        {"", "slot 4 (MAIN): the checksum covers all 50,000 bytes written to flash\n"},
        {":49999",
         "slot 4 (MAIN): the checksum covers 49,999 of the 50,000 bytes written to flash; the "
         "last 1 are not checked (the format allows this)\n"},
        {":0",
         "slot 4 (MAIN): the checksum covers 0 of the 50,000 bytes written to flash; the last "
         "50,000 are not checked (the format allows this)\n"},
    };
    WriteBytes(Path("info.bin"), PseudoRandomBytes(1000, 1));
    WriteBytes(Path("main.bin"), PseudoRandomBytes(50000, 2));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.summed);
        const std::string package = Path("covered.pkg");
        // The cases build the same file in turn, so --force is needed: without it the second build
        // would be refused with status 2.
        ASSERT_EQ(Mk({"build", package, "--force", "--version", "1", "--section",
                      "INFO=" + Path("info.bin") + "@0x149000", "--section",
                      "MAIN=" + Path("main.bin") + "@0x68000" + c.summed})
                      .status,
                  0);
        const ToolRun run = Mk({"check", package});
        EXPECT_EQ(run.status, 0) << run.out;
        // The match runs from the heading to the verdict, so it also fixes the slot order and
        // allows no further line between MAIN's coverage and "valid".
        EXPECT_THAT(run.out,
                    HasSubstr("\nchecksums:\n"
                              "  slot 0 (INFO): the checksum covers all 1,000 bytes written to "
                              "flash\n  " +
                              std::string(c.coverage) + "valid\n"));
    }

    // The carried layout: MAIN's checksum covers 857,036 of its 921,600 bytes.
    ASSERT_EQ(Mk({"synthetic", Path("synthetic.pkg")}).status, 0);
    // The unchecked tail is the flash length less the summed length: 921,600 - 857,036 = 64,564.
    const ToolRun run = Mk({"check", Path("synthetic.pkg")});
    EXPECT_THAT(run.out, HasSubstr("  slot 4 (MAIN): the checksum covers 857,036 of the 921,600 "
                                   "bytes written to flash; the last 64,564 are not checked"));
}

TEST_F(Mkpackage, WritesOverAFileOnlyWithForceAndSaysWhatItWrote)
{
    WriteBytes(Path("info.bin"), PseudoRandomBytes(1000, 1));
    const std::string package = Path("out.pkg");
    const std::string synthetic =
        "mkpackage: wrote " + package +
        ": 926,464 bytes, version 1, sections INFO (4,096 bytes at 0x00149000), MAIN (921,600 "
        "bytes at 0x00068000)\n";
    // The size is the 256-byte package header, the 256-byte section header and the payload: 256 +
    // 256 + 1,000 = 1,512.
    const std::string built = "mkpackage: wrote " + package +
                              ": 1,512 bytes, version 7, sections INFO (1,000 bytes at "
                              "0x00149000)\n";
    const std::vector<std::string> build = {
        "build", package, "--version", "7", "--section", "INFO=" + Path("info.bin") + "@0x149000"};
    // Takes the arguments by value, so the shared build list stays unchanged. Position 2 puts the
    // option right after the output file, and build.size() puts it at the end.
    auto with = [](std::vector<std::string> arguments, const char* extra, size_t at)
    {
        arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(at), extra);
        return arguments;
    };
    struct Case
    {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        const char* err;
        size_t size; // of the file afterwards
    };
    // The order matters, because each case starts with the file that the one before left. The
    // first needs no --force since nothing exists yet; the next two are refused and must leave all
    // 926,464 bytes; after that the two kinds of package replace each other, so the size shows
    // which one was written. --force is tried before, after and between the other arguments.
    const Case cases[] = {
        {{"synthetic", package}, 0, synthetic, "", 926464},
        {{"synthetic", package}, 2, "", "out.pkg: exists; give --force to replace it", 926464},
        {build, 2, "", "out.pkg: exists; give --force to replace it", 926464},
        {with(build, "--force", 2), 0, built, "", 1512},
        {{"synthetic", package, "--force"}, 0, synthetic, "", 926464},
        {with(build, "--force", build.size()), 0, built, "", 1512},
        {{"synthetic", "--force", package}, 0, synthetic, "", 926464},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const ToolRun run = Mk(c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_THAT(run.err, HasSubstr(c.err));
        EXPECT_EQ(std::filesystem::file_size(package), c.size);
    }
}

TEST_F(Mkpackage, SectionShorterThanItsHeaderShowsNoSummedLength)
{
    // Its section header would lie partly outside it: the summed-length field is not its own.
    Bytes bytes = Synthetic();
    // At 100 bytes the section cannot hold its own 256-byte header. The row then shows "invalid"
    // for the summed length, while the flash address and length still appear because they come
    // from the table entry.
    SetEntryField(bytes, 4, kEntryStoredLengthOffset, 100);
    WriteBytes(Path("short-section.pkg"), bytes);
    const ToolRun run = Mk({"check", Path("short-section.pkg")});
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string out = Squeeze(run.out);
    EXPECT_THAT(out, HasSubstr("\n 4 MAIN 4608 100 invalid 0x00068000 921600 no\n"));
    EXPECT_THAT(out, HasSubstr("invalid: slot 4 (MAIN): stored length 100 is shorter than the "
                               "256-byte section header"));
}

TEST_F(Mkpackage, UnreadableFilesAndMalformedArgumentsExitWithTwo)
{
    const std::string package = Path("synthetic.pkg");
    ASSERT_EQ(Mk({"synthetic", package}).status, 0);
    // The length of 64 bytes is what the limits below are built on: a summed length of 65 is one
    // too many, and a region at 0x1000 ends at 0x103F.
    WriteBytes(Path("payload.bin"), Bytes(64, 1));
    const std::string payload = Path("payload.bin");
    WriteBytes(Path("empty.bin"), Bytes());
    const std::string empty = Path("empty.bin");
    const std::string out = Path("out.pkg");

    struct Case
    {
        std::vector<std::string> arguments;
        const char* message;
    };
    // Several cases sit right at a limit. 0x100000000 is the first number beyond 32 bits, and
    // 0x80000000 the first refused flash address. 0x7FFFFFF0 is itself allowed, but adding 64
    // bytes gives 0x80000030, past the limit. MAIN at 0x103F shares exactly one byte with INFO. A
    // colon with nothing after it is an error, not the same as leaving the summed length out.
    const Case cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"check"}, "check needs a package file"},
        {{"check", Path("missing.pkg")}, "missing.pkg: No such file or directory"},
        {{"check", m_dir.string()}, "is a directory"},
        {{"check", package, "--stamp"}, "--stamp wants 8 hexadecimal digits"},
        {{"check", package, "--stamp", "0A1B2C3"}, "--stamp wants 8 hexadecimal digits"},
        {{"check", package, "--stamp", "0A1B2C3G"}, "--stamp wants 8 hexadecimal digits"},
        {{"check", package, "--verbose"}, "unknown option '--verbose'"},
        {{"synthetic"}, "synthetic takes one argument"},
        {{"synthetic", Path("no/such/dir/out.pkg")}, "No such file or directory"},
        {{"build"}, "build needs an output file"},
        {{"build", out, "--section", "INFO=" + payload + "@0"}, "build needs --version N"},
        {{"build", out, "--version", "256", "--section", "INFO=" + payload + "@0"},
         "--version wants a number from 0 to 255"},
        {{"build", out, "--version", "1", "--section", "INFO=" + payload}, "NAME=FILE@ADDRESS"},
        {{"build", out, "--version", "1", "--section", "NOPE=" + payload + "@0"},
         "unknown section name 'NOPE'"},
        {{"build", out, "--version", "1", "--section", "INFO=" + payload + "@0x1G"},
         "flash address '0x1G' is not a 32-bit number"},
        {{"build", out, "--version", "1", "--section", "INFO=" + payload + "@0x100000000"},
         "is not a 32-bit number"},
        {{"build", out, "--version", "1", "--section", "INFO=" + payload + "@0:"},
         "summed length '' is not a 32-bit number"},
        {{"build", out, "--version", "1", "--section", "INFO=" + payload + "@0:65"},
         "summed length 65 exceeds the payload length 64"},
        {{"build", out, "--version", "1", "--section", "MAIN=" + payload + "@0"},
         "slot 0 (INFO): not present"},
        {{"build", out, "--version", "1", "--section", "INFO=" + payload + "@0x80000000"},
         "slot 0 (INFO): flash address 0x80000000 is not below 0x80000000"},
        {{"build", out, "--version", "1", "--section", "INFO=" + payload + "@0x7FFFFFF0"},
         "slot 0 (INFO): flash region 0x7FFFFFF0 + 0x00000040 runs past 0x80000000"},
        {{"build", out, "--version", "1", "--section", "INFO=" + Path("missing.bin") + "@0"},
         "missing.bin: No such file or directory"},
        {{"build", out, "--version", "1", "--section"}, "--section needs a value"},
        {{"build", out, "--version", "1", "--section", "INFO=" + empty + "@0"},
         "slot 0 (INFO): the payload is empty; a section needs at least one byte to write"},
        {{"build", out, "--version", "1", "--section", "INFO=" + payload + "@0x1000", "--section",
          "MAIN=" + payload + "@0x103F"},
         "slot 4 (MAIN): flash region 0x0000103F to 0x0000107E overlaps slot 0 (INFO)'s "
         "0x00001000 to 0x0000103F"},
        {{"synthetic", package}, "synthetic.pkg: exists; give --force to replace it"},
        {{"build", package, "--version", "1", "--section", "INFO=" + payload + "@0"},
         "synthetic.pkg: exists; give --force to replace it"},
    };
    for (const Case& c : cases)
    {
        // Joined only for the trace, so that a failure shows the command line that caused it.
        std::string joined;
        for (const std::string& argument : c.arguments)
        {
            joined += argument + " ";
        }
        SCOPED_TRACE(joined);
        const ToolRun run = Mk(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_THAT(run.err, HasSubstr(c.message));
        // Errors go to stderr alone; stdout stays empty, so a script reading it never takes a
        // message for a result.
        EXPECT_EQ(run.out, "");
    }
    // No refused build may leave an output file behind, not even an empty or partial one. The
    // existing package, which the last two cases tried to replace, must be unchanged to the byte.
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_EQ(ReadBytes(package), Synthetic());
}

TEST_F(Mkpackage, BuiltPackageChecksAsBuilt)
{
    const Bytes info = PseudoRandomBytes(1000, 1);
    Bytes boot = PseudoRandomBytes(2000, 2);
    const uint8_t stamp[] = {0x0A, 0x1B, 0x2C, 0x3D};
    // The last four bytes of BOOT's payload are its stamp, which --stamp is compared with further
    // down.
    std::copy(std::begin(stamp), std::end(stamp), boot.end() - 4);
    const Bytes main = PseudoRandomBytes(50000, 3);
    WriteBytes(Path("in@fo.bin"), info); // the address follows the last '@'
    WriteBytes(Path("boot.bin"), boot);
    WriteBytes(Path("main.bin"), main);
    const std::string package = Path("built.pkg");

    // Numbers may be given in hexadecimal or decimal: 0xC8 is version 200, and 4096 is the address
    // shown later as 0x00001000. Only MAIN names a summed length, so the other two are summed in
    // full.
    const ToolRun build = Mk({"build", package, "--version", "0xC8", "--text", "LAB BUILD 7",
                              "--section", "INFO=" + Path("in@fo.bin") + "@0x149000", "--section",
                              "BOOT=" + Path("boot.bin") + "@4096", "--section",
                              "MAIN=" + Path("main.bin") + "@0x68000:40000"});
    ASSERT_EQ(build.status, 0) << build.err;

    // The same bytes as the library builds.
    BuilderPackage recipe;
    recipe.version = 200;
    recipe.text = "LAB BUILD 7";
    // The fields are slot, payload, flash address and summed length; std::nullopt stands for the
    // whole payload, as leaving out ":SUMMED" does for the tool.
    recipe.sections.push_back({0, info, 0x149000, std::nullopt});
    recipe.sections.push_back({1, boot, 4096, std::nullopt});
    recipe.sections.push_back({4, main, 0x68000, 40000});
    EXPECT_EQ(ReadBytes(package), Build(recipe));

    const ToolRun selected = Mk({"check", package});
    EXPECT_EQ(selected.status, 0) << selected.out;
    std::string out = Squeeze(selected.out);
    EXPECT_THAT(out, HasSubstr("version: 200\n"));
    // Sections lie back to back: INFO at 256 with 1256 bytes, BOOT at 256 + 1256 = 1512 with 2256,
    // and MAIN at 1512 + 2256 = 3768.
    EXPECT_THAT(out, HasSubstr("\n 0 INFO 256 1256 1000 0x00149000 1000 yes\n"));
    EXPECT_THAT(out, HasSubstr("\n 1 BOOT 1512 2256 2000 0x00001000 2000 yes\n"));
    EXPECT_THAT(out, HasSubstr("\n 4 MAIN 3768 50256 40000 0x00068000 50000 yes\n"));
    // Three sections give an erase and a write each. BOOT is erased and written straight after
    // INFO's erase, and INFO's write again comes last, as step 6.
    EXPECT_THAT(out, HasSubstr("plan: 6 steps\n"));
    EXPECT_THAT(out, HasSubstr(" 2 1 erase BOOT 0x00001000 2000 1768 2000\n"
                               " 3 2 write BOOT 0x00001000 2000 1768 2000\n"));
    EXPECT_THAT(out, HasSubstr(" 6 5 write INFO 0x00149000 1000 512 1000\n"));

    // The device already runs this BOOT: it is left alone.
    const ToolRun same = Mk({"check", package, "--stamp", "0a1b2c3d"});
    EXPECT_EQ(same.status, 0) << same.out;
    out = Squeeze(same.out);
    EXPECT_THAT(out, HasSubstr("\n 1 BOOT 1512 2256 2000 0x00001000 2000 no\n"));
    EXPECT_THAT(out, HasSubstr("plan: 4 steps\n"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("erase BOOT")));
}

TEST_F(Mkpackage, HelpDescribesEveryCommand)
{
    // Help that was asked for is a success and goes to stdout, unlike a run with no command, which
    // exits with 2.
    const ToolRun run = Mk({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("mkpackage synthetic OUT [--force]"));
    EXPECT_THAT(run.out, HasSubstr("NAME=FILE@ADDRESS:SUMMED"));
    EXPECT_THAT(run.out, HasSubstr("mkpackage check FILE [--stamp HEX8]"));
}

} // namespace
} // namespace package_test
