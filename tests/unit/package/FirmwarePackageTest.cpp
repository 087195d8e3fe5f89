/*
 * Checks the firmware package parser against packages that are built in memory and then altered. A
 * large table pairs each altered package and boot stamp with a verdict; its test parses the bytes
 * by two routes and also runs DiagnosePackage, which must agree and give the expected reason. The
 * other tests look at what a parse leaves in the section list, how the stamp decides on the BOOT
 * section, the checksum arithmetic, the size limit, VerifySection and the check record. The usual
 * path is to build the bytes, alter fields, repair the checksum where the case needs it, and
 * parse.
 */
#include "PackageTestSupport.h"

#include <algorithm>
#include <cstring>
#include <gmock/gmock.h>
#include <ostream>

namespace package_test
{
namespace
{

using ::testing::HasSubstr;

// One row of the table. The package is given as a function, not as bytes, so that it is built when
// its test runs and the static table stays small; the lambdas must capture nothing to convert to
// this pointer.
struct PackageCase
{
    const char* name;
    Bytes (*make)();
    Stamp stamp;
    int expected;
    const char* why; // part of the diagnostic walk's reason; empty when valid
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PackageCase& c, std::ostream* out)
{
    *out << c.name;
}

// Adds presence bits and leaves those already set. The package is taken by value, so the caller's
// copy does not change.
Bytes WithMask(Bytes bytes, uint8_t bits)
{
    bytes[kMaskOffset] = static_cast<uint8_t>(bytes[kMaskOffset] | bits);
    return bytes;
}

// Reads the position from slot 1's table entry, so the cases do not depend on where the builder
// places BOOT.
uint32_t BootOffset(const Bytes& bytes)
{
    return EntryField(bytes, 1, kEntryOffsetOffset);
}

// Each case starts from a package that parses and breaks or bends one rule, so the reason text
// shows which check refused it. A slot without a name counts as present when its entry begins with
// a zero byte: bit 5 over a zero entry is refused for its stored length 0, whereas bits 6 and 7
// over entries that begin otherwise are ignored.
const PackageCase kPackageCases[] = {
    {"Synthetic", [] { return Synthetic(); }, kZeroStamp, kParseOk, ""},
    {"FreeTextAndReservedBytesHoldAnything",
     []
     {
         // The fills step round bytes 96 and 100 and the run from 104 to 203. The verdict must not
         // depend on any byte they overwrite.
         Bytes b = Synthetic();
         std::fill(b.begin() + 16, b.begin() + 96, 0xFF);
         std::fill(b.begin() + 97, b.begin() + 100, 0xAB);
         std::fill(b.begin() + 101, b.begin() + 104, 0xCD);
         std::fill(b.begin() + 204, b.begin() + 256, 0xEE);
         return b;
     },
     kZeroStamp, kParseOk, ""},
    {"MisnamedEntryWithMaskBitIsAbsent",
     []
     {
         // The mask bit claims slot 2, but its entry has the wrong name, so the slot counts as
         // absent. The offset and length set below would fail the range check if they were looked
         // at, which proves that they are not. Slot 0 gets no such leniency: a misnamed INFO entry
         // makes the package invalid.
         Bytes b = WithMask(Synthetic(), 1 << 2);
         std::memcpy(b.data() + EntryOffset(2), "PRSX", 4);
         SetEntryField(b, 2, kEntryOffsetOffset, 0xFFFFFF00);
         SetEntryField(b, 2, kEntryStoredLengthOffset, 0xFFFF);
         return b;
     },
     kZeroStamp, kParseOk, ""},
    {"UnnamedSlotWhoseEntryDoesNotStartWithZeroIsAbsent",
     [] { return WithMask(Synthetic(), 1 << 6 | 1 << 7); }, kZeroStamp, kParseOk, ""},
    {"UnsummedPayloadByteMayChange",
     []
     {
         Bytes b = Synthetic();
         b[kInfoOffset + kSectionHeaderSize + 1] ^= 0xFF; // INFO sums its first byte only
         return b;
     },
     kZeroStamp, kParseOk, ""},
    {"SummedLengthZeroWithChecksumZero",
     []
     {
         Bytes b = Synthetic();
         // With nothing to sum the checksum must be 0, which FixChecksum stores after the length
         // has changed. SummedLengthZeroWithChecksumNonZero is the counterpart.
         WriteLe32(b, kMainOffset + kSummedLengthOffset, 0);
         FixChecksum(b, kMainOffset);
         return b;
     },
     kZeroStamp, kParseOk, ""},
    {"BootEqualToStampIsNotVerified_WrongTag",
     []
     {
         // With the stamp that matches this BOOT the section is not selected, so its damaged tag
         // does not matter. The same bytes with a stamp that differs are refused in
         // BootDifferentFromStampWithWrongTag.
         Bytes b = SmallPackageWithBoot();
         b[BootOffset(b)] = 'X';
         return b;
     },
     kBootStamp, kParseOk, ""},
    {"BootEqualToStampIsNotVerified_WrongChecksum",
     []
     {
         Bytes b = SmallPackageWithBoot();
         b[BootOffset(b) + kChecksumOffset] ^= 0x01;
         return b;
     },
     kBootStamp, kParseOk, ""},
    {"BootEqualToStampIsNotVerified_SummedBeyondPayload",
     []
     {
         Bytes b = SmallPackageWithBoot();
         // The checksum is left alone because a BOOT that is not selected has its summed length
         // ignored too.
         WriteLe32(b, BootOffset(b) + kSummedLengthOffset, 0xFFFFFFFF);
         return b;
     },
     kBootStamp, kParseOk, ""},
    {"BootDifferentFromStampPassesItsChecks", [] { return SmallPackageWithBoot(); }, kZeroStamp,
     kParseOk, ""},

    {"MagicOnlyInCheckedBytes",
     []
     {
         Bytes b = Synthetic();
         b[0] = 'r';
         return b;
     },
     kZeroStamp, kParseInvalid, "not the magic"},
    {"MaskBit0Clear",
     []
     {
         Bytes b = Synthetic();
         // Keeps bit 4, so MAIN is still announced and the missing INFO is the sole reason to
         // refuse.
         b[kMaskOffset] = 0x10;
         return b;
     },
     kZeroStamp, kParseInvalid, "mask bit 0 is clear"},
    {"MaskBit0ClearWithBootPresent",
     []
     {
         Bytes b = SmallPackageWithBoot();
         // Clears just bit 0 and keeps the others, so a BOOT section cannot stand in for INFO.
         b[kMaskOffset] = static_cast<uint8_t>(b[kMaskOffset] & ~1);
         return b;
     },
     kZeroStamp, kParseInvalid, "mask bit 0 is clear"},
    {"InfoEntryMisnamed",
     []
     {
         Bytes b = Synthetic();
         std::memcpy(b.data() + EntryOffset(0), "INFX", 4);
         return b;
     },
     kZeroStamp, kParseInvalid, "its table entry is named \"INFX\""},
    {"InfoWrongChecksum",
     []
     {
         Bytes b = Synthetic();
         // The checksum is stored with its highest byte first, so byte 3 is the lowest and this
         // flip puts the stored value off by one.
         b[kInfoOffset + kChecksumOffset + 3] ^= 0x01;
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 0 (INFO): checksum 0x"},
    {"InfoSummedByteChanged",
     []
     {
         Bytes b = Synthetic();
         // The first payload byte is the one INFO sums. The byte after it may change freely, as
         // UnsummedPayloadByteMayChange shows.
         b[kInfoOffset + kSectionHeaderSize] ^= 0x01;
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 0 (INFO): checksum 0x"},
    {"InfoWrongTag",
     []
     {
         Bytes b = Synthetic();
         // Index 11 is the last of the tag's 12 characters, so a comparison that stops early would
         // miss it.
         b[kInfoOffset + 11] = 'X';
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 0 (INFO): section header tag \"KELOR517INFX\""},
    {"MainWrongChecksum",
     []
     {
         Bytes b = Synthetic();
         // MAIN sums 857,036 of its 921,600 payload bytes, so the last one that counts has index
         // 857,035.
         b[kMainOffset + kSectionHeaderSize + 857035] ^= 0x80; // the last summed byte
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 4 (MAIN): checksum 0x"},
    {"SummedLengthZeroWithChecksumNonZero",
     []
     {
         Bytes b = Synthetic();
         WriteLe32(b, kMainOffset + kSummedLengthOffset, 0);
         // Written by hand, since FixChecksum would store the correct 0. An empty sum is still
         // compared and not skipped.
         WriteBe32(b, kMainOffset + kChecksumOffset, 1);
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 4 (MAIN): checksum 0x00000001"},
    {"BootDifferentFromStampWithWrongTag",
     []
     {
         Bytes b = SmallPackageWithBoot();
         b[BootOffset(b)] = 'X';
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 1 (BOOT): section header tag"},

    // Packages that break the layout's invariants.
    {"OffsetNearTopOfRangeWraps",
     []
     {
         Bytes b = Synthetic();
         // Added in 32 bits, 0xFFFFFF00 + 0x200 wraps to 0x100, which would look like an end
         // inside the package. The end has to be worked out without wrapping.
         SetEntryField(b, 0, kEntryOffsetOffset, 0xFFFFFF00);
         SetEntryField(b, 0, kEntryStoredLengthOffset, 0x200);
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 0 (INFO): the section at offset 4294967040"},
    {"StoredLengthWrapsToZero",
     []
     {
         Bytes b = Synthetic();
         // Makes offset plus length exactly 2^32: 4,608 + 4,294,962,688. In 32 bits that is 0, the
         // smallest end possible, so the reason must quote the full 4294967296.
         SetEntryField(b, 4, kEntryStoredLengthOffset,
                       static_cast<uint32_t>(0x100000000 - kMainOffset));
         return b;
     },
     kZeroStamp, kParseInvalid, "ends at byte 4294967296, beyond"},
    {"SectionOneByteBeyondPackage",
     []
     {
         Bytes b = Synthetic();
         // One more than the 256-byte section header and the 921,600-byte payload together. The
         // end becomes 4,608 + 921,857 = 926,465 in a package of 926,464 bytes.
         SetEntryField(b, 4, kEntryStoredLengthOffset, 921857);
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 4 (MAIN): the section at offset 4608"},
    {"PackageCutShortByOneByte",
     []
     {
         Bytes b = Synthetic();
         // MAIN ends with the package, so losing one byte leaves its section one byte too long
         // while the table itself is unchanged.
         b.pop_back();
         return b;
     },
     kZeroStamp, kParseInvalid, "beyond the package's 926463 bytes"},
    {"HeaderOnly",
     []
     {
         Bytes b = Synthetic();
         // The header and its entries survive, but INFO starts at byte 256, exactly where the
         // package now ends.
         b.resize(kHeaderSize);
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 0 (INFO): the section at offset 256"},
    {"StoredLengthBelowSectionHeader",
     []
     {
         Bytes b = Synthetic();
         // One byte less than the section header; taking 256 from it to get the payload length
         // would wrap below zero.
         SetEntryField(b, 0, kEntryStoredLengthOffset, 255);
         return b;
     },
     kZeroStamp, kParseInvalid, "stored length 255 is shorter"},
    {"StoredLengthExactlySectionHeader",
     []
     {
         // An empty payload: nothing to sum and nothing to write, but a valid section.
         Bytes b = Synthetic();
         // With 256 bytes stored the payload is empty, so the flash and summed lengths must drop
         // to 0 as well, or their own limits would refuse the package. The checksum is repaired
         // last because it depends on the summed length.
         SetEntryField(b, 0, kEntryStoredLengthOffset, kSectionHeaderSize);
         SetEntryField(b, 0, kEntryFlashLengthOffset, 0);
         WriteLe32(b, kInfoOffset + kSummedLengthOffset, 0);
         FixChecksum(b, kInfoOffset);
         return b;
     },
     kZeroStamp, kParseOk, ""},
    {"NotSelectedBootWithTooShortStoredLength",
     []
     {
         Bytes b = SmallPackageWithBoot();
         // Leaving BOOT unselected spares it the tag, checksum and flash checks but not the layout
         // checks: its stored length must still cover a section header.
         SetEntryField(b, 1, kEntryStoredLengthOffset, 3);
         return b;
     },
     kBootStamp, kParseInvalid, "slot 1 (BOOT): stored length 3"},
    {"UnnamedSlotOverAZeroEntry", [] { return WithMask(Synthetic(), 1 << 5); }, kZeroStamp,
     kParseInvalid, "slot 5: stored length 0"},
    {"SummedLengthBeyondPayload",
     []
     {
         // Its checksum is right over the bytes it names: only the invariant rejects it.
         Bytes b = Synthetic();
         WriteLe32(b, kInfoOffset + kSummedLengthOffset, 4097);
         FixChecksum(b, kInfoOffset);
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 0 (INFO): summed length 4097 exceeds"},
    {"SummedLengthBeyondPackage",
     []
     {
         Bytes b = Synthetic();
         // The checksum is not repaired, since there are not that many bytes to sum. The expected
         // reason is the length, which has to be tested before any summing starts.
         WriteLe32(b, kMainOffset + kSummedLengthOffset, 0xFFFFFFFF);
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 4 (MAIN): summed length 4294967295 exceeds"},
    {"FlashLengthBeyondPayload",
     []
     {
         Bytes b = Synthetic();
         SetEntryField(b, 0, kEntryFlashLengthOffset, 4097);
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 0 (INFO): flash length 4097 exceeds"},
    {"SelectedBootFlashLengthBeyondPayload",
     []
     {
         Bytes b = SmallPackageWithBoot();
         SetEntryField(b, 1, kEntryFlashLengthOffset, 601);
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 1 (BOOT): flash length 601 exceeds"},
    // Flash regions travel as values below 2^31; MAIN's payload is 921,600 (0xE1000) bytes.
    {"FlashAddressNearTopOfRangeWraps",
     []
     {
         Bytes b = Synthetic();
         // In 32 bits, 0xFFFFF000 + 0xE1000 wraps to 0xE0000 and would look harmless, so the start
         // address is checked by itself and not just the end.
         SetEntryField(b, 4, kEntryFlashAddressOffset, 0xFFFFF000);
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 4 (MAIN): flash address 0xFFFFF000 is not below 0x80000000"},
    {"FlashRegionEndsExactlyAt2To31",
     []
     {
         Bytes b = Synthetic();
         // The region starts at 0x7FF1F000 and its end, one past the last byte, is exactly
         // 0x80000000, which is still allowed. The next case starts one byte higher and is
         // refused.
         SetEntryField(b, 4, kEntryFlashAddressOffset, 0x80000000 - kMainPayloadLength);
         return b;
     },
     kZeroStamp, kParseOk, ""},
    {"FlashRegionOneBytePast2To31",
     []
     {
         Bytes b = Synthetic();
         SetEntryField(b, 4, kEntryFlashAddressOffset, 0x80000000 - kMainPayloadLength + 1);
         return b;
     },
     kZeroStamp, kParseInvalid,
     "slot 4 (MAIN): flash region 0x7FF1F001 + 0x000E1000 runs past 0x80000000"},
    {"EmptyFlashRegionAt2To31",
     []
     {
         // Nothing is written, but the erase step would still send the address.
         Bytes b = Synthetic();
         SetEntryField(b, 0, kEntryFlashAddressOffset, 0x80000000);
         SetEntryField(b, 0, kEntryFlashLengthOffset, 0);
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 0 (INFO): flash address 0x80000000 is not below"},
    {"NotSelectedBootFlashRegionIsNotChecked",
     []
     {
         Bytes b = SmallPackageWithBoot();
         // The same address is refused in the next case, where the stamp differs and BOOT is
         // selected for writing.
         SetEntryField(b, 1, kEntryFlashAddressOffset, 0xFFFFFFF0);
         return b;
     },
     kBootStamp, kParseOk, ""},
    {"SelectedBootFlashRegionWraps",
     []
     {
         Bytes b = SmallPackageWithBoot();
         SetEntryField(b, 1, kEntryFlashAddressOffset, 0xFFFFFFF0);
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 1 (BOOT): flash address 0xFFFFFFF0 is not below"},
    {"EmptyPackage", [] { return Bytes(); }, kZeroStamp, kParseInvalid, "is 0 bytes, shorter"},
    {"OneBytePackage", [] { return Bytes{'R'}; }, kZeroStamp, kParseInvalid, "is 1 bytes"},
    {"MagicOnlyPackage",
     []
     {
         Bytes b = Synthetic();
         b.resize(kMagicLength);
         return b;
     },
     kZeroStamp, kParseInvalid, "is 16 bytes"},
    {"HeaderLessOneByte",
     []
     {
         Bytes b = Synthetic();
         // One byte short of the header. The size test has to come before any header field is
         // read.
         b.resize(kHeaderSize - 1);
         return b;
     },
     kZeroStamp, kParseInvalid, "is 255 bytes"},
    {"Slot7EntryRunsPastAShortPackage",
     []
     {
         // INFO fits inside the 263 bytes; slot 7's entry would need bytes 256 to 263.
         Bytes b = Synthetic();
         b.resize(263);
         // Announces slots 0 and 7. INFO is moved to offset 7 with 256 bytes, so it ends exactly
         // at 263 and passes the range check; its payload is empty, hence the zero flash and
         // summed lengths.
         b[kMaskOffset] = 0x81;
         SetEntryField(b, 0, kEntryOffsetOffset, 7);
         SetEntryField(b, 0, kEntryStoredLengthOffset, 256);
         SetEntryField(b, 0, kEntryFlashLengthOffset, 0);
         WriteLe32(b, 7 + kSummedLengthOffset, 0);
         FixChecksum(b, 7);
         // Slot 7 has no name, so a zero first byte is what makes it count as present and brings
         // its entry under the check.
         b[EntryOffset(7)] = 0;
         return b;
     },
     kZeroStamp, kParseInvalid, "slot 7: its table entry ends at byte 264"},
};

class PackageCaseTest : public ::testing::TestWithParam<PackageCase>
{
};

// Runs one table row. Both parse calls use the same package object, so the second must not be
// affected by the first. The diagnosis gives a reason where Parse returns just a code, and the two
// have to agree on validity.
TEST_P(PackageCaseTest, ParseAndTheDiagnosticWalkGiveTheExpectedVerdict)
{
    const PackageCase& c = GetParam();
    const Bytes bytes = c.make();
    const auto package = NewPackage();

    EXPECT_EQ(ParseExact(*package, bytes, c.stamp), c.expected);
    EXPECT_EQ(ParseLoaded(*package, bytes, c.stamp), c.expected);

    const PackageDiagnosis diagnosis = DiagnosePackage(bytes, c.stamp.bytes);
    EXPECT_EQ(diagnosis.valid, c.expected == kParseOk);
    EXPECT_THAT(diagnosis.why, HasSubstr(c.why));
}

// Test names come from the name field, which must therefore be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Packages, PackageCaseTest, ::testing::ValuesIn(kPackageCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The section list describes payloads, not whole sections: the image offset skips the 256-byte
// section header, so INFO at 256 is reported at 512 and MAIN at 4,608 at 4,864. The image length
// is likewise the stored length less 256.
TEST(FirmwarePackage, SyntheticPackageSelectsInfoAndMainAsPayloads)
{
    const auto package = NewPackage();
    ASSERT_EQ(ParseLoaded(*package, Synthetic(), kZeroStamp), kParseOk);
    EXPECT_EQ(package->GetVersion(), 1);

    const SectionInfo* sections = package->GetSections();
    struct Expected
    {
        int slot;
        uint32_t imageOffset, imageLength, flashAddress, flashLength;
        const char* tag;
    };
    const Expected expected[] = {
        {0, 512, 4096, 0x149000, 4096, "KELOR517INFO"},
        {4, 4864, 921600, 0x68000, 921600, "KELOR517MAIN"},
    };
    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        SCOPED_TRACE(slot);
        const SectionInfo& s = sections[slot];
        const auto* e = std::find_if(std::begin(expected), std::end(expected),
                                     [slot](const Expected& x) { return x.slot == slot; });
        if (e == std::end(expected))
        {
            // The fields are joined with OR, so a single comparison proves that all four are zero.
            EXPECT_EQ(s.imageOffset | s.imageLength | s.flashAddress | s.flashLength, 0u);
            EXPECT_EQ(s.selected, 0);
            EXPECT_STREQ(s.tag, "");
            continue;
        }
        EXPECT_EQ(s.imageOffset, e->imageOffset);
        EXPECT_EQ(s.imageLength, e->imageLength);
        EXPECT_EQ(s.flashAddress, e->flashAddress);
        EXPECT_EQ(s.flashLength, e->flashLength);
        EXPECT_EQ(s.selected, 1);
        EXPECT_STREQ(s.tag, e->tag);
    }
}

TEST(FirmwarePackage, EveryMagicByteIsChecked)
{
    const auto package = NewPackage();
    for (size_t position = 0; position < kMagicLength; ++position)
    {
        SCOPED_TRACE(position);
        Bytes bytes = Synthetic();
        bytes[position] ^= 0x01;
        EXPECT_EQ(ParseExact(*package, bytes, kZeroStamp), kParseInvalid);
        const PackageDiagnosis diagnosis = DiagnosePackage(bytes, kZeroStamp.bytes);
        EXPECT_FALSE(diagnosis.valid);
        // The spaces round the number matter: they keep position 1 from matching a reason that
        // names byte 11.
        EXPECT_THAT(diagnosis.why, HasSubstr("byte " + std::to_string(position) + " differs"));
    }
}

// Compares BOOT with a matching stamp and with every stamp that differs from it in one bit. A
// single differing bit must be enough to select the section and to bring its checks into force.
TEST(FirmwarePackage, BootIsSelectedUnlessItEndsWithTheStamp)
{
    const Bytes bytes = SmallPackageWithBoot();
    const auto package = NewPackage();

    ASSERT_EQ(ParseExact(*package, bytes, kBootStamp), kParseOk);
    // Refers into the package's own list, which the next parse rewrites, so it is read before the
    // loop below.
    const SectionInfo& boot = package->GetSections()[1];
    EXPECT_EQ(boot.selected, 0);
    // Not selected: the raw table values stay.
    EXPECT_EQ(boot.imageOffset, EntryField(bytes, 1, kEntryOffsetOffset));
    EXPECT_EQ(boot.imageLength, EntryField(bytes, 1, kEntryStoredLengthOffset));
    EXPECT_STREQ(boot.tag, "KELOR517BOOT");

    Bytes brokenTag = bytes;
    brokenTag[EntryField(bytes, 1, kEntryOffsetOffset) + 4] = '?';
    for (int bit = 0; bit < 32; ++bit)
    {
        SCOPED_TRACE(bit);
        Stamp stamp = kBootStamp;
        // Walks the 4 stamp bytes bit by bit: bit 13, for example, flips 0x20 in byte 1.
        stamp.bytes[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        ASSERT_EQ(ParseExact(*package, bytes, stamp), kParseOk);
        EXPECT_EQ(package->GetSections()[1].selected, 1);
        // For a selected section the offset moves past the section header to the payload, unlike
        // the raw value seen above.
        EXPECT_EQ(package->GetSections()[1].imageOffset,
                  EntryField(bytes, 1, kEntryOffsetOffset) + kSectionHeaderSize);
        // The broken tag now counts because BOOT is selected. The refusal must also leave the
        // object usable, since the next round parses with it again.
        EXPECT_EQ(ParseExact(*package, brokenTag, stamp), kParseInvalid);
    }
}

// 0xC8 would read as -56 through a signed char, so the byte must be widened as unsigned in both
// the parser and the diagnosis.
TEST(FirmwarePackage, VersionIsUnsigned)
{
    Bytes bytes = Synthetic();
    bytes[kVersionOffset] = 0xC8;
    const auto package = NewPackage();
    ASSERT_EQ(ParseExact(*package, bytes, kZeroStamp), kParseOk);
    EXPECT_EQ(package->GetVersion(), 200);
    EXPECT_EQ(DiagnosePackage(bytes, kZeroStamp.bytes).version, 200);
}

// The lengths sit on and beside multiples of 32,768, where a chunk loop could drop or repeat a
// byte, together with none at all and the full payload. The full 921,600 bytes make 28 whole
// chunks and a rest of 4,096.
TEST(FirmwarePackage, ChunkedSumEqualsOnePassSumAtEveryChunkBoundary)
{
    // The checksums are made by a one-pass sum; Parse sums in 32,768-byte chunks.
    const uint32_t lengths[] = {0,     1,     32767, 32768,  32769,
                                65535, 65536, 65537, 857036, kMainPayloadLength};
    const auto package = NewPackage();
    for (const uint32_t length : lengths)
    {
        SCOPED_TRACE(length);
        Bytes bytes = Synthetic();
        WriteLe32(bytes, kMainOffset + kSummedLengthOffset, length);
        // Has to follow the new length, as the checksum covers just the bytes that length names.
        FixChecksum(bytes, kMainOffset);
        EXPECT_EQ(ParseExact(*package, bytes, kZeroStamp), kParseOk);

        // A sum that misses the last byte of the last chunk would still match a checksum that
        // lacks it; make the last summed byte count.
        if (length > 0)
        {
            // Flips the last summed byte and leaves the checksum as it was, so the sum is off by
            // one and the parse must fail.
            bytes[kMainOffset + kSectionHeaderSize + length - 1] ^= 0x01;
            EXPECT_EQ(ParseExact(*package, bytes, kZeroStamp), kParseInvalid);
        }
    }
}

TEST(FirmwarePackage, SumWrapsModulo2To32)
{
    // 17,000,000 bytes of 0xFF sum to 4,335,000,000, which wraps to 40,032,704.
    BuilderPackage recipe;
    // INFO must be present for any package to be valid, so a small one accompanies the large MAIN.
    recipe.sections.push_back({0, Bytes(16, 0), 0x1000, std::nullopt});
    recipe.sections.push_back({4, Bytes(17000000, 0xFF), 0x2000, std::nullopt});
    const Bytes bytes = Build(recipe);
    const uint32_t mainOffset = EntryField(bytes, 4, kEntryOffsetOffset);
    // Checks the builder's checksum against the worked-out number first. Otherwise a builder and a
    // parser that wrapped in the same wrong way would agree unnoticed.
    EXPECT_EQ(ReadBe32(bytes.data() + mainOffset + kChecksumOffset), 40032704u);

    const auto package = NewPackage();
    EXPECT_EQ(ParseLoaded(*package, bytes, kZeroStamp), kParseOk);
}

// The limit is inclusive: a package that fills the buffer exactly parses by both routes, and one
// more byte makes it invalid.
TEST(FirmwarePackage, PackageSizeIsBoundedByTheImageBuffer)
{
    Bytes bytes = Synthetic();
    bytes.resize(kImageBufferSize); // trailing bytes outside every section are allowed
    const auto package = NewPackage();
    EXPECT_EQ(ParseExact(*package, bytes, kZeroStamp), kParseOk);
    EXPECT_EQ(ParseLoaded(*package, bytes, kZeroStamp), kParseOk);

    bytes.push_back(0);
    EXPECT_EQ(ParseExact(*package, bytes, kZeroStamp), kParseInvalid);
    // Too large to be copied: the buffer stays zero, and the size alone rejects it.
    EXPECT_EQ(LoadPackage(bytes).size(), bytes.size());
    EXPECT_TRUE(
        std::all_of(g_imageBuffer, g_imageBuffer + kHeaderSize, [](uint8_t b) { return b == 0; }));
    // The size passed is one more than the buffer holds, so it must be refused before anything
    // reads that far.
    EXPECT_EQ(package->Parse(g_imageBuffer, static_cast<uint32_t>(bytes.size()),
                             MakePackageCheck(kZeroStamp.bytes)),
              kParseInvalid);
    const PackageDiagnosis diagnosis = DiagnosePackage(bytes, kZeroStamp.bytes);
    EXPECT_FALSE(diagnosis.valid);
    EXPECT_THAT(diagnosis.why, HasSubstr("more than the image buffer"));
}

// Reuses one object for a package with BOOT and then one without. Slot 1 must be cleared by the
// second parse, or a section of the old package would still look selected.
TEST(FirmwarePackage, ParseForgetsAnEarlierPackage)
{
    const auto package = NewPackage();
    ASSERT_EQ(ParseExact(*package, SmallPackageWithBoot(), kZeroStamp), kParseOk);
    ASSERT_EQ(package->GetSections()[1].selected, 1);
    ASSERT_EQ(ParseExact(*package, Synthetic(), kZeroStamp), kParseOk);
    const SectionInfo& boot = package->GetSections()[1];
    EXPECT_EQ(boot.selected, 0);
    EXPECT_EQ(boot.imageOffset | boot.imageLength | boot.flashAddress | boot.flashLength, 0u);
    EXPECT_STREQ(boot.tag, "");
}

// VerifySection returns 0 for a match and 1 for a failure, the reverse of a truth value. It is
// given no size and relies on the one from the last parse, so a parse must come first. A start 255
// bytes before the end leaves the 256-byte header one byte short.
TEST(FirmwarePackage, VerifySectionStaysInsideTheLastParsedPackage)
{
    const Bytes bytes = Synthetic();
    const auto package = NewPackage();
    ASSERT_EQ(ParseExact(*package, bytes, kZeroStamp), kParseOk);
    EXPECT_EQ(package->VerifySection(bytes.data(), kMainOffset, "KELOR517MAIN"), 0);
    EXPECT_EQ(package->VerifySection(bytes.data(), kMainOffset, "KELOR517INFO"), 1);
    // A header that would end past the package is refused before it is read.
    EXPECT_EQ(package->VerifySection(bytes.data(), static_cast<uint32_t>(bytes.size()) - 255,
                                     "KELOR517MAIN"),
              1);
    // In 32 bits, 0xFFFFFFF0 + 256 wraps to 0xF0, which would pass for a position inside the
    // package.
    EXPECT_EQ(package->VerifySection(bytes.data(), 0xFFFFFFF0u, "KELOR517MAIN"), 1);
}

// Checks the constants that a parse compares a package with. Slots 5 and up have neither name nor
// tag, and their fields must be zero throughout, not just at the first byte.
TEST(FirmwarePackage, CheckRecordHoldsTheSystemConstants)
{
    const PackageCheck check = MakePackageCheck(kBootStamp.bytes);
    EXPECT_EQ(std::memcmp(check.bootStamp, kBootStamp.bytes, 4), 0);
    EXPECT_EQ(std::memcmp(check.magic, "R517 System Data", 16), 0);
    // The 16 characters of the magic fill their part without a terminator; the rest of the 100
    // bytes must be zero.
    EXPECT_TRUE(std::all_of(check.magic + 16, check.magic + 100, [](char c) { return c == 0; }));
    const char* names[] = {"INFO", "BOOT", "PRST", "FILE", "MAIN"};
    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        SCOPED_TRACE(slot);
        if (slot < 5)
        {
            EXPECT_STREQ(check.names[slot], names[slot]);
            // A tag is the common prefix of 8 characters and the slot's 4-letter name, which with
            // the terminator fills the 13 bytes.
            EXPECT_EQ(std::string(check.tags[slot]), std::string("KELOR517") + names[slot]);
        }
        else
        {
            EXPECT_TRUE(std::all_of(check.names[slot], check.names[slot] + 5,
                                    [](char c) { return c == 0; }));
            EXPECT_TRUE(std::all_of(check.tags[slot], check.tags[slot] + 13,
                                    [](char c) { return c == 0; }));
        }
    }
}

} // namespace
} // namespace package_test
