#pragma once

#include "midi/DeliveryThread.h"
#include "midi/InputConnection.h"
#include "midi/MidiBackend.h"
#include "midi/winmm/WinmmText.h"

#include <array>
#include <memory>
#include <mutex>

// One opening of an input device. The system fills buffers of ours that it holds; each one it
// returns is copied and fed to the connection on the delivery thread, which then hands the buffer
// back (the system's callback calls nothing of the multimedia services itself).
class WinmmInput : public std::enable_shared_from_this<WinmmInput>
{
public:
    // The device object, or null when the device does not open.
    static std::unique_ptr<IMidiInputDevice> Open(UINT device, MidiInCallback callback,
                                                  void* instance,
                                                  std::shared_ptr<DeliveryThread> delivery,
                                                  std::shared_ptr<const WinmmErrors> errors);

    WinmmInput(std::shared_ptr<DeliveryThread> delivery,
               std::shared_ptr<InputConnection> connection,
               std::shared_ptr<const WinmmErrors> errors);
    WinmmInput(const WinmmInput&) = delete;
    WinmmInput& operator=(const WinmmInput&) = delete;

private:
    // Enough for the system to go on receiving while the delivery thread copies one out.
    static constexpr size_t kBufferCount = 4;
    static constexpr DWORD kBufferSize = 8192;

    struct Buffer
    {
        MIDIHDR header{};
        std::array<char, kBufferSize> bytes{};
    };

    bool Begin(UINT device);
    // Gives everything back to the system; after it returns, the system calls nothing of ours.
    void End();
    // On the delivery thread.
    void HandBack(MIDIHDR* header);

    static void CALLBACK InputProc(HMIDIIN handle, UINT message, DWORD_PTR instance,
                                   DWORD_PTR param1, DWORD_PTR param2);
    void OnMessage(UINT message, DWORD_PTR param1);

    const std::shared_ptr<DeliveryThread> m_delivery;
    const std::shared_ptr<InputConnection> m_connection;
    const std::shared_ptr<const WinmmErrors> m_errors;
    HMIDIIN m_handle = nullptr;
    std::array<Buffer, kBufferCount> m_buffers{};
    size_t m_prepared = 0;
    std::mutex m_mutex; // orders a hand-back against End
    bool m_ending = false;
};
