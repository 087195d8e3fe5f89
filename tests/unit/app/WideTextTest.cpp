#include "app/WideText.h"

#include <gtest/gtest.h>

namespace
{
// The command line as the system keeps it, in UTF-16, arrives as UTF-8 arguments, split as the
// system splits it: port names that no ANSI code page can write arrive whole.
TEST(WideText, CommandLineArrivesAsUtf8Arguments)
{
    const std::vector<std::string> arguments = CommandLineArguments(
        L"updater-cli.exe --in \"USB \u30AA\u30FC\u30C7\u30A3\u30AA \u30C7\u30D0\u30A4\u30B9\" "
        L"--out=Pedal\u00A0\u00DCber \"\" \"say \\\"hi\\\"\" \U0001F3B8");
    const std::vector<std::string> expected = {
        "updater-cli.exe",
        "--in",
        "USB \xE3\x82\xAA\xE3\x83\xBC\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xAA "
        "\xE3\x83\x87\xE3\x83\x90\xE3\x82\xA4\xE3\x82\xB9",
        "--out=Pedal\xC2\xA0\xC3\x9C"
        "ber",
        "",
        "say \"hi\"",
        "\xF0\x9F\x8E\xB8"};
    EXPECT_EQ(arguments, expected);
}

TEST(WideText, RoundTripsEveryPlane)
{
    for (const std::string text : {"", "ASCII", "\xC3\x9C", "\xE3\x82\xAA", "\xF0\x9F\x8E\xB8"})
    {
        EXPECT_EQ(Narrow(Widen(text)), text);
    }
    EXPECT_EQ(Widen("\xF0\x9F\x8E\xB8"), std::wstring(L"\U0001F3B8"));
}

// This program's own command line: what the test runner was started with, the program first.
TEST(WideText, ProgramArgumentsStartWithTheProgram)
{
    const std::vector<std::string> arguments = ProgramArguments();
    ASSERT_FALSE(arguments.empty());
    EXPECT_NE(arguments[0].find("app_tests"), std::string::npos) << arguments[0];
}
} // namespace
