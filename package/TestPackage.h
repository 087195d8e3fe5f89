#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// A test package says so in its header's free text (bytes 16 to 94). The build refuses such a
// package as the carried one (cmake/TestPackage.cmake reads the mark from this line) and
// updater-cli refuses it as a package file: a real pedal must never receive test data.
constexpr std::string_view kTestPackageMark = "SYNTHETIC";

bool IsTestPackage(std::span<const uint8_t> package);
