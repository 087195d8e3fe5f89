#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// A directory of one test's own, removed with everything in it when the test is done with it.
class TempDirectory
{
public:
    TempDirectory()
    {
#if defined(_WIN32)
        // No mkdtemp here: a name that nobody has made yet, tried until one is new.
        std::error_code error;
        for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt)
        {
            const auto path =
                std::filesystem::temp_directory_path() /
                ("updater-test-" + std::to_string(std::rand()) + "-" + std::to_string(attempt));
            if (std::filesystem::create_directory(path, error))
            {
                m_path = path.string();
            }
        }
#else
        std::string pattern =
            (std::filesystem::temp_directory_path() / "updater-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
        {
            m_path = pattern;
        }
#endif
    }

    ~TempDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    // Empty when no directory could be made.
    const std::string& Path() const
    {
        return m_path;
    }

private:
    std::string m_path;
};
