// mkpackage: builds firmware packages and checks them as the updater does.

#include "package/FirmwarePackage.h"
#include "package/ImageBuffer.h"
#include "package/UpdatePlan.h"
#include "tools/mkpackage/PackageBuilder.h"
#include "tools/mkpackage/PackageDiagnosis.h"
#include "tools/mkpackage/PackageSummary.h"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// The exit status paragraph of kHelp gives these numbers to the user; change both together.
constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDisagree = 3;

// Printed as it stands with fputs, so a percent sign in it needs no doubling. The limits it quotes
// are enforced elsewhere, such as the version range in RunBuild and the stamp format in
// ParseStamp, and have to be kept in step by hand.
constexpr const char* kHelp =
    R"(Usage: mkpackage synthetic OUT [--force]
  or:  mkpackage build OUT --version N --section SECTION... [--text TEXT] [--force]
  or:  mkpackage check FILE [--stamp HEX8]
  or:  mkpackage --help | --version
Builds firmware packages for the updater and checks them as the updater does.

Commands:
  synthetic OUT
      Writes the synthetic test package (926,464 bytes, INFO and MAIN sections with
      pseudo-random payloads, version 1). Its text says "SYNTHETIC TEST PACKAGE"; the build
      refuses to carry such a package in the real programs.

  build OUT --version N --section SECTION [--section SECTION ...] [--text TEXT]
      Builds a package from payload files. SECTION is NAME=FILE@ADDRESS or
      NAME=FILE@ADDRESS:SUMMED, where

      NAME     INFO, BOOT, PRST, FILE, MAIN, or a slot number 0 to 7 (5 to 7 are unnamed)
      FILE     the payload, at least one byte; everything up to the last '@' is the file name
      ADDRESS  the flash address, decimal or 0x-prefixed hexadecimal
      SUMMED   how many payload bytes the checksum covers (default: all of them)

      The flash length is the payload length; no two sections' flash regions may overlap.
      Sections are laid out in the order given. An INFO section is required. N is 0 to 255.
      TEXT (at most 79 printable characters) goes into the header's free text. Nothing is
      written when the updater would refuse the package for some boot stamp (for instance a
      flash region that runs past 0x80000000); the reason is shown as 'check' shows it.

  check FILE [--stamp HEX8]
      Checks FILE exactly as the updater does and prints its version, its present sections,
      how much of each section its checksum covers, and the update plan, or the check that
      fails. HEX8 is the device's boot stamp as 8 hexadecimal digits, first byte first
      (default 00000000); a BOOT section whose last 4 bytes equal it is not selected.

Options:
  --force      let synthetic and build replace an existing OUT (otherwise they refuse)
  -h, --help   show this text and exit
  --version    show the program's version and exit

Exit status:
  0 done (check: the package is valid); 1 check: the package is invalid; 2 malformed
  arguments, unreadable or unwritable files, an existing OUT without --force, or a package
  that cannot be built; 3 the updater's check and the tool's own explanation disagree (a
  fault in mkpackage).
)";

// Returns the exit status so that a caller can report and leave in one statement.
int Usage(const std::string& message)
{
    std::fprintf(stderr, "mkpackage: %s\nTry 'mkpackage --help'.\n", message.c_str());
    return kExitUsage;
}

// Accepts a number only if it takes up the whole text and is at most `limit`; otherwise `value` is
// left untouched. The limit must itself fit in 32 bits for the final cast to be exact.
bool ParseNumber(std::string_view text, uint64_t limit, uint32_t& value)
{
    int base = 10;
    // std::from_chars does not accept a 0x prefix, so it is removed here. A bare "0x" stays
    // decimal and is refused, because parsing stops at the x. A leading zero does not mean octal:
    // "010" is ten.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
    // Parsing in 64 bits lets 4294967296 be seen as too large instead of wrapping to 0; a number
    // too long even for 64 bits comes back as an error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || parsed > limit)
    {
        return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

// Reads at most `limit` bytes; `truncated` tells whether the file holds more.
bool ReadFile(const std::string& path, size_t limit, std::vector<uint8_t>& bytes, bool& truncated,
              std::string& error)
{
    std::error_code code;
    // On Linux fopen can open a directory for reading and only the read then fails, so this gives
    // the clearer message. With the error code passed, a missing path does not throw but goes on
    // to fopen, which supplies the reason.
    if (std::filesystem::is_directory(path, code))
    {
        error = path + ": is a directory";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
    {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    bytes.clear();
    std::vector<uint8_t> chunk(1 << 16);
    truncated = false;
    while (true)
    {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
        // `bytes` never grows past `limit`, so this cannot wrap. With a limit of 100000, the first
        // chunk of 65536 leaves room for 34464 bytes; if the second read brings 40000, 34464 are
        // kept and the file counts as truncated.
        const size_t room = limit - bytes.size();
        bytes.insert(bytes.end(), chunk.begin(),
                     chunk.begin() + static_cast<std::ptrdiff_t>(std::min(got, room)));
        // A file of exactly `limit` bytes is not truncated: the last read brings no more than the
        // room left, even when that room is 0.
        if (got > room)
        {
            truncated = true;
            break;
        }
        // A short read means the end of the file or an error; ferror tells them apart after the
        // loop.
        if (got < chunk.size())
        {
            break;
        }
    }
    // Must be asked before fclose, after which the stream may no longer be used.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
    {
        error = path + ": cannot be read";
        return false;
    }
    return true;
}

// Writes a new file, or replaces one only when asked to: a package is not lost by a slip.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, bool replace,
               std::string& error)
{
    std::error_code code;
    // symlink_status looks at the link itself, so a link to nowhere also counts as existing.
    // Following it would find nothing, and fopen would then create the link's target.
    if (!replace && std::filesystem::exists(std::filesystem::symlink_status(path, code)))
    {
        error = path + ": exists; give --force to replace it";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
    {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Buffered data may reach the disk only when the file is closed, so a full disk can show up
    // first here. The close is a statement of its own so that it also happens after a failed
    // write.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed)
    {
        error = path + ": cannot be written";
        return false;
    }
    return true;
}

// Says what was written, so that a build log or a terminal shows which package is where.
int Write(const std::string& path, const std::vector<uint8_t>& bytes, bool replace)
{
    // Gives back an exit status, which both writing commands return as their own.
    std::string error;
    if (!WriteFile(path, bytes, replace, error))
    {
        std::fprintf(stderr, "mkpackage: %s\n", error.c_str());
        return kExitUsage;
    }
    std::printf("mkpackage: wrote %s: %s\n", path.c_str(), DescribePackage(bytes).c_str());
    return kExitOk;
}

int RunSynthetic(const std::vector<std::string>& args)
{
    std::vector<std::string> files;
    bool replace = false;
    for (const std::string& argument : args)
    {
        // Accepted before or after the file name, unlike in build, where the output file must come
        // first.
        if (argument == "--force")
        {
            replace = true;
        }
        else
        {
            files.push_back(argument);
        }
    }
    // A mistyped option ends up among the files, and this keeps it from becoming the name of the
    // output. A file whose name really starts with two dashes can be given as ./--name.
    if (files.size() != 1 || files[0].starts_with("--"))
    {
        return Usage("synthetic takes one argument: the output file");
    }
    return Write(files[0], BuildSyntheticPackage(), replace);
}

// Fills `section` from one --section value and reads its payload. On failure the message has
// already been printed and the result is the exit status to leave with.
int ParseSection(const std::string& argument, BuilderSection& section)
{
    const size_t equals = argument.find('=');
    const size_t at = argument.rfind('@');
    // An '@' that stands only before the '=' has to be refused here, or the length of the path
    // computed below would wrap.
    if (equals == std::string::npos || at == std::string::npos || at < equals)
    {
        return Usage("--section wants NAME=FILE@ADDRESS[:SUMMED], not '" + argument + "'");
    }
    const std::string name = argument.substr(0, equals);
    const std::string path = argument.substr(equals + 1, at - equals - 1);
    std::string address = argument.substr(at + 1);
    std::string summed;
    // Searched only after the last '@', so a colon in the file name, as in a Windows drive letter,
    // does no harm.
    if (const size_t colon = address.find(':'); colon != std::string::npos)
    {
        summed = address.substr(colon + 1);
        address.resize(colon);
    }
    section.slot = SlotForName(name);
    if (section.slot < 0)
    {
        return Usage("unknown section name '" + name +
                     "'; use INFO, BOOT, PRST, FILE, MAIN or a slot number 0 to 7");
    }
    if (path.empty())
    {
        return Usage("--section '" + argument + "' names no file");
    }
    if (!ParseNumber(address, UINT32_MAX, section.flashAddress))
    {
        return Usage("flash address '" + address + "' is not a 32-bit number");
    }
    // The second condition catches a value that ends in a bare colon: its summed length is empty,
    // and ParseNumber refuses it instead of the default being taken silently.
    if (!summed.empty() || argument.back() == ':')
    {
        uint32_t value = 0;
        if (!ParseNumber(summed, UINT32_MAX, value))
        {
            return Usage("summed length '" + summed + "' is not a 32-bit number");
        }
        // Set only when given; left absent, it means the whole payload.
        section.summedLength = value;
    }
    bool truncated = false;
    std::string error;
    // Problems with the file itself are printed without the hint to --help, since the arguments
    // were well formed, but they share the same exit status.
    if (!ReadFile(path, kImageBufferSize, section.payload, truncated, error))
    {
        std::fprintf(stderr, "mkpackage: %s\n", error.c_str());
        return kExitUsage;
    }
    if (truncated)
    {
        std::fprintf(stderr, "mkpackage: %s: larger than the updater's image buffer\n",
                     path.c_str());
        return kExitUsage;
    }
    return kExitOk;
}

// Collects the whole package in memory and writes only after BuildPackage has accepted it, so a
// refused build leaves an existing output as it was.
int RunBuild(const std::vector<std::string>& args)
{
    if (args.empty() || args[0].starts_with("--"))
    {
        return Usage("build needs an output file first");
    }
    BuilderPackage package;
    bool versionGiven = false;
    bool replace = false;
    for (size_t i = 1; i < args.size(); ++i)
    {
        const std::string& option = args[i];
        // The one option without a value, so it is handled before a value is demanded.
        if (option == "--force")
        {
            replace = true;
            continue;
        }
        if (i + 1 >= args.size())
        {
            return Usage(option + " needs a value");
        }
        // The next argument is taken whatever it looks like: "--text --force" sets the text to
        // "--force" and does not allow replacing.
        const std::string& value = args[++i];
        // A repeated --version or --text overrides the earlier one, while each --section adds a
        // section.
        if (option == "--version")
        {
            uint32_t version = 0;
            // The limit of 255 is what makes the narrowing to one byte lossless.
            if (!ParseNumber(value, 255, version))
            {
                return Usage("--version wants a number from 0 to 255, not '" + value + "'");
            }
            package.version = static_cast<uint8_t>(version);
            versionGiven = true;
        }
        else if (option == "--section")
        {
            BuilderSection section;
            if (const int result = ParseSection(value, section); result != kExitOk)
            {
                return result;
            }
            package.sections.push_back(std::move(section));
        }
        else if (option == "--text")
        {
            for (char c : value)
            {
                // Refuses bytes above 0x7F whether char is signed or not: they are either
                // negative, and so below 0x20, or greater than 0x7E.
                if (c < 0x20 || c > 0x7E)
                {
                    return Usage("--text takes printable ASCII characters only");
                }
            }
            package.text = value;
        }
        else
        {
            return Usage("unknown option '" + option + "'");
        }
    }
    // BuilderPackage starts with a version of its own, so only this flag can tell that none was
    // given.
    if (!versionGiven)
    {
        return Usage("build needs --version N");
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (BuildPackage(package, bytes, error) != 0)
    {
        std::fprintf(stderr, "mkpackage: %s\n", error.c_str());
        return kExitUsage;
    }
    return Write(args[0], bytes, replace);
}

// Reads the digits in pairs in the order written: "0A1B2C3D" gives the bytes 0A, 1B, 2C, 3D, with
// no change of byte order. `stamp` may be partly filled when this returns false.
bool ParseStamp(std::string_view text, uint8_t (&stamp)[4])
{
    if (text.size() == 10 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        text.remove_prefix(2);
    }
    if (text.size() != 8)
    {
        return false;
    }
    for (size_t i = 0; i < 4; ++i)
    {
        const auto [end, error] =
            std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, stamp[i], 16);
        // Comparing the end refuses a pair such as "1G", where parsing succeeds but stops after
        // one digit.
        if (error != std::errc() || end != text.data() + 2 * i + 2)
        {
            return false;
        }
    }
    return true;
}

const char* KindName(int32_t kind)
{
    return kind == StepErase ? "erase" : kind == StepWrite ? "write" : "empty";
}

// Also used for invalid packages, so the rows may stop at the section that failed, and their
// values may be out of range.
void PrintSections(const PackageDiagnosis& diagnosis)
{
    std::printf("sections:\n");
    std::printf("  %-4s  %-4s  %10s  %10s  %10s  %-10s  %10s  %s\n", "slot", "name", "offset",
                "stored", "summed", "flash at", "flash len", "selected");
    for (const SectionReport& section : diagnosis.sections)
    {
        // Three cases: the number when the header could be read, "invalid" when the stored length
        // is too short to hold a header, and "-" when the header runs beyond the package.
        std::string summed = "-";
        if (section.summedKnown)
        {
            summed = std::to_string(section.summedLength);
        }
        else if (section.storedLength < package_layout::kSectionHeaderSize)
        {
            summed = "invalid";
        }
        // A string_view need not end in a zero byte, so the name is copied into a string for %s.
        // That temporary lives until the printf call is complete.
        std::printf("  %-4d  %-4s  %10u  %10u  %10s  0x%08X  %10u  %s\n", section.slot,
                    SlotName(section.slot).empty() ? "-"
                                                   : std::string(SlotName(section.slot)).c_str(),
                    section.offset, section.storedLength, summed.c_str(), section.flashAddress,
                    section.flashLength, section.selected ? "yes" : "no");
    }
}

// The section that a step was made from: the plan's entries name no slot, so the step is matched
// to the selected record whose fields it copies. Records that are alike all stand for it.
std::string StepSection(const UpdateStep& step, const SectionInfo* sections)
{
    std::string name;
    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        const SectionInfo& section = sections[slot];
        // All four fields must agree, since a single one, such as the length, may well be shared
        // by different sections.
        if (section.selected != 1 || section.flashAddress != step.flashAddress ||
            section.flashLength != step.flashLength || section.imageOffset != step.imageOffset ||
            section.imageLength != step.imageLength)
        {
            continue;
        }
        // Several matches are joined, as in "INFO/MAIN", because nothing in the step can tell them
        // apart.
        if (!name.empty())
        {
            name += '/';
        }
        const std::string_view slotName = SlotName(slot);
        if (slotName.empty())
        {
            // Appended piece by piece: GCC 12 at -O3 warns falsely (restrict) on "#" + string.
            name += '#';
            name += std::to_string(slot);
        }
        else
        {
            name += slotName;
        }
    }
    // Shown when no selected record matches the step.
    return name.empty() ? "?" : name;
}

// Prints g_plan as BuildPlan left it, entry by entry, as the step runner reads it.
void PrintPlan(int32_t steps, const SectionInfo* sections)
{
    std::printf("plan: %d steps\n", steps);
    std::printf("  %-5s  %-5s  %-5s  %-7s  %-10s  %10s  %12s  %12s\n", "order", "entry", "kind",
                "section", "flash at", "flash len", "image offset", "image length");
    // Counts only the entries in use, while `entry` is the index in g_plan: with entries 0 and 3
    // in use, the rows read 1, 0 and 2, 3.
    int order = 0;
    for (int entry = 0; entry < kPlanSize; ++entry)
    {
        const UpdateStep& step = g_plan[entry];
        if (step.kind == StepEmpty)
        {
            continue;
        }
        ++order;
        std::printf("  %-5d  %-5d  %-5s  %-7s  0x%08X  %10u  %12u  %12u\n", order, entry,
                    KindName(step.kind), StepSection(step, sections).c_str(), step.flashAddress,
                    step.flashLength, step.imageOffset, step.imageLength);
    }
}

// Runs the updater's check and the diagnostic walk on the same package and stamp. The first
// decides, the second supplies the explanation, and the findings are printed before the verdict so
// that they appear for an invalid package too.
int RunCheck(const std::vector<std::string>& args)
{
    if (args.empty())
    {
        return Usage("check needs a package file");
    }
    uint8_t stamp[4] = {0, 0, 0, 0};
    // Steps by two because --stamp, the only option, takes a value. Given twice, the last one
    // counts.
    for (size_t i = 1; i < args.size(); i += 2)
    {
        if (args[i] != "--stamp")
        {
            return Usage("unknown option '" + args[i] + "'");
        }
        if (i + 1 >= args.size() || !ParseStamp(args[i + 1], stamp))
        {
            return Usage("--stamp wants 8 hexadecimal digits, e.g. --stamp 0A1B2C3D");
        }
    }

    // One byte more than the buffer holds is enough to see that a package is too large.
    std::vector<uint8_t> bytes;
    bool truncated = false;
    std::string error;
    // `truncated` is set only if the file is longer still than that extra byte; the size printed
    // below then reads "more than".
    if (!ReadFile(args[0], kImageBufferSize + 1, bytes, truncated, error))
    {
        std::fprintf(stderr, "mkpackage: %s\n", error.c_str());
        return kExitUsage;
    }

    // The updater's own path: load into the image buffer, check, plan.
    const std::span<const uint8_t> loaded = LoadPackage(bytes);
    CFirmwarePackage firmware;
    // Parse reads the global image buffer, so LoadPackage has to come first.
    const int result = firmware.Parse(g_imageBuffer, static_cast<uint32_t>(loaded.size()),
                                      MakePackageCheck(stamp));
    // Works on the bytes as read from the file, not on the image buffer, and must get the same
    // stamp as Parse for the two verdicts to be comparable.
    const PackageDiagnosis diagnosis = DiagnosePackage(bytes, stamp);

    std::printf("package: %s (%s%s bytes)\n", args[0].c_str(), truncated ? "more than " : "",
                std::to_string(bytes.size()).c_str());
    std::printf("boot stamp: %02X%02X%02X%02X\n", stamp[0], stamp[1], stamp[2], stamp[3]);
    // Fields of a header that is not one would be noise that looks like information.
    if (diagnosis.headerValid)
    {
        std::printf("version: %u\n", firmware.GetVersion());
    }
    if (!diagnosis.sections.empty())
    {
        PrintSections(diagnosis);
    }
    for (const std::string& note : diagnosis.notes)
    {
        std::printf("note: %s\n", note.c_str());
    }

    // Only the verdicts are compared, not the reasons. This comes before either verdict is
    // printed, so a disagreement is never reported as valid or invalid.
    if ((result == kParseOk) != diagnosis.valid)
    {
        std::fprintf(stderr,
                     "mkpackage: internal error: the updater's check says %d, the diagnostic "
                     "walk says %s\n",
                     result, diagnosis.valid ? "valid" : diagnosis.why.c_str());
        return kExitDisagree;
    }
    // Both agree by now, so `diagnosis.why` holds a reason.
    if (result != kParseOk)
    {
        std::printf("invalid: %s\n", diagnosis.why.c_str());
        return kExitInvalid;
    }
    // The updater's own plan, built as the update run builds it.
    const int32_t steps = BuildPlan(firmware.GetSections());
    // Prints the global plan that BuildPlan has just filled; the sections are passed only to put
    // names to its steps.
    PrintPlan(steps, firmware.GetSections());
    std::printf("checksums:\n");
    for (const SectionReport& section : diagnosis.sections)
    {
        // The walk did not verify the checksum of a deselected section, so nothing is said about
        // its coverage.
        if (section.selected)
        {
            std::printf("  %s\n", ChecksumCoverage(section).c_str());
        }
    }
    std::printf("valid\n");
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
    {
        return Usage("no command given");
    }
    // Has to be a copy: the erase below moves the next argument into args[0], and a reference
    // would then name that one.
    const std::string command = args[0];
    // From here args[0] is the command's own first argument, as the Run functions expect.
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help")
    {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    // Means the program's version only in the place of a command; after build, the same word sets
    // the package's version.
    if (command == "--version")
    {
        std::printf("mkpackage %s\n", UPDATER_VERSION);
        return kExitOk;
    }
    if (command == "synthetic")
    {
        return RunSynthetic(args);
    }
    if (command == "build")
    {
        return RunBuild(args);
    }
    if (command == "check")
    {
        return RunCheck(args);
    }
    return Usage("unknown command '" + command + "'");
}
