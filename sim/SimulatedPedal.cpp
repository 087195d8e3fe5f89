/*
 * Answers update messages as the pedal would and keeps the flash, counters and trace that show
 * what happened. Receive records the message, lets React choose the answers by message type, then
 * drops them if the pedal is to appear dead or silent. Erase and write commands pass through
 * AnswersFlashCommand before they reach the flash. Public calls take m_mutex, directly or through
 * Flash and Trace, while the private helpers rely on the caller's lock.
 */
#include "sim/SimulatedPedal.h"

#include "protocol/Messages.h"
#include "protocol/SysExCodec.h"

#include <fstream>

namespace
{
constexpr uint8_t kAccepted = 0;
constexpr uint8_t kRefused = 1;

// Every Write-block passes through here while the host waits for its answer.
std::string Hex(const SimulatedPedal::Message& message)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(message.size() * 3);
    for (uint8_t b : message)
    {
        if (!text.empty())
        {
            text += ' ';
        }
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}
} // namespace

SimulatedPedal::SimulatedPedal(const PedalBehaviour& behaviour, uint32_t flashSize)
    : m_behaviour(behaviour), m_flash(flashSize)
{
}

SimulatedPedal::Reaction SimulatedPedal::Receive(const Message& message)
{
    std::lock_guard lock(m_mutex);
    m_trace.push_back("in  " + Hex(message));
    ++m_received;
    // React runs even for a silent or dead pedal, so its flash and counters still change; just the
    // reaction is withheld.
    Reaction reaction = React(message);
    // With die-after=3, messages 1 to 3 are answered and the fourth is not; the default of -1
    // turns this off.
    const bool dead = m_behaviour.dieAfter >= 0 && m_received > m_behaviour.dieAfter;
    if (m_behaviour.silent || dead)
    {
        reaction.answers.clear();
        reaction.restart = false;
    }
    for (const Message& answer : reaction.answers)
    {
        m_trace.push_back("out " + Hex(answer));
    }
    return reaction;
}

void SimulatedPedal::Restarted()
{
    std::lock_guard lock(m_mutex);
    ++m_restarts;
    m_restartPending = false;
}

SimulatedPedal::Reaction SimulatedPedal::React(const Message& message)
{
    Reaction reaction;
    const size_t n = message.size();
    if (n >= 6 && message[0] == kSysExStart && message[1] == kUniversalNonRealtime &&
        message[3] == kGeneralInformation && message[4] == kIdentityRequestId)
    {
        const uint8_t* id = m_behaviour.identity;
        reaction.answers.push_back({0xF0, 0x7E, 0x00, 0x06, 0x02, kManufacturerId, id[0], id[1],
                                    id[2], id[3], 0x31, 0x30, 0x30, 0x30, 0xF7});
        return reaction;
    }
    // Six bytes are the least that makes the reads of message[4] and message[5] below valid.
    if (n < 6 || message[0] != kSysExStart || message[1] != kManufacturerId)
    {
        return reaction;
    }
    switch (message[4])
    {
    case TypeConnect:
    case TypeFinish:
        reaction.answers.push_back(Status(kAccepted));
        break;
    case TypeBootStamp:
        if (message[5] == kBootStampQueryMarker && !m_behaviour.noStamp)
        {
            const uint8_t* s = m_behaviour.stamp;
            reaction.answers.push_back({0xF0, kManufacturerId, 0x00, m_behaviour.identity[0],
                                        TypeBootStamp, kBootStampReplyMarker, s[0], s[1], s[2],
                                        s[3], 0x00, 0xF7});
        }
        break;
    case TypeVersionCheck:
        reaction.answers.push_back(Status(m_behaviour.refuseVersion ? kRefused : kAccepted));
        break;
    case TypeStart:
        // Tested before the restart, so a pedal with both behaviours reports the battery and never
        // asks to restart.
        if (m_behaviour.batteryLow)
        {
            reaction.answers.push_back(Status(ReplyLowBattery));
        }
        else if (m_behaviour.restart && m_restarts == 0)
        {
            reaction.answers.push_back(Status(ReplyMustRestart));
            // A Start repeated before Restarted gets the same answer but no second restart, so the
            // runner schedules one unplug and replug.
            reaction.restart = !m_restartPending;
            m_restartPending = true;
        }
        else
        {
            reaction.answers.push_back(Status(kAccepted));
        }
        break;
    case TypeErase:
    case TypeWriteBlock:
    {
        uint8_t code = 0;
        if (AnswersFlashCommand(code))
        {
            // A command chosen for refusal never touches the flash, so a repeat of such a write
            // still finds its bytes erased.
            if (code == kAccepted)
            {
                code = message[4] == TypeErase ? Erase(message) : WriteBlock(message);
            }
            reaction.answers.push_back(Status(code));
        }
        break;
    }
    default:
        // Status answers of the updater and anything unknown need no reaction.
        break;
    }
    return reaction;
}

SimulatedPedal::Message SimulatedPedal::Status(uint8_t code) const
{
    return {0xF0, kManufacturerId, 0x00, m_behaviour.identity[0], TypeStatus, code, 0xF7};
}

bool SimulatedPedal::AnswersFlashCommand(uint8_t& code)
{
    // Erases and writes share this count, repeats included. With drop-every=2 and nak-every=3,
    // command 3 is refused, while 2, 4 and 6 go unanswered, because dropping is tested first.
    ++m_flashCommands;
    if (m_behaviour.dropEvery > 0 && m_flashCommands % m_behaviour.dropEvery == 0)
    {
        return false;
    }
    code = m_behaviour.nakEvery > 0 && m_flashCommands % m_behaviour.nakEvery == 0 ? kRefused
                                                                                   : kAccepted;
    return true;
}

uint8_t SimulatedPedal::Erase(const Message& message)
{
    if (message.size() != 16)
    {
        return kRefused;
    }
    return m_flash.Erase(Decode7x5(&message[5]), Decode7x5(&message[10])) ? kAccepted : kRefused;
}

uint8_t SimulatedPedal::WriteBlock(const Message& message)
{
    if (message.size() < kWriteBlockOverhead)
    {
        return kRefused;
    }
    const uint32_t length = Decode14(&message[10]);
    const uint32_t packed = PackedLength(length);
    // Ties the claimed length to the bytes that arrived before Unpack7 reads that many of them.
    if (message.size() != packed + kWriteBlockOverhead)
    {
        return kRefused;
    }
    std::vector<uint8_t> data(length);
    Unpack7(data.data(), &message[12], packed);
    // The checksum covers the unpacked data and follows the packed bytes, which start at 12.
    if (Crc32(data.data(), length) != Decode7x5(&message[12 + packed]))
    {
        return kRefused;
    }
    // Program needs erased bytes, so sending an accepted block again is refused unless it held
    // only 0xFF.
    return m_flash.Program(Decode7x5(&message[5]), data) ? kAccepted : kRefused;
}

FlashMemory SimulatedPedal::Flash() const
{
    std::lock_guard lock(m_mutex);
    return m_flash;
}

std::vector<std::string> SimulatedPedal::Trace() const
{
    std::lock_guard lock(m_mutex);
    return m_trace;
}

int SimulatedPedal::Restarts() const
{
    std::lock_guard lock(m_mutex);
    return m_restarts;
}

bool SimulatedPedal::WriteFlashDump(const std::string& path) const
{
    return Flash().WriteDump(path);
}

bool SimulatedPedal::WriteTrace(const std::string& path) const
{
    std::ofstream file(path, std::ios::trunc);
    // Trace has released the lock by now, so slow file output does not hold up Receive.
    for (const std::string& line : Trace())
    {
        file << line << '\n';
    }
    return static_cast<bool>(file);
}
