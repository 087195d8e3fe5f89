#pragma once

#include <cstdint>
#include <span>
#include <string>

// The SHA-256 digest of `bytes` in lower-case hexadecimal, as sha256sum prints it, so that a
// pedal owner can compare a package file with what a run carried.
std::string Sha256Hex(std::span<const uint8_t> bytes);
