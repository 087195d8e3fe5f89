// The carried package as the program's resource "BIN" 144, on Windows.

#include "package/PackageBytes.h"

#include <windows.h>

std::span<const uint8_t> CarriedPackage()
{
    // Without the resource the program carries no package: the bytes are none.
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(144), "BIN");
    if (resource == nullptr)
    {
        return {};
    }
    HGLOBAL loaded = LoadResource(nullptr, resource);
    const void* locked = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (locked == nullptr)
    {
        return {};
    }
    return {static_cast<const uint8_t*>(locked), SizeofResource(nullptr, resource)};
}
