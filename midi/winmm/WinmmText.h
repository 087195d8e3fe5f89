#pragma once

// The multimedia services' texts (device names, error texts) in UTF-8, and the report of a
// failed call through a back-end's error handler.

#include "midi/MidiBackend.h"

#include <windows.h>
// After windows.h, which it needs.
#include <mmsystem.h>
#include <string>
#include <utility>

// The whole text up to its terminator, or up to `capacity` characters; a character that
// UTF-16 cannot spell (an unpaired surrogate) becomes U+FFFD.
std::string Utf8FromWide(const wchar_t* text, size_t capacity);

// Whom a failed call is reported to: nobody when the handler is empty.
class WinmmErrors
{
public:
    explicit WinmmErrors(MidiErrorHandler onError) : m_onError(std::move(onError)) {}

    void ReportInput(const std::string& operation, MMRESULT result) const;
    void ReportOutput(const std::string& operation, MMRESULT result) const;

private:
    const MidiErrorHandler m_onError;
};
