#pragma once

#include <cstdio>
#include <string>

// Fills a format of the string table with up to two numbers.
template <typename... Numbers> std::string FormatText(const char* format, Numbers... numbers)
{
    char text[128];
    std::snprintf(text, sizeof text, format, numbers...);
    return text;
}
