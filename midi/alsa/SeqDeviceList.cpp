/*
 * Turns the ports found into a stable list of uniquely shown devices. ArrangeDevices sorts with
 * DeviceLess, which leaves bus paths to LocationLess, and that walks both paths together and hands
 * runs of digits to CompareNumbers. Only after sorting are repeated names numbered, so the suffix
 * follows the bus position.
 */
#include "midi/alsa/SeqDeviceList.h"

#include <algorithm>
#include <map>

namespace
{
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Compares two runs of digits as numbers of any length: -1, 0 or 1.
int CompareNumbers(const std::string& a, size_t& i, const std::string& b, size_t& j)
{
    // Skips leading zeros but keeps the last digit, so "000" still counts as 0 and "007" equals
    // "7".
    while (i < a.size() && a[i] == '0' && i + 1 < a.size() && IsDigit(a[i + 1]))
    {
        ++i;
    }
    while (j < b.size() && b[j] == '0' && j + 1 < b.size() && IsDigit(b[j + 1]))
    {
        ++j;
    }
    size_t endA = i;
    size_t endB = j;
    while (endA < a.size() && IsDigit(a[endA]))
    {
        ++endA;
    }
    while (endB < b.size() && IsDigit(b[endB]))
    {
        ++endB;
    }
    int result = 0;
    // Without leading zeros the longer run is the larger number, as with 2 against 10; nothing is
    // converted, so long runs cannot overflow.
    if (endA - i != endB - j)
    {
        result = endA - i < endB - j ? -1 : 1;
    }
    else
    {
        const int order = a.compare(i, endA - i, b, j, endB - j);
        result = order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    i = endA;
    j = endB;
    return result;
}

bool DeviceLess(const SeqPortRecord& a, const SeqPortRecord& b)
{
    const bool cardA = !a.location.empty();
    const bool cardB = !b.location.empty();
    if (cardA != cardB)
    {
        return cardA;
    }
    if (cardA && a.location != b.location)
    {
        return LocationLess(a.location, b.location);
    }
    // Reached for ports of one card, or when neither has a card.
    if (a.client != b.client)
    {
        return a.client < b.client;
    }
    return a.port < b.port;
}
} // namespace

bool LocationLess(const std::string& a, const std::string& b)
{
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size())
    {
        if (IsDigit(a[i]) && IsDigit(b[j]))
        {
            const int order = CompareNumbers(a, i, b, j);
            if (order != 0)
            {
                return order < 0;
            }
            // CompareNumbers has moved both indices past their runs.
            continue;
        }
        if (a[i] != b[j])
        {
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size())
    {
        // A path that is the beginning of the other comes first.
        return j < b.size();
    }
    return a < b; // equal but for leading zeros: any fixed order
}

std::vector<SeqDevice> ArrangeDevices(std::vector<SeqPortRecord> records)
{
    std::stable_sort(records.begin(), records.end(), DeviceLess);
    std::vector<SeqDevice> devices;
    devices.reserve(records.size());
    std::map<std::string, int> seen;
    for (SeqPortRecord& record : records)
    {
        // Three records named "Pedal" become "Pedal", "Pedal (2)" and "Pedal (3)".
        const int count = ++seen[record.name];
        std::string name = std::move(record.name);
        if (count > 1)
        {
            name += " (" + std::to_string(count) + ")";
        }
        devices.push_back({record.client, record.port, std::move(name)});
    }
    return devices;
}
