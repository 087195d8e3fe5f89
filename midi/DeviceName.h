#pragma once

#include <cstddef>
#include <string>

// Copies a device name into a caller's fixed buffer with its terminating zero. A name that
// does not fit is cut at a UTF-8 character boundary, so the copy stays valid UTF-8 and two
// names that differ only past the cut still compare as their whole characters do.
inline void CopyDeviceName(const std::string& name, char* buffer, size_t size)
{
    if (size == 0)
    {
        return;
    }
    size_t length = name.size();
    if (length > size - 1)
    {
        length = size - 1;
        // Step back over the continuation bytes (10xxxxxx) of the character that the cut
        // would split; a character has at most three of them.
        size_t back = 0;
        while (length > 0 && back < 4 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
        {
            --length;
            ++back;
        }
        if (back == 4)
        {
            length += back; // not UTF-8 at all: a plain byte cut
        }
    }
    name.copy(buffer, length);
    buffer[length] = '\0';
}
