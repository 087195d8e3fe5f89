/*
 * Checks, by watching the process's resident set, that loading a package into the shared
 * g_imageBuffer costs memory in proportion to the package and not to the 32 MiB buffer. Further
 * checks compare the buffer's bytes: the package at its front and zeros behind it. The buffer is
 * global, so the tests that need it dirty fill it with 0xA5 themselves before loading.
 */
#include "PackageTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__unix__)
#include <unistd.h>
#endif

namespace package_test
{
namespace
{

constexpr long long kMiB = 1024 * 1024;

// The process's resident set in bytes, or -1 where it cannot be read.
long long ResidentBytes()
{
#if defined(__unix__)
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr)
    {
        return -1;
    }
    long long size = 0;
    long long resident = 0;
    const int read = std::fscanf(file, "%lld %lld", &size, &resident);
    std::fclose(file);
    // The second field of statm is the resident size in pages, so it is scaled by the page size;
    // with 4096-byte pages, 256 pages come to 1 MiB.
    return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
#else
    return -1;
#endif
}

bool AllZero(const uint8_t* begin, const uint8_t* end)
{
    return std::all_of(begin, end, [](uint8_t b) { return b == 0; });
}

TEST(ImageBuffer, LoadingAPackageTouchesOnlyWhatItOccupies)
{
    const auto resource = SyntheticPackage();
    // Fault the resource's own pages in first, so that only the buffer is measured.
    volatile uint32_t sum = ByteSum(resource, 0, resource.size());
    (void)sum;
    const long long before = ResidentBytes();
    if (before < 0)
    {
        GTEST_SKIP() << "no /proc/self/statm here";
    }

    const auto loaded = LoadPackage(resource);
    const long long grown = ResidentBytes() - before;

    // The returned view points at the resource itself, not at the copy in g_imageBuffer.
    EXPECT_EQ(loaded.data(), resource.data());
    EXPECT_EQ(loaded.size(), resource.size());
    // The package is 0.9 MiB; sanitizer shadow memory may add a few MiB more, not 32.
    EXPECT_LT(grown, 8 * kMiB);
    EXPECT_EQ(std::memcmp(g_imageBuffer, resource.data(), resource.size()), 0);
}

TEST(ImageBuffer, ZeroingGivesTheWrittenPagesBack)
{
    const long long start = ResidentBytes();
    if (start < 0)
    {
        GTEST_SKIP() << "no /proc/self/statm here";
    }
    std::memset(g_imageBuffer, 0xA5, kImageBufferSize);
    const long long dirty = ResidentBytes();
    ASSERT_GT(dirty - start, 24 * kMiB) << "writing the buffer should have made it resident";

    const auto resource = SyntheticPackage();
    LoadPackage(resource);
    const long long loaded = ResidentBytes();
    // Overwriting with zeros would leave the pages resident, so a drop this large means that they
    // were given back to the system.
    EXPECT_GT(dirty - loaded, 24 * kMiB);
}

TEST(ImageBuffer, LoadingLeavesNothingOfAnEarlierRunBehindThePackage)
{
    std::memset(g_imageBuffer, 0xA5, kImageBufferSize);
    const Bytes small = SmallPackageWithBoot();
    LoadPackage(small);
    EXPECT_EQ(std::memcmp(g_imageBuffer, small.data(), small.size()), 0);
    EXPECT_TRUE(AllZero(g_imageBuffer + small.size(), g_imageBuffer + kImageBufferSize));

    std::memset(g_imageBuffer, 0xA5, kImageBufferSize);
    LoadPackage({});
    EXPECT_TRUE(AllZero(g_imageBuffer, g_imageBuffer + kImageBufferSize));
}

} // namespace
} // namespace package_test
