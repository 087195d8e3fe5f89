#pragma once

// The state that an update run shares between the window, the reply interpreter (timer
// thread) and the update worker, with the operations of the run. The updater window derives
// from it; tests drive it directly. Its operations, by file:
//   MessageSender.cpp     every message that the updater sends, assembled in g_sendBuffer,
//                         and the identity that the messages carry
//   ReplyInterpreter.cpp  the reply interpreter and what it stores
//   UpdateSequence.cpp    the update worker and its requests
//   FlashSteps.cpp        the flash steps
//   UpdateContext.cpp     construction, the run's feedback, the reply wait and pauses, the
//                         start of a run and the window's closing

#include "midi/CDxMTimer.h"
#include "midi/CDxMidiIn.h"
#include "midi/CDxMidiOut.h"
#include "protocol/AutoResetEvent.h"
#include "protocol/Messages.h"
#include "protocol/UpdateFeedback.h"
#include "protocol/UpdateTimings.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

// Four bytes of a message taken as they stand, handed between threads whole.
using FourBytes = std::array<uint8_t, 4>;

// The send buffer belongs to one sender at a time, from the first byte assembled until its
// send has returned. The same lock guards the identity that every message carries.
extern uint8_t g_sendBuffer[kSendBufferSize];
extern uint8_t g_deviceIdentity[4];
extern uint8_t g_identityReply[kIdentityReplyLength];
extern std::mutex g_sendBufferLock;

// Bytes 6 to 9 of the pedal's last Boot-stamp reply.
extern std::atomic<FourBytes> g_bootStamp;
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
    void SendIdentityReply();
    void SendStatus(uint8_t code);
    void SendCommand(uint8_t type);
    void SendBootStampQuery();
    void SendVersionCheck(uint32_t version);
    int SendWriteBlock(uint8_t modelCode, const uint8_t* data, uint32_t address, uint32_t length);
    int SendErase(uint8_t modelCode, uint32_t address, uint32_t size);
    static uint8_t ModelCode();
    // The model code of every later message, also when the device is then refused.
    static void AdoptIdentity(const FourBytes& identity);
    // What the updater's own Identity Reply says from now on.
    static void AnswerWithIdentity(const FourBytes& identity);

    // The reply interpreter: drains the input queue, on the timer thread.
    void InterpretReplies();
    static void OnReplyTimer(uint32_t timerId, uint32_t message, uintptr_t user,
                             uintptr_t reserved1, uintptr_t reserved2);
    // Drives the interpreter from `timer`: every period while a block waits or a run is on, at
    // once when a block arrives, and not at all otherwise. The timer's result.
    uint32_t StartInterpreter(CDxMTimer& timer, uint32_t periodMs);

    // Requests of the update sequence, on the worker.
    int QueryBootStamp(uint8_t (&stamp)[4]);
    int CheckVersion(uint32_t version);

    // The flash steps, on the worker.
    int RunPlan();
    int EraseRegion(uint32_t flashAddress, uint32_t flashLength);
    int WriteRegion(uint32_t flashAddress, uint32_t length, const uint8_t* data);

    // Resets the reply signal, so that one left over from before the run cannot satisfy its
    // first wait, and starts UpdateWorker on a thread of its own.
    void BeginRun();
    // Wakes every wait of the worker with code 255, now and from now on; the window is closing
    // and the worker's feedback no longer reaches it.
    void SignalClosing();
    // Returns when every worker has ended.
    void JoinWorker();
    bool IsClosing() const { return m_closing.load(); }

    const UpdateTimings& Timings() const { return m_timings; }
    std::span<const uint8_t> PackageResource() const { return m_packageResource; }

    CDxMidiIn m_midiIn;
    CDxMidiOut m_midiOut;
    std::unique_ptr<CAutoResetEvent> m_replyEvent;
    std::atomic<int32_t> m_replyCode{0};
    // Bytes 6 to 9 of the pedal's last Identity Reply.
    std::atomic<FourBytes> m_deviceIdentity{};
    int32_t m_stepCount = 0;
    const uint8_t* m_imageData = nullptr;
    int32_t m_writeTotal = 0;

    // Worker-side helpers: the feedback calls are dropped once the window is closing.
    void SetStatusText(const std::string& text);
    void SetStepText(const std::string& text);
    void SetProgressRange(int32_t lower, int32_t upper);
    void SetProgressPos(int32_t position);
    void EndRun(RunEnd end);
    // Fails the run with a text: the error box, then the run's end.
    void Fail(const char* text);
    void ShowRegion(const FlashRegion& region);
    void ReportFlashChange();
    // Waits for the reply signal; the reply code, 255 once closing, nothing after the limit.
    // The window hears what it waits for and the limit first.
    std::optional<int32_t> AwaitReply(PedalWait what, std::chrono::milliseconds limit);
    // A pause that ends early when the window is closing; the window hears of it first.
    void Pause(RunPause what, std::chrono::milliseconds duration);

private:
    void InterpretDeviceMessage(const uint8_t* message, uint32_t content);
    void InterpretUniversalMessage(const uint8_t* message, uint32_t content);
    void InterpretDataBlock(const uint8_t* message, uint32_t content);
    void Signal(int32_t code);
    // Calls `report` on the feedback unless the window is closing.
    template <typename Report> void Tell(Report report);
    void WorkerEnded();
    bool WorkerRunning();

    IUpdateFeedback& m_feedback;
    // Wakes the interpreter's timer; set once before any worker starts.
    std::function<void()> m_wakeInterpreter;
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
