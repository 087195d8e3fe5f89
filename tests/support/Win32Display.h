#pragma once

#include <windows.h>

// Whether this process can make windows at all: under Wine without a display it cannot, and
// tests that need windows skip.
inline bool CanMakeWindows()
{
    HWND window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr)
    {
        return false;
    }
    DestroyWindow(window);
    return true;
}
