/*
 * Checks the bytes that the package builder lays out, the recipes it refuses, and the agreement
 * between the diagnosis and the parser. The synthetic package is read back field by field at fixed
 * offsets and then compared with the linked copy. Refused recipes must return -1 with a reason and
 * no bytes. The last two tests damage a small valid package in many ways and require ParseExact
 * and DiagnosePackage to reach the same verdict on each result.
 */
#include "PackageTestSupport.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <string>

namespace package_test
{
namespace
{

using ::testing::HasSubstr;

// The range is half open: the byte at to is not looked at, so neighbouring fields can be checked
// with shared bounds.
bool AllAre(const Bytes& bytes, size_t from, size_t to, uint8_t value)
{
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(to),
                       [value](uint8_t b) { return b == value; });
}

TEST(PackageBuilder, SyntheticPackageHasTheCarriedLayout)
{
    const Bytes bytes = BuildSyntheticPackage();
    ASSERT_EQ(bytes.size(), 926464u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 16), "R517 System Data");
    const std::string text(bytes.begin() + 16, bytes.begin() + 95);
    EXPECT_THAT(text, HasSubstr("SYNTHETIC TEST PACKAGE"));
    // The first double space must begin right after the last visible character. This holds only if
    // words are separated by single spaces and the rest of the field is filled with spaces.
    EXPECT_EQ(text.find_last_not_of(' ') + 1, text.find("  ")) << "space padded";
    // The text takes at most 79 bytes, 16 to 94, and this zero ends it.
    EXPECT_EQ(bytes[95], 0);
    // One bit per present slot: 0x11 has bits 0 and 4 set, for INFO and MAIN.
    EXPECT_EQ(bytes[kMaskOffset], 0x11);
    EXPECT_EQ(bytes[kVersionOffset], 1);
    EXPECT_TRUE(AllAre(bytes, 97, 100, 0));
    EXPECT_TRUE(AllAre(bytes, 101, 104, 0));
    EXPECT_TRUE(AllAre(bytes, EntryOffset(1), EntryOffset(4), 0));
    EXPECT_TRUE(AllAre(bytes, 204, 224, 0));
    EXPECT_TRUE(AllAre(bytes, 224, 256, ' '));

    struct Entry
    {
        int slot;
        const char* name;
        uint32_t offset, stored, flashAddress, flashLength, summed;
    };
    const Entry entries[] = {
        {0, "INFO", 256, 4352, 0x149000, 4096, 1},
        {4, "MAIN", 4608, 921856, 0x68000, 921600, 857036},
    };
    for (const Entry& e : entries)
    {
        SCOPED_TRACE(e.name);
        const uint32_t entry = EntryOffset(e.slot);
        EXPECT_EQ(std::string(bytes.begin() + entry, bytes.begin() + entry + 4), e.name);
        EXPECT_EQ(ReadLe32(bytes.data() + entry + kEntryOffsetOffset), e.offset);
        EXPECT_EQ(ReadLe32(bytes.data() + entry + kEntryStoredLengthOffset), e.stored);
        EXPECT_EQ(ReadLe32(bytes.data() + entry + kEntryFlashAddressOffset), e.flashAddress);
        EXPECT_EQ(ReadLe32(bytes.data() + entry + kEntryFlashLengthOffset), e.flashLength);

        EXPECT_EQ(std::string(bytes.begin() + e.offset, bytes.begin() + e.offset + 12),
                  std::string("KELOR517") + e.name);
        // The payload length leaves out the 256-byte section header: for INFO, 4352 - 256 = 4096.
        EXPECT_EQ(ReadLe32(bytes.data() + e.offset + kPayloadLengthOffset), e.stored - 256);
        EXPECT_EQ(ReadLe32(bytes.data() + e.offset + kSummedLengthOffset), e.summed);
        EXPECT_TRUE(AllAre(bytes, e.offset + 20, e.offset + 252, ' '));
        // The checksum is stored big-endian, unlike the lengths and addresses around it, which are
        // little-endian.
        const uint32_t checksum = ReadBe32(bytes.data() + e.offset + kChecksumOffset);
        // The checksum is a plain sum of payload bytes, starting right after the section header
        // and stopping at the summed length. INFO sums one byte, so its checksum equals its first
        // payload byte.
        uint32_t sum = 0;
        for (uint32_t i = 0; i < e.summed; ++i)
        {
            sum += bytes[e.offset + 256 + i];
        }
        EXPECT_EQ(checksum, sum);
        // Payloads are pseudo-random, not a constant fill.
        EXPECT_FALSE(AllAre(bytes, e.offset + 256, e.offset + 512, bytes[e.offset + 256]));
    }
}

TEST(PackageBuilder, SyntheticPackageIsTheSameEveryTimeAndIsTheLinkedOne)
{
    const Bytes bytes = BuildSyntheticPackage();
    // A second build must match the first, so the builder may not depend on time, on a random seed
    // or on state kept between calls.
    EXPECT_EQ(bytes, BuildSyntheticPackage());
    EXPECT_EQ(bytes, Synthetic());
}

TEST(PackageBuilder, RefusesWhatCannotBeBuilt)
{
    struct Case
    {
        const char* name;
        BuilderPackage recipe;
        const char* why;
    };
    // A recipe lists version, text and sections; a section lists slot, payload, flash address and
    // summed length. The oversized case adds two 256-byte headers to its payload and ends one byte
    // above the 33554432-byte buffer. In the case near 2^32, slot 5 ends exactly at 2^32 and slot
    // 6 ends at 0x100000007, so the overlap can be found and printed only with arithmetic wider
    // than 32 bits.
    const Case cases[] = {
        {"slot 8", {1, "", {{8, Bytes(4), 0, std::nullopt}}}, "slot 8 cannot be marked present"},
        {"negative slot", {1, "", {{-1, Bytes(4), 0, std::nullopt}}}, "cannot be marked present"},
        {"slot twice",
         {1, "", {{0, Bytes(4), 0, std::nullopt}, {0, Bytes(4), 0, std::nullopt}}},
         "slot 0 is given twice"},
        {"summed beyond payload", {1, "", {{0, Bytes(4), 0, 5}}}, "summed length 5 exceeds"},
        {"text too long", {1, std::string(80, 'x'), {}}, "at most 79"},
        {"larger than the buffer",
         {1, "", {{0, Bytes(kImageBufferSize - 511), 0, std::nullopt}}},
         "would be 33554433 bytes"},
        // What the updater accepts, but would leave the pedal's flash wrong.
        {"empty INFO",
         {1, "", {{0, Bytes(), 0x1000, std::nullopt}}},
         "slot 0 (INFO): the payload is empty"},
        {"empty MAIN",
         {1, "", {{0, Bytes(4), 0x1000, std::nullopt}, {4, Bytes(), 0x2000, std::nullopt}}},
         "slot 4 (MAIN): the payload is empty"},
        {"MAIN's region starts inside INFO's",
         {1, "", {{0, Bytes(16), 0x1000, std::nullopt}, {4, Bytes(16), 0x100F, std::nullopt}}},
         "slot 4 (MAIN): flash region 0x0000100F to 0x0000101E overlaps slot 0 (INFO)'s "
         "0x00001000 to 0x0000100F"},
        {"BOOT's region holds INFO's",
         {1, "", {{0, Bytes(4), 0x1004, std::nullopt}, {1, Bytes(64, 1), 0x1000, std::nullopt}}},
         "slot 1 (BOOT): flash region 0x00001000 to 0x0000103F overlaps slot 0 (INFO)'s"},
        {"regions that end at 2^32",
         {1,
          "",
          {{0, Bytes(4), 0, std::nullopt},
           {5, Bytes(16), 0xFFFFFFF0, std::nullopt},
           {6, Bytes(16), 0xFFFFFFF8, std::nullopt}}},
         "slot 6: flash region 0xFFFFFFF8 to 0x100000007 overlaps slot 5's"},
        // What the updater refuses.
        {"no INFO", {1, "", {{4, Bytes(4), 0, std::nullopt}}}, "slot 0 (INFO): not present"},
        {"flash address at 2^31",
         {1, "", {{0, Bytes(4), 0x80000000, std::nullopt}}},
         "slot 0 (INFO): flash address 0x80000000 is not below 0x80000000"},
        {"flash region past 2^31",
         {1, "", {{0, Bytes(4), 0x7FFFFFFD, std::nullopt}}},
         "slot 0 (INFO): flash region 0x7FFFFFFD + 0x00000004 runs past 0x80000000"},
        // A device whose stamp equals BOOT's last bytes would skip it; any other would not.
        {"BOOT past 2^31 ending in a zero stamp",
         {1, "", {{0, Bytes(4), 0, std::nullopt}, {1, Bytes(8, 0), 0xFFFFFFF0, std::nullopt}}},
         "slot 1 (BOOT): flash address 0xFFFFFFF0 is not below 0x80000000"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes bytes;
        std::string error;
        EXPECT_EQ(BuildPackage(c.recipe, bytes, error), -1);
        EXPECT_THAT(error, HasSubstr(c.why));
        // A refused recipe must leave the output empty, so a caller cannot write half a package by
        // mistake.
        EXPECT_TRUE(bytes.empty());
    }
}

TEST(PackageBuilder, RegionsThatOnlyTouchDoNotOverlap)
{
    // Before and after INFO's region, in either order of the sections.
    BuilderPackage recipe;
    // The regions are 0x1010 to 0x101F, 0x1000 to 0x100F and 0x0FF0 to 0x0FFF. Their last and
    // first bytes are adjacent but none is shared, so a comparison that is off by one would refuse
    // this recipe.
    recipe.sections.push_back({4, PseudoRandomBytes(16, 1), 0x1010, std::nullopt});
    recipe.sections.push_back({0, PseudoRandomBytes(16, 2), 0x1000, std::nullopt});
    recipe.sections.push_back({2, PseudoRandomBytes(16, 3), 0x0FF0, std::nullopt});
    Bytes bytes;
    std::string error;
    EXPECT_EQ(BuildPackage(recipe, bytes, error), 0) << error;
}

// The diagnostic walk must reach Parse's verdict on anything, not only on the cases it names.
TEST(PackageDiagnosis, AgreesWithParseOnEverySingleByteChangeAndEveryTruncation)
{
    const Bytes original = SmallPackageWithBoot();
    // One object serves the whole sweep, so a verdict must not depend on what an earlier call left
    // in it.
    const auto package = NewPackage();
    const Stamp stamps[] = {kZeroStamp, kBootStamp};
    // These change the lowest bit, the highest bit and all bits of a byte, giving small steps as
    // well as jumps across the range.
    const uint8_t flips[] = {0x01, 0x80, 0xFF};
    int valid = 0;
    int invalid = 0;
    auto expectAgreement = [&](const Bytes& bytes, const Stamp& stamp)
    {
        const int result = ParseExact(*package, bytes, stamp);
        const PackageDiagnosis diagnosis = DiagnosePackage(bytes, stamp.bytes);
        EXPECT_EQ(result == kParseOk, diagnosis.valid) << diagnosis.why;
        EXPECT_EQ(diagnosis.valid, diagnosis.why.empty());
        // The conditional picks one of the two counters itself, not a copy, so the increment
        // reaches the right one.
        ++(result == kParseOk ? valid : invalid);
    };
    for (const Stamp& stamp : stamps)
    {
        for (size_t position = 0; position < original.size(); ++position)
        {
            for (const uint8_t flip : flips)
            {
                SCOPED_TRACE(::testing::Message() << "byte " << position << " ^ " << int{flip});
                Bytes bytes = original;
                bytes[position] ^= flip;
                expectAgreement(bytes, stamp);
            }
        }
        // Covers each length from the empty package up to one byte short of the original.
        for (size_t length = 0; length < original.size(); ++length)
        {
            SCOPED_TRACE(::testing::Message() << "first " << length << " bytes");
            expectAgreement(
                Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length)),
                stamp);
        }
    }
    // Both verdicts must occur often, or the sweep would prove little.
    EXPECT_GT(valid, 1000);
    EXPECT_GT(invalid, 1000);
}

TEST(PackageDiagnosis, AgreesWithParseOnRandomTableEntries)
{
    // Entries with arbitrary offsets and lengths, most near the edges of the package and of
    // the 32-bit range.
    const Bytes original = SmallPackageWithBoot();
    const auto package = NewPackage();
    const uint32_t size = static_cast<uint32_t>(original.size());
    // The values are chosen to meet at limits. Offset size - 256 with length 256 ends exactly at
    // the package's end, while 0xFFFFFF00 plus 256 is 2^32, which a 32-bit sum would turn into 0.
    const uint32_t values[] = {0,          1,          255,       256,      257,
                               size - 256, size - 1,   size,      size + 1, 0x7FFFFFFF,
                               0x80000000, 0xFFFFFF00, 0xFFFFFFFF};
    // The fixed seed makes a failing round repeat on the next run.
    const Bytes noise = PseudoRandomBytes(4096, 12345);
    size_t next = 0;
    // Takes the next noise byte and starts over at the end. A round uses five bytes, so 1000
    // rounds need 5000 of the 4096; because 4096 is not a multiple of 5, the second pass is out of
    // step with the first and gives other combinations.
    auto pick = [&] { return values[noise[next++ % noise.size()] % std::size(values)]; };
    for (int round = 0; round < 1000; ++round)
    {
        Bytes bytes = original;
        const int slot = noise[next++ % noise.size()] % 5;
        const std::string_view name = SlotName(slot);
        std::copy(name.begin(), name.end(), bytes.begin() + EntryOffset(slot));
        SetEntryField(bytes, slot, kEntryOffsetOffset, pick());
        SetEntryField(bytes, slot, kEntryStoredLengthOffset, pick());
        SetEntryField(bytes, slot, kEntryFlashAddressOffset, pick());
        SetEntryField(bytes, slot, kEntryFlashLengthOffset, pick());
        // The entry counts only if its slot is marked present, so the bit is added and the others
        // are kept; slot 3, for example, adds 0x08.
        bytes[kMaskOffset] = static_cast<uint8_t>(bytes[kMaskOffset] | 1 << slot);
        const Stamp& stamp = round % 2 == 0 ? kZeroStamp : kBootStamp;
        SCOPED_TRACE(round);
        EXPECT_EQ(ParseExact(*package, bytes, stamp) == kParseOk,
                  DiagnosePackage(bytes, stamp.bytes).valid);
    }
}

} // namespace
} // namespace package_test
