#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Names each case of a table by its `name` field.
struct CaseName
{
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& test) const
    {
        return test.param.name;
    }
};

// A SysEx message of `length` bytes in all, from 0xF0 to 0xF7, with data that differs from byte
// to byte (and from message to message, by the seed), so that any shift or loss shows.
inline Bytes SysEx(size_t length, uint8_t seed = 0)
{
    Bytes message(length < 2 ? 2 : length);
    message.front() = 0xF0;
    for (size_t i = 1; i + 1 < message.size(); ++i)
    {
        message[i] = static_cast<uint8_t>((i * 7 + seed + i / 128) & 0x7F);
    }
    message.back() = 0xF7;
    return message;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
    {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}
