// The SysEx reassembly on an arbitrary byte stream. The first input byte chooses the size of
// the lent buffers and of the pieces in which the stream arrives; the rest is the stream.
// Every completed message starts with F0, ends with F7 and carries only data bytes between;
// the completed messages are exactly the stream's well-formed ones, unchanged; every real-time
// byte comes out as a short message.

#include "midi/SysExAssembler.h"
#include "tests/fuzz/FuzzProperty.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr size_t kLentBuffers = 2;
constexpr uint32_t kLargeBuffer = 8192; // the input port's own size

// What the stream holds: its complete SysEx messages, without the real-time bytes that may
// stand inside them, and its real-time bytes. Another status byte cuts a message.
struct Expected
{
    std::vector<Bytes> messages;
    size_t realTimeBytes = 0;
};

Expected ReadStream(std::span<const uint8_t> stream)
{
    Expected expected;
    Bytes message;
    bool inSysEx = false;
    for (const uint8_t byte : stream)
    {
        if (byte >= 0xF8)
        {
            ++expected.realTimeBytes;
        }
        else if (byte == 0xF0)
        {
            message = {byte};
            inSysEx = true;
        }
        else if (inSysEx && byte < 0x80)
        {
            message.push_back(byte);
        }
        else if (inSysEx && byte == 0xF7)
        {
            message.push_back(byte);
            expected.messages.push_back(message);
            inSysEx = false;
        }
        else if (byte >= 0x80)
        {
            inSysEx = false;
        }
    }
    return expected;
}

// Lends its buffers again as soon as they come back, as the input port does, so that no byte is
// lost for want of a buffer; joins the pieces of each message.
struct Receiver
{
    static void OnEvent(void* instance, MidiInEvent event, uintptr_t param)
    {
        static_cast<Receiver*>(instance)->Handle(event, param);
    }

    void Handle(MidiInEvent event, uintptr_t param)
    {
        if (event == MidiInEvent::ShortData)
        {
            const uint8_t status = ShortMessageByte(static_cast<uint32_t>(param), 0);
            Require(status >= 0x80 && status != 0xF0 && status != 0xF7,
                    "a short message starts with a status byte");
            realTimeBytes += status >= 0xF8 ? 1 : 0;
            return;
        }
        auto* header = reinterpret_cast<MidiHeader*>(param);
        const std::span<const uint8_t> piece(header->data, header->bytesRecorded);
        Require(!piece.empty() || event == MidiInEvent::LongError, "a returned piece holds bytes");
        for (size_t i = 0; i < piece.size(); ++i)
        {
            const bool opening = i == 0 && piece[i] == 0xF0 && !partial.has_value();
            const bool closing = i + 1 == piece.size() && piece[i] == 0xF7;
            Require(piece[i] < 0x80 || opening || (closing && event == MidiInEvent::LongData),
                    "a piece carries only data bytes between F0 and F7");
        }
        if (event == MidiInEvent::LongError)
        {
            partial.reset();
        }
        else if (!piece.empty())
        {
            Require(partial.has_value() || piece.front() == 0xF0, "a message starts with F0");
            if (!partial.has_value())
            {
                partial.emplace();
            }
            partial->insert(partial->end(), piece.begin(), piece.end());
            if (piece.back() == 0xF7)
            {
                messages.push_back(*partial);
                partial.reset();
            }
            else
            {
                Require(piece.size() == header->bufferLength,
                        "only a full buffer returns before its message ends");
            }
        }
        Require(assembler->Lend(header), "a returned buffer can be lent again");
    }

    SysExAssembler* assembler = nullptr;
    std::optional<Bytes> partial;
    std::vector<Bytes> messages;
    size_t realTimeBytes = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const uint8_t setup = data[0];
    const uint32_t bufferSize = setup >= 0xF0 ? kLargeBuffer : 1u + (setup & 0x1F);
    const size_t pieceSize = 1u + (setup >> 5);
    const std::span<const uint8_t> stream(data + 1, size - 1);

    Receiver receiver;
    SysExAssembler assembler(&Receiver::OnEvent, &receiver);
    receiver.assembler = &assembler;
    std::array<Bytes, kLentBuffers> buffers;
    std::array<MidiHeader, kLentBuffers> headers;
    for (size_t i = 0; i < kLentBuffers; ++i)
    {
        buffers[i].resize(bufferSize);
        headers[i].data = buffers[i].data();
        headers[i].bufferLength = bufferSize;
        Require(assembler.Lend(&headers[i]), "a buffer can be lent");
    }
    assembler.SetReceiving(true);
    for (size_t at = 0; at < stream.size(); at += pieceSize)
    {
        assembler.Feed(stream.subspan(at, std::min(pieceSize, stream.size() - at)));
    }
    assembler.Forget();

    const Expected expected = ReadStream(stream);
    Require(receiver.messages == expected.messages,
            "the completed messages are the stream's well-formed ones, unchanged");
    Require(receiver.realTimeBytes == expected.realTimeBytes,
            "every real-time byte comes out as a short message");
    return 0;
}
