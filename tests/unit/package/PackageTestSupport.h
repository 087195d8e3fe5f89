#pragma once

#include "package/FirmwarePackage.h"
#include "package/ImageBuffer.h"
#include "package/PackageBytes.h"
#include "package/PackageLayout.h"
#include "tools/mkpackage/PackageBuilder.h"
#include "tools/mkpackage/PackageDiagnosis.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace package_test
{

using Bytes = std::vector<uint8_t>;
using namespace package_layout;

struct Stamp
{
    uint8_t bytes[4];
};

constexpr Stamp kZeroStamp = {{0, 0, 0, 0}};
constexpr Stamp kBootStamp = {{0xB0, 0x07, 0x5A, 0x11}};

// The synthetic package's layout.
constexpr uint32_t kInfoOffset = 256;
constexpr uint32_t kMainOffset = 4608;
constexpr uint32_t kMainPayloadLength = 921600;

inline Bytes Synthetic()
{
    const auto bytes = SyntheticPackage();
    return Bytes(bytes.begin(), bytes.end());
}

// The object is large (its work buffer); keep it off the test's stack.
inline std::unique_ptr<CFirmwarePackage> NewPackage()
{
    return std::make_unique<CFirmwarePackage>();
}

// Parses a copy of exactly the package's bytes, so that a sanitizer build sees any read past
// its end.
inline int ParseExact(CFirmwarePackage& package, const Bytes& bytes, const Stamp& stamp)
{
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    return package.Parse(exact.get(), static_cast<uint32_t>(bytes.size()),
                         MakePackageCheck(stamp.bytes));
}

// The updater's own path: through the image buffer.
inline int ParseLoaded(CFirmwarePackage& package, const Bytes& bytes, const Stamp& stamp)
{
    const auto loaded = LoadPackage(bytes);
    return package.Parse(g_imageBuffer, static_cast<uint32_t>(loaded.size()),
                         MakePackageCheck(stamp.bytes));
}

inline Bytes Build(const BuilderPackage& recipe)
{
    Bytes bytes;
    std::string error;
    EXPECT_EQ(BuildPackage(recipe, bytes, error), 0) << error;
    return bytes;
}

// A small package with INFO, BOOT (ending with kBootStamp) and MAIN.
inline Bytes SmallPackageWithBoot()
{
    Bytes boot = PseudoRandomBytes(600, 7);
    std::copy(std::begin(kBootStamp.bytes), std::end(kBootStamp.bytes), boot.end() - 4);
    BuilderPackage recipe;
    recipe.version = 3;
    recipe.sections.push_back({0, PseudoRandomBytes(300, 5), 0x1000, std::nullopt});
    recipe.sections.push_back({1, boot, 0x2000, std::nullopt});
    recipe.sections.push_back({4, PseudoRandomBytes(700, 9), 0x3000, 650});
    return Build(recipe);
}

inline uint32_t EntryField(const Bytes& bytes, int slot, uint32_t field)
{
    return ReadLe32(bytes.data() + EntryOffset(slot) + field);
}

inline void SetEntryField(Bytes& bytes, int slot, uint32_t field, uint32_t value)
{
    WriteLe32(bytes, EntryOffset(slot) + field, value);
}

} // namespace package_test
