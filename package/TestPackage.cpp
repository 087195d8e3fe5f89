/*
 * Searches the header's free text for the mark that tells a test package.
 */
#include "package/TestPackage.h"

#include "package/PackageLayout.h"

#include <algorithm>

bool IsTestPackage(std::span<const uint8_t> package)
{
    using namespace package_layout;
    if (package.size() <= kTextOffset)
    {
        return false;
    }
    // Cut to the bytes present: a 40-byte package leaves 24 to search.
    const auto text = package.subspan(kTextOffset)
                          .first(std::min<size_t>(kTextLength, package.size() - kTextOffset));
    return std::search(text.begin(), text.end(), kTestPackageMark.begin(),
                       kTestPackageMark.end()) != text.end();
}
