#pragma once

#include <cstddef>
#include <string_view>

// The length of the longest start of `text` that ends with a whole UTF-8 character: what can be
// converted now, while the rest of a character written in pieces waits for its other bytes.
inline size_t WholeUtf8Prefix(std::string_view text)
{
    // A character has at most four bytes: its lead lies within the last four.
    for (size_t back = 1; back <= 4 && back <= text.size(); ++back)
    {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80)
        {
            continue; // a continuation byte
        }
        const size_t length = byte < 0x80    ? 1
                              : byte >= 0xF0 ? 4
                              : byte >= 0xE0 ? 3
                              : byte >= 0xC0 ? 2
                                             : 1;
        return back >= length ? text.size() : text.size() - back;
    }
    return text.size();
}
