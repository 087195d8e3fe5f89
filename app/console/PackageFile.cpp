/*
 * Reads a firmware package from disk into memory and refuses one that cannot be used, with a
 * message that names the file and the cause. LoadPackageFile goes from the path's kind to a
 * size-limited read, then to a check that the sections named by the header lie within the file,
 * and last to the test for a synthetic package. DescribePackageFile lists the same sections for
 * the user and relies on those checks, so it must be given bytes that LoadPackageFile accepted.
 * Both find the sections through SectionOf.
 */
#include "app/console/PackageFile.h"

#include "package/ImageBuffer.h"
#include "package/PackageLayout.h"
#include "package/TestPackage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

namespace
{
using namespace package_layout;

// One section as its table entry gives it. offset and storedLength place it in the file and serve
// the truncation check; flashAddress and flashLength are what the user is shown.
struct PresentSection
{
    int slot;
    uint32_t offset;
    uint32_t storedLength;
    uint32_t flashAddress;
    uint32_t flashLength;
};

// Slot `slot`'s table entry when its mask bit is set and it carries the slot's name, as the
// run's check finds the present sections; none when the slot is absent or its entry lies past
// the end of the file.
std::optional<PresentSection> SectionOf(const std::vector<uint8_t>& bytes, int slot, bool& entryCut)
{
    const uint32_t entry = EntryOffset(slot);
    const std::string_view name = kSlotNames[static_cast<size_t>(slot)];
    // Bit number `slot` of the mask byte: a mask of 0x05 marks slots 0 and 2. The byte is read
    // without a bounds check, so the caller must have made sure of the header.
    if ((bytes[kMaskOffset] >> slot & 1) == 0)
    {
        return std::nullopt;
    }
    if (entry + kEntrySize > bytes.size())
    {
        // Only ever set here, so the caller starts it at false. It tells an entry that is cut off
        // from a slot that is absent, as both return none.
        entryCut = true;
        return std::nullopt;
    }
    // As text that ends at the first zero byte, at most four characters.
    const char* entryName = reinterpret_cast<const char*>(bytes.data() + entry);
    // The copy into a string supplies the ending zero that strncmp needs and a string_view does
    // not promise. A different name makes the slot absent, not an error.
    if (std::strncmp(entryName, std::string(name).c_str(), kNameLength) != 0)
    {
        return std::nullopt;
    }
    return PresentSection{slot, ReadLe32(&bytes[entry + kEntryOffsetOffset]),
                          ReadLe32(&bytes[entry + kEntryStoredLengthOffset]),
                          ReadLe32(&bytes[entry + kEntryFlashAddressOffset]),
                          ReadLe32(&bytes[entry + kEntryFlashLengthOffset])};
}

std::string Quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

// Closes the file on each way out of the function; unique_ptr does not call it for a null pointer,
// so a failed open is not closed.
struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads at most one byte more than the image buffer holds: enough to tell a larger file apart.
bool ReadBounded(const std::string& path, std::vector<uint8_t>& bytes, std::string& error)
{
    // Cleared so that a message does not name an error left over from an earlier call.
    errno = 0;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
    {
        error = "cannot open the package file " + Quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    uint8_t chunk[65536];
    size_t wanted = 0;
    size_t count = 0;
    // Expects `bytes` empty at the start. The total never passes the limit by more than one byte,
    // so the subtraction cannot wrap. With a limit of 100000, a larger file would give 65536 and
    // then 34465 bytes, 100001 in all, which ends the loop.
    do
    {
        wanted = std::min(sizeof chunk, kImageBufferSize + 1 - bytes.size());
        count = std::fread(chunk, 1, wanted, file.get());
        bytes.insert(bytes.end(), chunk, chunk + count);
    } while (count == wanted && bytes.size() <= kImageBufferSize);
    // A short read ends the loop both at the end of the file and on a failure; this tells them
    // apart.
    if (std::ferror(file.get()) != 0)
    {
        error = "cannot read the package file " + Quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    if (bytes.size() > kImageBufferSize)
    {
        error = "the package file " + Quoted(path) + " is larger than " +
                std::to_string(kImageBufferSize) + " bytes, the most that a package may have";
        return false;
    }
    return true;
}

// A file that ends before its header, or before a section that its header names, is cut short.
bool CheckWhole(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error)
{
    // Has to come first, since SectionOf reads the mask byte without checking the size.
    if (bytes.size() < kHeaderSize)
    {
        error = "the package file " + Quoted(path) + " is truncated: it has " +
                std::to_string(bytes.size()) + " bytes, less than the " +
                std::to_string(kHeaderSize) + "-byte package header";
        return false;
    }
    for (int slot = 0; slot < kMaskedSlotCount; ++slot)
    {
        bool entryCut = false;
        const auto section = SectionOf(bytes, slot, entryCut);
        // Added in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits and
        // pass. An absent slot ends at 0 and so passes; a section may end exactly at the last
        // byte.
        const uint64_t end = section ? uint64_t{section->offset} + section->storedLength : 0;
        if (entryCut || end > bytes.size())
        {
            const std::string_view name = kSlotNames[static_cast<size_t>(slot)];
            // A slot without a name is given by its number. For a cut entry the position is the
            // end of the entry itself, as its section's place cannot be read.
            error = "the package file " + Quoted(path) + " is truncated: it has " +
                    std::to_string(bytes.size()) + " bytes, but its header places " +
                    (name.empty() ? "slot " + std::to_string(slot) : std::string(name)) +
                    " up to byte " +
                    std::to_string(entryCut ? EntryOffset(slot) + kEntrySize : end);
            return false;
        }
    }
    return true;
}
} // namespace

bool LoadPackageFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error)
{
    bytes.clear();
    std::error_code failure;
    // The error_code form does not throw. Other failures, such as a denied access, pass on to the
    // open below, which reports them.
    const auto status = std::filesystem::status(path, failure);
    if (status.type() == std::filesystem::file_type::not_found)
    {
        error = "the package file " + Quoted(path) + " does not exist";
        return false;
    }
    if (status.type() == std::filesystem::file_type::directory)
    {
        error = Quoted(path) + " is a directory, not a package file";
        return false;
    }
    // The check runs only after a complete read, so `error` keeps the first cause. The bytes are
    // dropped so that a failure never leaves part of a package with the caller.
    if (!ReadBounded(path, bytes, error) || !CheckWhole(path, bytes, error))
    {
        bytes.clear();
        return false;
    }
    if (IsTestPackage(bytes))
    {
        error = "the package file " + Quoted(path) +
                " is a synthetic test package; a real pedal must never receive it "
                "(updater-cli --simulate uses one of its own)";
        bytes.clear();
        return false;
    }
    return true;
}

std::string DescribePackageFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ostringstream text;
    // Without the cast the stream would print the byte as a character, a version of 65 as "A".
    text << "Package file: " << path << " (" << bytes.size() << " bytes), version "
         << static_cast<unsigned>(bytes[kVersionOffset]) << "\n";
    for (int slot = 0; slot < kMaskedSlotCount; ++slot)
    {
        // Not looked at afterwards: CheckWhole has already refused a file with a cut entry.
        bool entryCut = false;
        const auto section = SectionOf(bytes, slot, entryCut);
        if (!section)
        {
            continue;
        }
        char address[16];
        // At least six digits, so 0x8000 is shown as 0x008000; the longest 32-bit value takes 11
        // bytes with its ending zero.
        std::snprintf(address, sizeof address, "0x%06X", section->flashAddress);
        text << "  " << kSlotNames[static_cast<size_t>(slot)] << ": " << section->flashLength
             << " bytes to flash address " << address;
        if (slot == kBootSlot)
        {
            text << ", written only when its boot stamp differs from the pedal's";
        }
        text << "\n";
    }
    return text.str();
}
