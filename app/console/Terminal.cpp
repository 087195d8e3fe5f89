#include "app/console/Terminal.h"

#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

LiveLine LiveLineForTerm(const char* term)
{
    const bool dumb = term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
    return dumb ? LiveLine::Overwrite : LiveLine::Erase;
}

Terminal::Terminal()
{
    if (isatty(STDOUT_FILENO) == 1)
    {
        m_liveLine = LiveLineForTerm(std::getenv("TERM"));
    }
}

Terminal::~Terminal() = default;

// Asked at every redraw, so a resize shows at the next one.
int Terminal::Columns() const
{
    winsize size{};
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}
