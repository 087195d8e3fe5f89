#pragma once

// An update run against the simulated pedal on in-process ports, with the interpreter ticking
// on its timer, as the window would set it up.

#include "midi/CDxMTimer.h"
#include "package/FirmwarePackage.h"
#include "package/ImageBuffer.h"
#include "package/PackageBytes.h"
#include "sim/MemoryPedal.h"
#include "tests/support/ConnectedContext.h"

#include <gtest/gtest.h>
#include <map>
#include <mutex>

inline PedalBehaviour Behaviour(const std::string& text)
{
    PedalBehaviour behaviour;
    std::string error;
    EXPECT_TRUE(ParsePedalBehaviour(text, behaviour, error)) << error;
    return behaviour;
}

struct SimulatedRun
{
    explicit SimulatedRun(const std::string& behaviour = "",
                          std::span<const uint8_t> package = SyntheticPackage(),
                          const UpdateTimings& timings = TestTimings())
        : pedal(backend, Behaviour(behaviour), MemoryPedal::kDefaultName,
                std::chrono::milliseconds(50)),
          context(backend, feedback, package, timings)
    {
        ResetProtocolGlobals();
        Intercept(nullptr);
        context.StartInterpreter(timer, 1);
        context.m_midiOut.Open(0);
        context.m_midiIn.m_deviceId = 0;
        context.m_midiIn.Open();
    }

    ~SimulatedRun()
    {
        context.SignalClosing();
        context.JoinWorker();
        timer.Stop();
        // A test's stand-in for the pedal may use the context: it must be done before that goes.
        Intercept(nullptr);
        backend.Flush();
    }

    // Starts a run as "Execute" does and returns when the worker has ended.
    void Run()
    {
        context.BeginRun();
        context.JoinWorker();
    }

    // Lets the test answer chosen messages in the pedal's place, while every message that
    // reaches the pedal is still counted.
    void Intercept(MemoryPedal::Interceptor interceptor)
    {
        pedal.SetInterceptor(
            [this, interceptor](const SimulatedPedal::Message& message,
                                std::vector<SimulatedPedal::Message>& answers)
            {
                if (message.size() > 4 && message[1] == 0x52)
                {
                    std::lock_guard lock(countLock);
                    ++received[message[4]];
                }
                return interceptor && interceptor(message, answers);
            });
    }

    // Device-family messages of one type that reached the pedal.
    int Received(uint8_t type)
    {
        std::lock_guard lock(countLock);
        return received[type];
    }

    std::mutex countLock;
    std::map<uint8_t, int> received;
    MemoryMidiBackend backend;
    MemoryPedal pedal;
    RecordingFeedback feedback;
    CUpdateContext context;
    CDxMTimer timer;
};

// The pedal's flash holds exactly the package's selected payloads at their flash addresses.
inline void ExpectFlashHoldsPackage(const SimulatedPedal& pedal, std::span<const uint8_t> package)
{
    const auto image = LoadPackage(package);
    CFirmwarePackage firmware;
    const uint8_t stamp[4] = {0, 0, 0, 0};
    ASSERT_EQ(
        firmware.Parse(g_imageBuffer, static_cast<uint32_t>(image.size()), MakePackageCheck(stamp)),
        0);
    const FlashMemory flash = pedal.Flash();
    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        const SectionInfo& section = firmware.GetSections()[slot];
        if (section.selected != 1)
        {
            continue;
        }
        ASSERT_TRUE(flash.Contains(section.flashAddress, section.flashLength));
        const auto written = flash.Read(section.flashAddress, section.flashLength);
        EXPECT_TRUE(std::equal(written.begin(), written.end(), g_imageBuffer + section.imageOffset))
            << "slot " << slot;
    }
}
