/*
 * Turns the wide texts of the multimedia services into UTF-8 and words failed calls for the error
 * handler, both reports sharing one lookup that is skipped when no handler is set.
 */
#include "midi/winmm/WinmmText.h"

#include <cwchar>

std::string Utf8FromWide(const wchar_t* text, size_t capacity)
{
    const int length = static_cast<int>(wcsnlen(text, capacity));
    if (length == 0)
    {
        return {};
    }
    // Only measures; with the length given, the size leaves out the terminator, which std::string
    // adds itself.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
    {
        return {};
    }
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

namespace
{
std::string ErrorText(MMRESULT result, MMRESULT(WINAPI* describe)(MMRESULT, LPWSTR, UINT))
{
    wchar_t text[MAXERRORLENGTH] = {};
    if (describe(result, text, MAXERRORLENGTH) != MMSYSERR_NOERROR)
    {
        // A code that the service cannot describe is still reported, by its number.
        return "error " + std::to_string(result);
    }
    return Utf8FromWide(text, MAXERRORLENGTH);
}
} // namespace

void WinmmErrors::ReportInput(const std::string& operation, MMRESULT result) const
{
    if (m_onError)
    {
        m_onError(CannotText(operation, ErrorText(result, &midiInGetErrorTextW)));
    }
}

void WinmmErrors::ReportOutput(const std::string& operation, MMRESULT result) const
{
    if (m_onError)
    {
        m_onError(CannotText(operation, ErrorText(result, &midiOutGetErrorTextW)));
    }
}
