#pragma once

#include "midi/CDxMidiIn.h"
#include "midi/memory/MemoryMidiBackend.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The universal identity request, a short SysEx message.
inline const Bytes kIdentityRequest{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};

// Names each case of a table by its `name` field.
struct CaseName
{
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& test) const
    {
        return test.param.name;
    }
};

// Generous: only a broken build ever waits this long.
constexpr std::chrono::seconds kPatience{20};

// Collects what the program sent to an output device, on the back-end's delivery thread.
class MessageLog
{
public:
    MemoryMidiBackend::Receiver Receiver()
    {
        return [this](Bytes message)
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_messages.push_back(std::move(message));
            m_changed.notify_all();
        };
    }

    std::vector<Bytes> Messages()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_messages;
    }

    bool WaitForCount(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] { return m_messages.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Bytes> m_messages;
};

// Passes everything to a memory back-end and counts the opens, so that a test can tell a kept
// connection from a new one.
class CountingBackend : public IMidiBackend
{
public:
    explicit CountingBackend(MemoryMidiBackend& inner) : m_inner(inner) {}

    uint32_t GetInputCount() override { return m_inner.GetInputCount(); }
    uint32_t GetOutputCount() override { return m_inner.GetOutputCount(); }
    bool GetInputName(int device, std::string& name) override
    {
        return m_inner.GetInputName(device, name);
    }
    bool GetOutputName(int device, std::string& name) override
    {
        return m_inner.GetOutputName(device, name);
    }
    std::unique_ptr<IMidiInputDevice> OpenInput(int device, MidiInCallback callback,
                                                void* instance) override
    {
        ++inputOpens;
        return m_inner.OpenInput(device, callback, instance);
    }
    std::unique_ptr<IMidiOutputDevice> OpenOutput(int device) override
    {
        ++outputOpens;
        return m_inner.OpenOutput(device);
    }
    void SetDeviceChangeHandler(std::function<void()> handler) override
    {
        m_inner.SetDeviceChangeHandler(std::move(handler));
    }

    std::atomic<int> inputOpens{0};
    std::atomic<int> outputOpens{0};

private:
    MemoryMidiBackend& m_inner;
};

// Takes every queued SysEx block off the port, oldest first.
inline std::vector<Bytes> DrainSysEx(CDxMidiIn& port)
{
    std::vector<Bytes> blocks;
    uint32_t length = 0;
    while (const uint8_t* data = port.PeekSysEx(length))
    {
        blocks.emplace_back(data, data + length);
        port.PopSysEx();
    }
    return blocks;
}

// Reads every unread short-message record: status, data 1, data 2.
inline std::vector<Bytes> DrainShort(CDxMidiIn& port)
{
    std::vector<Bytes> messages;
    uint8_t record[3] = {};
    while (port.ReadShortMsg(record, 3) == 3)
    {
        messages.push_back({record[0], record[1], record[2]});
    }
    return messages;
}

// F0, `length - 2` data bytes from a pattern seeded by `seed`, F7.
inline Bytes MakeSysEx(size_t length, uint8_t seed = 0)
{
    Bytes message(length);
    message.front() = 0xF0;
    for (size_t i = 1; i + 1 < length; ++i)
    {
        message[i] = static_cast<uint8_t>((i * 7 + seed) & 0x7F);
    }
    message.back() = 0xF7;
    return message;
}
