#pragma once

#include <cstdint>
#include <span>

// The package that the real programs carry: the file named at configure time, or no bytes.
std::span<const uint8_t> CarriedPackage();

// The synthetic test package. Only tests and the simulated pedal's runs link it; a real pedal
// must never receive it.
std::span<const uint8_t> SyntheticPackage();
