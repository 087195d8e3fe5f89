#pragma once

// A firmware package given to updater-cli as a file: read once, whole, and checked for what
// must be known before anything is sent to the pedal. The run then checks the bytes exactly as
// it checks the carried package.

#include <cstdint>
#include <string>
#include <vector>

// Reads the file at `path` into `bytes`. False, with `error` saying why for the user, when it
// is missing, a directory, unreadable, larger than the image buffer, shorter than its header
// says, or a test package.
bool LoadPackageFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);

// What the run will write, from the package's header: the file, its version and each present
// section with its size and flash address. For a package that LoadPackageFile accepted.
std::string DescribePackageFile(const std::string& path, const std::vector<uint8_t>& bytes);
