#pragma once

#include <string>
#include <vector>

enum class SeqDirection
{
    Input,  // ports that others can read from and subscribe to
    Output, // ports that others can write to and subscribe to
};

// One sequencer port that a user could pick as a device, as found on the system.
struct SeqPortRecord
{
    int client = 0;
    int port = 0;
    std::string name;     // the client's name, whole
    std::string location; // the card's resolved bus path; empty for a client without a card
};

// A device as listed: the port it stands for and the name under which it is shown.
struct SeqDevice
{
    int client = 0;
    int port = 0;
    std::string name;

    bool operator==(const SeqDevice&) const = default;
};

// Orders the records so that a device keeps its place and its name when it restarts (its client
// number may change, its bus location does not): by location, then clients without a card by
// client number. Identical names are told apart in that order: the first keeps the plain name,
// the next are named " (2)", " (3)", and so on.
std::vector<SeqDevice> ArrangeDevices(std::vector<SeqPortRecord> records);

// Orders paths with their runs of digits compared as numbers, so that ".../1-2" comes before
// ".../1-10".
bool LocationLess(const std::string& a, const std::string& b);
