#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kImageBufferSize = 33554432; // 32 MiB

// Reserved for the life of the program. Its pages are taken from the system only when written.
extern uint8_t* const g_imageBuffer;

// Makes the whole buffer read as zero by giving its pages back, so that only what a package
// occupies is ever resident.
void ZeroImageBuffer();
