# cmake -DINPUT=file -DOUTPUT=source.cpp -DFUNCTION=name -P EmbedFile.cmake
set(body "")
set(size 0)
if(NOT INPUT STREQUAL "")
    file(SIZE ${INPUT} size)
    file(READ ${INPUT} hex HEX)
    # 16 bytes a line; CMake's expressions allow few groups and no counted repeats.
    string(REPEAT "[0-9a-f]" 32 line)
    string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
endif()
if(size EQUAL 0)
    file(WRITE ${OUTPUT} "// Generated: no package is carried.
#include \"package/PackageBytes.h\"

std::span<const uint8_t> ${FUNCTION}()
{
    return {};
}
")
else()
    file(WRITE ${OUTPUT} "// Generated from ${INPUT}.
#include \"package/PackageBytes.h\"

namespace
{
alignas(16) const uint8_t kPackage[${size}] = {
${body}};
} // namespace

std::span<const uint8_t> ${FUNCTION}()
{
    return {kPackage, sizeof kPackage};
}
")
endif()
