#pragma once

// The program's standard output and error as it finds them: whether the output is a terminal,
// whether that takes escape codes, and how wide it is now. On Windows it also lets the console
// show every character of the program's UTF-8 texts (UTF-16 to a console, UTF-8 bytes when
// redirected) and gives the console its code page back when it goes.

#include "app/console/ConsoleView.h"

#include <memory>

class Terminal
{
public:
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    LiveLine LiveLineKind() const { return m_liveLine; }
    // The width in columns now, 0 when it is not known.
    int Columns() const;

private:
    LiveLine m_liveLine = LiveLine::None;
#if defined(_WIN32)
    struct Console;
    std::unique_ptr<Console> m_console;
#endif
};

#if !defined(_WIN32)
// How a terminal of this TERM redraws a line: escape codes unless it cannot take them.
LiveLine LiveLineForTerm(const char* term);
#endif
