#pragma once

// The state that an update run shares between the window, the reply interpreter (timer
// thread) and the update worker, with the operations of the run. The updater window derives
// from it; tests drive it directly.

#include "midi/CDxMidiIn.h"
#include "midi/CDxMidiOut.h"
#include "protocol/AutoResetEvent.h"
#include "protocol/Messages.h"
#include "protocol/UpdateFeedback.h"
#include "protocol/UpdateTimings.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

// The send buffer belongs to one sender at a time, from the first byte assembled until its
// send has returned. The same lock guards the identity that every message carries.
extern uint8_t g_sendBuffer[kSendBufferSize];
extern uint8_t g_deviceIdentity[4];
extern uint8_t g_identityReply[kIdentityReplyLength];
extern std::mutex g_sendBufferLock;

// Bytes 6 to 9 of the pedal's last Boot-stamp reply, packed with byte 6 lowest.
extern std::atomic<uint32_t> g_bootStamp;
// The data of Data-block messages whose CRC matched; nothing past its capacity is written.
constexpr uint32_t kReadBackCapacity = 1 << 20;
extern uint8_t g_readBack[kReadBackCapacity];
extern std::atomic<int32_t> g_readBackSize;

class CUpdateContext
{
public:
    CUpdateContext(IMidiBackend& backend, IUpdateFeedback& feedback,
                   std::span<const uint8_t> package, const UpdateTimings& timings = kUpdateTimings);
    virtual ~CUpdateContext();
    CUpdateContext(const CUpdateContext&) = delete;
    CUpdateContext& operator=(const CUpdateContext&) = delete;

    // Messages.
    int SendSysEx(const uint8_t* data, uint32_t length);
    void SendStatus(uint8_t code);
    void SendCommand(uint8_t type);
    int SendWriteBlock(uint8_t modelCode, const uint8_t* data, uint32_t address, uint32_t length);
    int SendErase(uint8_t modelCode, uint32_t address, uint32_t size);
    static uint8_t ModelCode();

    // The reply interpreter: drains the input queue, on the timer thread.
    void InterpretReplies();
    static void OnReplyTimer(uint32_t timerId, uint32_t message, uintptr_t user,
                             uintptr_t reserved1, uintptr_t reserved2);

    // Requests of the update sequence, on the worker.
    int QueryBootStamp(uint8_t (&stamp)[4]);
    int CheckVersion(uint32_t version);

    // The flash steps, on the worker.
    int RunPlan();
    int EraseRegion(uint32_t flashAddress, uint32_t flashLength);
    int WriteRegion(uint32_t flashAddress, uint32_t length, const uint8_t* data);

    // Feedback to the window.
    void ReenableControls();
    void EnableExecute(bool enable);

    // Starts UpdateWorker on a thread of its own.
    void LaunchWorker();
    // Wakes every wait of the worker with code 255, now and from now on; the window is closing
    // and the worker's feedback no longer reaches it.
    void SignalClosing();
    // Returns when every worker has ended.
    void JoinWorker();
    bool IsClosing() const { return m_closing.load(); }

    // Runs on the worker's thread when a run has ended, whatever its end.
    virtual void OnWorkerEnded() {}

    const UpdateTimings& Timings() const { return m_timings; }
    std::span<const uint8_t> PackageResource() const { return m_packageResource; }

    CDxMidiIn m_midiIn;
    CDxMidiOut m_midiOut;
    std::unique_ptr<CAutoResetEvent> m_replyEvent;
    std::atomic<int32_t> m_replyCode{0};
    // Bytes 6 to 9 of the pedal's last Identity Reply, packed with byte 6 lowest.
    std::atomic<uint32_t> m_deviceIdentity{0};
    std::atomic<int32_t> m_busy{0};
    std::atomic<bool> m_awaitingRestart{false};
    int32_t m_stepCount = 0;
    const uint8_t* m_imageData = nullptr;
    int32_t m_writeTotal = 0;

    // Worker-side helpers: the feedback calls are dropped once the window is closing.
    void SetStatusText(const std::string& text);
    void SetStepText(const std::string& text);
    void SetProgressRange(int32_t lower, int32_t upper);
    void SetProgressPos(int32_t position);
    void ShowErrorBox(const std::string& text);
    // Fails the run with a text: the error box, then the controls enabled again.
    void Fail(const char* text);
    // Waits for the reply signal; the reply code, 255 once closing, nothing after the limit.
    std::optional<int32_t> AwaitReply(std::chrono::milliseconds limit);
    // A pause that ends early when the window is closing.
    void Pause(std::chrono::milliseconds duration);

private:
    void InterpretDeviceMessage(const uint8_t* message, uint32_t content);
    void InterpretUniversalMessage(const uint8_t* message, uint32_t content);
    void InterpretDataBlock(const uint8_t* message, uint32_t content);
    void Signal(int32_t code);
    void WorkerEnded();

    IUpdateFeedback& m_feedback;
    std::span<const uint8_t> m_packageResource;
    UpdateTimings m_timings;
    std::atomic<bool> m_closing{false};
    std::mutex m_closingLock;
    std::condition_variable m_closingChanged;
    std::mutex m_workerLock;
    std::condition_variable m_workerEnded;
    int m_activeWorkers = 0;
};

// The update run, on the worker thread. Returns 0 at every end.
unsigned UpdateWorker(CUpdateContext* window);

// Four bytes packed with the first lowest, and back.
uint32_t PackFour(const uint8_t* bytes);
void UnpackFour(uint32_t packed, uint8_t* bytes);
