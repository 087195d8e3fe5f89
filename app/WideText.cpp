/*
 * Converts text between UTF-8 and UTF-16 and splits Windows command lines into UTF-8 arguments.
 * Both conversions call the system twice: first without a buffer to learn the length, then to fill
 * a string of that size.
 */
#include "app/WideText.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

std::wstring Widen(const std::string& text)
{
    // The system call treats a length of zero as an error, so empty text is answered here.
    if (text.empty())
    {
        return {};
    }
    const int size = static_cast<int>(text.size());
    std::wstring wide(
        static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
    return wide;
}

std::string Narrow(const std::wstring& text)
{
    if (text.empty())
    {
        return {};
    }
    const int size = static_cast<int>(text.size());
    std::string narrow(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, text.data(), size,
                                                               nullptr, 0, nullptr, nullptr)),
                       '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(),
                        static_cast<int>(narrow.size()), nullptr, nullptr);
    return narrow;
}

std::vector<std::string> CommandLineArguments(const wchar_t* commandLine)
{
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(commandLine, &count);
    if (wide == nullptr)
    {
        return arguments;
    }
    for (int i = 0; i < count; ++i)
    {
        arguments.push_back(Narrow(wide[i]));
    }
    // The pointers and the strings they point to share one block, so this single call frees them
    // all, once the copies are made.
    LocalFree(wide);
    return arguments;
}

std::vector<std::string> ProgramArguments()
{
    return CommandLineArguments(GetCommandLineW());
}
