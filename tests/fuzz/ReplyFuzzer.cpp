// The reply interpreter on whatever blocks the pedal's input port can queue. Every byte that it
// takes into a code, a stamp or an identity is a data byte of the message, never its closing F7: a
// message gets the same reaction with or without that F7. Its answers are well-formed messages, and
// it never reads outside a block (the sanitizers see each block in a buffer of its own length).
// Everything runs on the fuzzer's thread: blocks go straight into the input port's queue and
// answers straight into a list, so that no input waits for another thread.

#include "midi/MidiBackend.h"
#include "protocol/UpdateContext.h"
#include "tests/fuzz/FuzzProperty.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Values that no message can write: a code above any data byte, bytes at or above 0x80.
constexpr int32_t kNoCode = -7;
constexpr FourBytes kNoBytes = {0xFF, 0xFF, 0xFF, 0xFF};

class SilentFeedback : public IUpdateFeedback
{
public:
    void ShowStatusText(const std::string&) override {}
    void ShowStepText(const std::string&) override {}
    void ShowProgressRange(int32_t, int32_t) override {}
    void ShowProgressPos(int32_t) override {}
    void ShowErrorBox(const std::string&) override {}
    void RunEnded(RunEnd) override {}
};

// One output device that keeps what is sent to it, on the sender's thread; no input devices.
class RecordingBackend : public IMidiBackend
{
public:
    uint32_t GetInputCount() override { return 0; }
    uint32_t GetOutputCount() override { return 1; }
    bool GetInputName(int, std::string&) override { return false; }
    bool GetOutputName(int device, std::string& name) override
    {
        name = "Recorder";
        return device == 0;
    }
    std::unique_ptr<IMidiInputDevice> OpenInput(int, MidiInCallback, void*) override
    {
        return nullptr;
    }
    std::unique_ptr<IMidiOutputDevice> OpenOutput(int device) override
    {
        return device == 0 ? std::make_unique<Output>(sent) : nullptr;
    }
    void SetDeviceChangeHandler(std::function<void()>) override {}

    std::vector<Bytes> sent;

private:
    class Output : public IMidiOutputDevice
    {
    public:
        explicit Output(std::vector<Bytes>& sent) : m_sent(sent) {}
        bool SendSysEx(const uint8_t* data, uint32_t length, std::chrono::milliseconds) override
        {
            m_sent.emplace_back(data, data + length);
            return true;
        }
        bool SendShort(uint32_t) override { return true; }
        void Cancel() override {}

    private:
        std::vector<Bytes>& m_sent;
    };
};

struct Reaction
{
    int32_t code;
    bool event;
    FourBytes identity;
    FourBytes bootStamp;
    int32_t readBackSize;
    std::vector<Bytes> answers;

    bool operator==(const Reaction&) const = default;
};

// One context for the whole run: its output is recorded; its input is closed, and blocks are
// queued as the input port's callback queues them.
struct Interpreter
{
    Interpreter() : context(backend, feedback, {}) { context.m_midiOut.Open(0); }

    Reaction React(const std::vector<Bytes>& blocks)
    {
        backend.sent.clear();
        context.m_replyCode = kNoCode;
        context.m_replyEvent->Reset();
        context.m_deviceIdentity = kNoBytes;
        g_bootStamp = kNoBytes;
        g_readBackSize = 0;
        for (const Bytes& block : blocks)
        {
            // The port copies the bytes into a block of their own length and only reads these.
            MidiHeader header;
            header.data = const_cast<uint8_t*>(block.data());
            header.bufferLength = static_cast<uint32_t>(block.size());
            header.bytesRecorded = header.bufferLength;
            header.flags = kMidiHeaderDone;
            context.m_midiIn.OnMidiInEvent(MidiInEvent::LongData,
                                           reinterpret_cast<uintptr_t>(&header));
        }
        context.InterpretReplies();
        uint32_t length = 0;
        Require(context.m_midiIn.PeekSysEx(length) == nullptr, "every block is removed");
        return {context.m_replyCode.load(),
                context.m_replyEvent->Wait(std::chrono::milliseconds(0)),
                context.m_deviceIdentity.load(),
                g_bootStamp.load(),
                g_readBackSize.load(),
                std::move(backend.sent)};
    }

    RecordingBackend backend;
    SilentFeedback feedback;
    CUpdateContext context;
};

bool AllDataBytes(const FourBytes& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte < 0x80; });
}

bool WellFormed(const Bytes& message)
{
    if (message.size() < 2 || message.front() != 0xF0 || message.back() != 0xF7)
    {
        return false;
    }
    for (size_t i = 1; i + 1 < message.size(); ++i)
    {
        if (message[i] >= 0x80)
        {
            return false;
        }
    }
    return true;
}

// The input as the blocks that the input port would queue: each begins at an F0 (or is the
// rest of a longer message) and ends at an F7 or where the input does; only data bytes lie
// between, as the reassembly guarantees, so other status bytes lose their top bit.
std::vector<Bytes> Blocks(std::span<const uint8_t> input)
{
    std::vector<Bytes> blocks;
    bool open = false;
    for (const uint8_t byte : input)
    {
        if (!open || byte == 0xF0)
        {
            blocks.emplace_back();
        }
        blocks.back().push_back(byte == 0xF0 || byte == 0xF7 ? byte : (byte & 0x7F));
        open = byte != 0xF7;
    }
    return blocks;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Interpreter& interpreter = *new Interpreter;
    const std::vector<Bytes> blocks = Blocks({data, size});
    const Reaction reaction = interpreter.React(blocks);

    Require(reaction.code == kNoCode || (reaction.code >= 0 && reaction.code < 0x80),
            "a code is a data byte");
    Require(reaction.code == kNoCode || reaction.event, "a written code is signalled");
    Require(reaction.identity == kNoBytes || AllDataBytes(reaction.identity),
            "an identity is made of data bytes");
    Require(reaction.bootStamp == kNoBytes || AllDataBytes(reaction.bootStamp),
            "a boot stamp is made of data bytes");
    Require(reaction.readBackSize >= 0 &&
                static_cast<uint32_t>(reaction.readBackSize) <= kReadBackCapacity,
            "read-back data stays within its buffer");
    Require(reaction.answers.size() <= blocks.size(), "at most one answer per block");
    for (const Bytes& answer : reaction.answers)
    {
        Require(WellFormed(answer), "an answer is a well-formed message");
    }

    // A lone F7 leaves an empty block, which no port queues; both react to nothing.
    std::vector<Bytes> withoutClosingF7;
    for (const Bytes& block : blocks)
    {
        const bool closed = block.back() == 0xF7;
        if (block.size() > (closed ? 1u : 0u))
        {
            withoutClosingF7.emplace_back(block.begin(), block.end() - (closed ? 1 : 0));
        }
    }
    Require(interpreter.React(withoutClosingF7) == reaction,
            "the closing F7 does not change the reaction");
    return 0;
}
