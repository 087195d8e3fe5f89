/*
 * Turns a comma-separated text into a PedalBehaviour and lists the accepted words for help texts.
 * ParsePedalBehaviour splits the text and hands each word to ApplyWord, which picks the field by
 * key and leaves values to ParseCount or ParseHex8. A failure at any level comes back as false and
 * ends in one error message built from kWords.
 */
#include "sim/PedalBehaviour.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace
{
// Serves help and error texts alone; ApplyWord matches keys by its own lists, so a new word has to
// be added in both places.
constexpr PedalBehaviourWord kWords[] = {
    {"restart", "asks to be restarted into its update mode, then returns"},
    {"battery-low", "reports a low battery instead of starting"},
    {"refuse-version", "refuses the package's version"},
    {"identity=HEX8", "answers the identity request with these 4 bytes"},
    {"stamp=HEX8", "answers the boot-stamp query with these 4 bytes"},
    {"no-stamp", "leaves the boot-stamp query unanswered"},
    {"silent", "answers nothing at all"},
    {"nak-every=N", "answers every N-th erase or write with an error"},
    {"drop-every=N", "leaves every N-th erase or write unanswered"},
    {"ack-delay=MS", "waits MS milliseconds before every answer"},
    {"die-after=N", "stops answering after N messages, as if unplugged"},
    {"unplugged", "is not connected: there are no MIDI ports"},
};

bool ParseCount(std::string_view text, int& value)
{
    const char* end = text.data() + text.size();
    auto [stop, failure] = std::from_chars(text.data(), end, value);
    // Demanding that parsing stops at the end rejects "5x", and the sign test rejects "-1", which
    // from_chars accepts for an int.
    return failure == std::errc() && stop == end && value >= 0;
}

bool ParseHex8(std::string_view text, uint8_t (&bytes)[4])
{
    if (text.size() != 8)
    {
        return false;
    }
    for (int i = 0; i < 4; ++i)
    {
        const char* first = text.data() + 2 * i;
        unsigned value = 0;
        auto [stop, failure] = std::from_chars(first, first + 2, value, 16);
        // With "4G" the conversion succeeds but stops after one digit, so the end has to be
        // compared as well.
        if (failure != std::errc() || stop != first + 2)
        {
            return false;
        }
        bytes[i] = static_cast<uint8_t>(value);
    }
    return true;
}

bool ApplyWord(std::string_view word, PedalBehaviour& b)
{
    const size_t equals = word.find('=');
    // Without an equals sign the count is npos, and the key is the whole word.
    const std::string_view key = word.substr(0, equals);
    if (equals == std::string_view::npos)
    {
        // Flags are matched in this branch only, so "restart=1" is refused, as is "identity"
        // without a value.
        bool* flag = key == "restart"          ? &b.restart
                     : key == "battery-low"    ? &b.batteryLow
                     : key == "refuse-version" ? &b.refuseVersion
                     : key == "no-stamp"       ? &b.noStamp
                     : key == "silent"         ? &b.silent
                     : key == "unplugged"      ? &b.unplugged
                                               : nullptr;
        if (flag != nullptr)
        {
            *flag = true;
        }
        return flag != nullptr;
    }
    const std::string_view value = word.substr(equals + 1);
    if (key == "identity")
    {
        return ParseHex8(value, b.identity);
    }
    if (key == "stamp")
    {
        return ParseHex8(value, b.stamp);
    }
    int* count = key == "nak-every"    ? &b.nakEvery
                 : key == "drop-every" ? &b.dropEvery
                 : key == "ack-delay"  ? &b.ackDelayMs
                 : key == "die-after"  ? &b.dieAfter
                                       : nullptr;
    return count != nullptr && ParseCount(value, *count);
}
} // namespace

std::span<const PedalBehaviourWord> PedalBehaviourWords()
{
    return kWords;
}

bool ParsePedalBehaviour(const std::string& text, PedalBehaviour& behaviour, std::string& error)
{
    // Filled apart from the caller's object, which stays unchanged on failure; on success, fields
    // that no word names return to their defaults.
    PedalBehaviour parsed;
    std::string_view rest = text;
    while (!rest.empty())
    {
        const size_t comma = rest.find(',');
        const std::string_view word = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // Stray commas are skipped and an empty text means the defaults, but blanks are not
        // trimmed: "restart, silent" fails on " silent".
        if (word.empty())
        {
            continue;
        }
        if (!ApplyWord(word, parsed))
        {
            error = "unknown or malformed pedal behaviour: \"" + std::string(word) +
                    "\"; the behaviours are";
            const char* separator = " ";
            for (const PedalBehaviourWord& valid : kWords)
            {
                error += separator;
                error += valid.word;
                separator = ", ";
            }
            return false;
        }
    }
    behaviour = parsed;
    return true;
}

std::string PedalBehaviourHelp()
{
    constexpr size_t kIndent = 2;
    constexpr size_t kWordWidth = 21;
    std::string help;
    for (const PedalBehaviourWord& behaviour : PedalBehaviourWords())
    {
        std::string word = behaviour.word;
        // Pads to 21 columns, so "silent" gets 15 blanks; a word of 20 characters or more still
        // gets one.
        word.resize(std::max(word.size() + 1, kWordWidth), ' ');
        help += std::string(kIndent, ' ') + word + behaviour.meaning + "\n";
    }
    return help;
}
