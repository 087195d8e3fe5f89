/*
 * Checks how a package file is loaded, described and sent to the simulated pedal. FilePackage
 * builds a package in memory, small helpers put it on disk whole, cut short or padded, and a table
 * of cases gives the resulting paths to LoadPackageFile. A file that is taken must come back byte
 * for byte; a refused one must leave no bytes and an error that names the path. The last two tests
 * use a package with a BOOT section, one for its description, one for a whole run that ends in the
 * pedal's flash.
 */
#include "app/console/PackageFile.h"

#include "package/ImageBuffer.h"
#include "protocol/StringTable.h"
#include "tests/support/SimulatedRun.h"
#include "tests/support/TempDirectory.h"
#include "tools/mkpackage/PackageBuilder.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>

namespace
{
using Bytes = std::vector<uint8_t>;
using testing::HasSubstr;

// A package that a real build may write: not marked as a test package.
Bytes FilePackage(bool withBoot = false)
{
    BuilderPackage package;
    package.version = 7;
    package.text = "package file of the tests";
    package.sections.push_back({0, PseudoRandomBytes(4096, 1), 0x149000, std::nullopt});
    // BOOT goes between INFO and MAIN, the order in which the description lists them. In the file
    // it begins where MAIN does without it, at byte 4864: 13056 - 8192 and 74864 - 70000.
    if (withBoot)
    {
        package.sections.push_back({1, PseudoRandomBytes(8192, 2), 0x10000, std::nullopt});
    }
    package.sections.push_back({4, PseudoRandomBytes(70000, 3), 0x68000, 65536});
    Bytes bytes;
    std::string error;
    // An ASSERT cannot stand in a function that returns a value: after a failed build the test is
    // marked as failed but goes on with whatever bytes there are.
    EXPECT_EQ(BuildPackage(package, bytes, error), 0) << error;
    return bytes;
}

void WriteBytes(const std::string& path, const Bytes& bytes)
{
    // Binary mode keeps Windows from writing each 0x0A as two bytes. The stream closes on return,
    // so the file is complete before its path is used.
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector here, not an error.
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct FileCase
{
    const char* name;
    // Makes the file in the directory and returns the path to give.
    std::function<std::string(const std::string& directory)> make;
    const char* error; // empty: the file is taken
};

std::string Written(const std::string& directory, const Bytes& bytes)
{
    const std::string path = directory + "/firmware.pkg";
    WriteBytes(path, bytes);
    return path;
}

// Works on its own copy. A count above the size would append zeros instead of cutting.
Bytes FirstBytes(Bytes bytes, size_t count)
{
    bytes.resize(count);
    return bytes;
}

// Growing the file on disk adds zeros after the package, so its header and sections stay as built
// and only the size changes.
std::string Padded(const std::string& directory, uintmax_t size)
{
    const std::string path = Written(directory, FilePackage());
    std::filesystem::resize_file(path, size);
    return path;
}

class PackageFileLoad : public testing::TestWithParam<FileCase>
{
};

TEST_P(PackageFileLoad, TakesOnlyAWholeRealPackage)
{
    const FileCase& row = GetParam();
    const TempDirectory directory;
    const std::string path = row.make(directory.Path());
    // Filled beforehand, so that a refusal which forgets to clear the bytes, or a load which
    // appends to them, fails the test.
    Bytes bytes = {1, 2, 3};
    std::string error;
    const bool taken = LoadPackageFile(path, bytes, error);

    if (std::string_view(row.error).empty())
    {
        EXPECT_TRUE(taken) << error;
        EXPECT_EQ(bytes, ReadBytes(path));
    }
    else
    {
        EXPECT_FALSE(taken);
        EXPECT_TRUE(bytes.empty());
        EXPECT_THAT(error, HasSubstr(row.error));
        EXPECT_THAT(error, HasSubstr(path));
    }
}

// The cuts sit at the edges: 255 is one byte short of the header, 74863 one byte short of MAIN's
// end. 5000 falls inside BOOT (4864 to 13056), and the error must name BOOT although MAIN is cut
// off too.
INSTANTIATE_TEST_SUITE_P(
    Table, PackageFileLoad,
    testing::Values(
        FileCase{"Package", [](const std::string& d) { return Written(d, FilePackage()); }, ""},
        FileCase{"PackageFillingTheImageBuffer",
                 [](const std::string& d) { return Padded(d, kImageBufferSize); }, ""},
        // Its checks are the run's: a wrong checksum is for the run to find, with its own text.
        FileCase{"PackageThatTheRunRefuses",
                 [](const std::string& d)
                 {
                     Bytes bytes = FilePackage();
                     bytes.back() ^= 0x01;
                     return Written(d, bytes);
                 },
                 ""},
        FileCase{"SyntheticTestPackage",
                 [](const std::string& d)
                 {
                     const auto synthetic = SyntheticPackage();
                     return Written(d, Bytes(synthetic.begin(), synthetic.end()));
                 },
                 "is a synthetic test package; a real pedal must never receive it"},
        FileCase{"CutInItsHeader",
                 [](const std::string& d) { return Written(d, FirstBytes(FilePackage(), 255)); },
                 "is truncated: it has 255 bytes, less than the 256-byte package header"},
        FileCase{"Empty", [](const std::string& d) { return Written(d, {}); },
                 "is truncated: it has 0 bytes"},
        FileCase{"CutInItsLastSection",
                 [](const std::string& d) { return Written(d, FirstBytes(FilePackage(), 74863)); },
                 "is truncated: it has 74863 bytes, but its header places MAIN up to byte 74864"},
        FileCase{"CutBeforeABootSection",
                 [](const std::string& d)
                 { return Written(d, FirstBytes(FilePackage(true), 5000)); },
                 "is truncated: it has 5000 bytes, but its header places BOOT up to byte 13056"},
        FileCase{"Directory", [](const std::string& d) { return d; },
                 "is a directory, not a package file"},
        FileCase{"MissingPath", [](const std::string& d) { return d + "/none.pkg"; },
                 "does not exist"},
        FileCase{"PathThroughAFile",
                 [](const std::string& d) { return Written(d, FilePackage()) + "/inside.pkg"; },
                 "does not exist"},
        FileCase{"LargerThanTheImageBuffer",
                 [](const std::string& d) { return Padded(d, kImageBufferSize + 1); },
                 "is larger than 33554432 bytes, the most that a package may have"}),
    [](const testing::TestParamInfo<FileCase>& row) { return row.param.name; });

TEST(PackageFile, DescribesWhatTheRunWillWrite)
{
    const Bytes bytes = FilePackage(true);
    EXPECT_EQ(DescribePackageFile("fw.pkg", bytes),
              "Package file: fw.pkg (" + std::to_string(bytes.size()) +
                  " bytes), version 7\n"
                  "  INFO: 4096 bytes to flash address 0x149000\n"
                  "  BOOT: 8192 bytes to flash address 0x010000, written only when its boot "
                  "stamp differs from the pedal's\n"
                  "  MAIN: 70000 bytes to flash address 0x068000\n");
}

// The file's bytes take the carried package's place: the simulated pedal's flash then holds
// them, and the file is as it was.
TEST(PackageFile, UpdatesThePedal)
{
    const TempDirectory directory;
    const Bytes package = FilePackage(true);
    const std::string path = Written(directory.Path(), package);
    Bytes bytes;
    std::string error;
    ASSERT_TRUE(LoadPackageFile(path, bytes, error)) << error;

    SimulatedRun run("", bytes);
    run.Run();
    EXPECT_TRUE(run.feedback.Errors().empty());
    EXPECT_EQ(run.feedback.StatusText(), Strings::UpdateCompleted);
    // Compared with the package as built, not as loaded, so a byte changed in loading would show
    // here too.
    ExpectFlashHoldsPackage(run.pedal.Model(), package);
    EXPECT_EQ(ReadBytes(path), package);
}
} // namespace
