#include "app/console/Terminal.h"
#include "app/console/Utf8.h"

#include <cstring>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <windows.h>

namespace
{
// Text for a console, written as UTF-16, so that every character shows whatever the console's
// code page; the program's texts are UTF-8.
class ConsoleBuffer : public std::streambuf
{
public:
    explicit ConsoleBuffer(HANDLE console) : m_console(console) {}

protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
        {
            m_pending.push_back(traits_type::to_char_type(c));
            if (c == '\n')
            {
                sync();
            }
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        m_pending.append(text, static_cast<size_t>(count));
        if (std::memchr(text, '\n', static_cast<size_t>(count)) != nullptr)
        {
            sync();
        }
        return count;
    }

    // A console that went away only loses the text.
    int sync() override
    {
        const size_t whole = WholeUtf8Prefix(m_pending);
        if (whole == 0)
        {
            return 0;
        }
        const int length = static_cast<int>(whole);
        const int wide = MultiByteToWideChar(CP_UTF8, 0, m_pending.data(), length, nullptr, 0);
        if (wide > 0)
        {
            std::wstring text(static_cast<size_t>(wide), L'\0');
            MultiByteToWideChar(CP_UTF8, 0, m_pending.data(), length, text.data(), wide);
            DWORD written = 0;
            WriteConsoleW(m_console, text.data(), static_cast<DWORD>(text.size()), &written,
                          nullptr);
        }
        m_pending.erase(0, whole);
        return 0;
    }

private:
    HANDLE m_console;
    std::string m_pending;
};

// One standard stream, and our buffer while it is a console.
struct Stream
{
    Stream(DWORD handleId, std::ostream& standard)
        : handle(GetStdHandle(handleId)), stream(standard)
    {
        DWORD mode = 0;
        isConsole = handle != nullptr && handle != INVALID_HANDLE_VALUE &&
                    GetConsoleMode(handle, &mode) != 0;
        if (isConsole)
        {
            buffer = std::make_unique<ConsoleBuffer>(handle);
            previous = stream.rdbuf(buffer.get());
        }
    }

    ~Stream()
    {
        if (isConsole)
        {
            stream.flush();
            stream.rdbuf(previous);
        }
    }

    HANDLE handle;
    std::ostream& stream;
    bool isConsole = false;
    std::unique_ptr<ConsoleBuffer> buffer;
    std::streambuf* previous = nullptr;
};
} // namespace

struct Terminal::Console
{
    Console() : codePage(GetConsoleOutputCP()) {}
    ~Console()
    {
        if (codePage != 0)
        {
            SetConsoleOutputCP(codePage);
        }
    }

    UINT codePage;
    Stream out{STD_OUTPUT_HANDLE, std::cout};
    Stream err{STD_ERROR_HANDLE, std::cerr};
};

Terminal::Terminal() : m_console(std::make_unique<Console>())
{
    if (m_console->codePage != 0)
    {
        // For anything that writes bytes to the console past our streams.
        SetConsoleOutputCP(CP_UTF8);
    }
    // The line is overwritten with spaces, never erased by escape codes: a console may accept
    // the virtual-terminal mode and still print the codes (seen under Wine), and older ones
    // have no such mode.
    if (m_console->out.isConsole)
    {
        m_liveLine = LiveLine::Overwrite;
    }
}

Terminal::~Terminal() = default;

int Terminal::Columns() const
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!m_console->out.isConsole || GetConsoleScreenBufferInfo(m_console->out.handle, &info) == 0)
    {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}
