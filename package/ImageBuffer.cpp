#include "package/ImageBuffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace
{

// The pages are only promised here; the system supplies them as they are first written, so a
// package of a few hundred KiB costs a few hundred KiB of memory, not 32 MiB.
uint8_t* ReserveImageBuffer()
{
#ifdef _WIN32
    void* memory =
        VirtualAlloc(nullptr, kImageBufferSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (memory == nullptr)
    {
        std::fputs("The 32 MiB image buffer cannot be reserved.\n", stderr);
        std::abort();
    }
    return static_cast<uint8_t*>(memory);
#else
    void* memory = mmap(nullptr, kImageBufferSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
    {
        std::fputs("The 32 MiB image buffer cannot be reserved.\n", stderr);
        std::abort();
    }
    return static_cast<uint8_t*>(memory);
#endif
}

} // namespace

uint8_t* const g_imageBuffer = ReserveImageBuffer();

void ZeroImageBuffer()
{
#ifdef _WIN32
    // Decommitted pages are released; committed again they read as zero until written.
    if (VirtualFree(g_imageBuffer, kImageBufferSize, MEM_DECOMMIT))
    {
        if (VirtualAlloc(g_imageBuffer, kImageBufferSize, MEM_COMMIT, PAGE_READWRITE) == nullptr)
        {
            std::fputs("The 32 MiB image buffer cannot be committed again.\n", stderr);
            std::abort();
        }
        return;
    }
#elif defined(__linux__)
    // Private anonymous pages given back with MADV_DONTNEED read as zero when next touched.
    if (madvise(g_imageBuffer, kImageBufferSize, MADV_DONTNEED) == 0)
    {
        return;
    }
#else
    // Elsewhere MADV_DONTNEED may keep the contents; a fresh mapping in place cannot.
    if (mmap(g_imageBuffer, kImageBufferSize, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) != MAP_FAILED)
    {
        return;
    }
#endif
    // The pages could not be given back: zero them the slow way, which makes them resident.
    std::memset(g_imageBuffer, 0, kImageBufferSize);
}
