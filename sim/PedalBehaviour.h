#pragma once

#include <cstdint>
#include <span>
#include <string>

// How the simulated pedal behaves, given as one comma-separated text of the words below, so that
// every front end takes the same words.
struct PedalBehaviour
{
    bool restart = false;       // answer Start with 11 until the pedal has restarted once
    bool batteryLow = false;    // answer Start with 101
    bool refuseVersion = false; // answer the version check with a failure
    uint8_t identity[4] = {0x6E, 0x00, 0x26, 0x00};
    uint8_t stamp[4] = {0x00, 0x00, 0x00, 0x00};
    bool noStamp = false;   // leave the boot-stamp query unanswered
    bool silent = false;    // answer nothing
    int nakEvery = 0;       // answer every N-th erase or write with an error code
    int dropEvery = 0;      // leave every N-th erase or write unanswered
    int ackDelayMs = 0;     // delay every answer
    int dieAfter = -1;      // stop answering after N received messages, as if unplugged
    bool unplugged = false; // never connected: no ports at all (in-process ports only)
};

// A word of the behaviour text and what it makes the pedal do.
struct PedalBehaviourWord
{
    const char* word;
    const char* meaning;
};

// Every word that ParsePedalBehaviour takes, in the order in which help texts list them.
std::span<const PedalBehaviourWord> PedalBehaviourWords();

// The words and what each does, a line each, as the programs' help texts list them.
std::string PedalBehaviourHelp();

// False with a message that names the offending word and lists the valid ones when the text is
// not understood.
bool ParsePedalBehaviour(const std::string& text, PedalBehaviour& behaviour, std::string& error);
