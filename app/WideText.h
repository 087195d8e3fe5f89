#pragma once

// Windows speaks UTF-16 where the program speaks UTF-8 (port names, paths, texts).

#include <string>
#include <vector>

std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

// The arguments of a command line as the system splits it, each in UTF-8, the program's name
// first; so a name that the ANSI code page cannot write arrives whole.
std::vector<std::string> CommandLineArguments(const wchar_t* commandLine);

// This program's arguments so, from the command line that the system keeps in UTF-16.
std::vector<std::string> ProgramArguments();
