#pragma once

#include <chrono>
#include <gtest/gtest.h>
#include <string>

// Generous: only a broken build ever waits this long.
constexpr std::chrono::seconds kPatience{20};

// Names each case of a table by its `name` field.
struct CaseName
{
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& test) const
    {
        return test.param.name;
    }
};
