#pragma once

// The device side of the update protocol, without a transport: each message that the pedal
// receives yields its answers, and whether it now restarts into its update mode.

#include "sim/FlashMemory.h"
#include "sim/PedalBehaviour.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class SimulatedPedal
{
public:
    using Message = std::vector<uint8_t>;

    struct Reaction
    {
        std::vector<Message> answers;
        bool restart = false; // the pedal goes away and comes back in its update mode
    };

    explicit SimulatedPedal(const PedalBehaviour& behaviour,
                            uint32_t flashSize = FlashMemory::kDefaultSize);

    Reaction Receive(const Message& message);
    // The pedal is back after a restart; from now on it accepts the Start command.
    void Restarted();

    FlashMemory Flash() const;
    std::vector<std::string> Trace() const;
    int Restarts() const;
    bool WriteFlashDump(const std::string& path) const;
    bool WriteTrace(const std::string& path) const;

private:
    Reaction React(const Message& message);
    Message Status(uint8_t code) const;
    uint8_t Erase(const Message& message);
    uint8_t WriteBlock(const Message& message);
    // Counts an erase or write: false when it goes unanswered (dropped), else the code to
    // answer with unless the command fails: 1 when it is refused (naked), 0 otherwise.
    bool AnswersFlashCommand(uint8_t& code);

    mutable std::mutex m_mutex;
    PedalBehaviour m_behaviour;
    FlashMemory m_flash;
    std::vector<std::string> m_trace;
    int m_received = 0;
    int m_flashCommands = 0;
    int m_restarts = 0;
    bool m_restartPending = false;
};
