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
        std::string pattern =
            (std::filesystem::temp_directory_path() / "updater-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
        {
            m_path = pattern;
        }
    }

    ~TempDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    // Empty when no directory could be made.
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};
