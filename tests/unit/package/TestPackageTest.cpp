/*
 * Checks that the test-package mark counts only when it lies whole inside the header's text field,
 * and that a package cut short is judged by the bytes it has. Each case starts from a synthetic
 * package or a blank header and places the mark by offset.
 */
#include "package/TestPackage.h"

#include "tests/unit/package/PackageTestSupport.h"

namespace
{
using namespace package_test;

Bytes WithText(Bytes bytes, std::string_view text)
{
    std::copy(text.begin(), text.end(), bytes.begin() + kTextOffset);
    return bytes;
}

TEST(TestPackage, IsKnownByTheMarkInTheHeadersText)
{
    EXPECT_TRUE(IsTestPackage(SyntheticPackage()));

    // Blanking the text removes the mark the synthetic package comes with, so a later match can
    // only come from the mark a case puts in itself.
    const Bytes made = WithText(Synthetic(), std::string(kTextLength, ' '));
    EXPECT_FALSE(IsTestPackage(made));
    EXPECT_TRUE(IsTestPackage(WithText(made, "a SYNTHETIC one")));
    // The mark ends with the text's last byte, or runs past it into the terminator.
    Bytes atTheEnd = made;
    std::copy(kTestPackageMark.begin(), kTestPackageMark.end(),
              atTheEnd.begin() + kTextOffset + kTextLength - kTestPackageMark.size());
    EXPECT_TRUE(IsTestPackage(atTheEnd));
    Bytes pastTheEnd = made;
    std::copy(kTestPackageMark.begin(), kTestPackageMark.end(),
              pastTheEnd.begin() + kTextOffset + kTextLength - kTestPackageMark.size() + 1);
    EXPECT_FALSE(IsTestPackage(pastTheEnd));
    // Elsewhere the word is data, not a mark.
    Bytes inTheMagic = made;
    std::copy(kTestPackageMark.begin(), kTestPackageMark.end(), inTheMagic.begin());
    EXPECT_FALSE(IsTestPackage(inTheMagic));
}

TEST(TestPackage, CutPackagesAreReadOnlyAsFarAsTheyGo)
{
    const Bytes marked = WithText(Bytes(kHeaderSize, ' '), "SYNTHETIC");
    // This is the shortest prefix that still holds the mark; one byte less cuts its last letter.
    EXPECT_TRUE(IsTestPackage(std::span(marked).first(kTextOffset + kTestPackageMark.size())));
    EXPECT_FALSE(IsTestPackage(std::span(marked).first(kTextOffset + kTestPackageMark.size() - 1)));
    EXPECT_FALSE(IsTestPackage({}));
}
} // namespace
