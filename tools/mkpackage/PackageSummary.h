#pragma once

#include "tools/mkpackage/PackageDiagnosis.h"

#include <cstdint>
#include <span>
#include <string>

// What a package holds and how much of it its checksums vouch for, in words for the user.

// 921600 as "921,600".
std::string GroupDigits(uint64_t value);

// How much of what the section writes to flash its checksum covers: the format lets a checksum
// cover only the first bytes of a payload, and the rest then reaches the pedal unchecked.
std::string ChecksumCoverage(const SectionReport& section);

// "926,464 bytes, version 1, sections INFO (4,096 bytes at 0x00149000), MAIN (...)" for a
// package that the updater accepts.
std::string DescribePackage(std::span<const uint8_t> package);
