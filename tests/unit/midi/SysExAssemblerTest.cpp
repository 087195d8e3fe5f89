/*
 * Feeds MIDI input to a SysExAssembler in pieces and checks which lent buffers come back, with
 * which event and which bytes. The table cases run through Receiver, whose callback copies each
 * returned buffer into a list and lends it again; short messages go into a second list. Another
 * test lends two buffers and follows them through ReturnAll and Forget. The last one places the
 * assembler behind a real CDxMidiIn, by way of a small back-end, and reads the port's SysEx queue.
 * Buffers must be lent and reception switched on before input is fed.
 */
#include "midi/SysExAssembler.h"

#include "MidiTestSupport.h"
#include "midi/CDxMidiIn.h"

#include <algorithm>
#include <memory>
#include <ostream>

namespace
{

// A SysEx message of `length` bytes in all, from 0xF0 to 0xF7, with data that differs from byte
// to byte (and from message to message, by the seed), so that any shift or loss shows, also by
// a multiple of 128 bytes.
Bytes SysEx(size_t length, uint8_t seed = 0)
{
    // Two bytes is the least that holds both 0xF0 and 0xF7, so shorter requests are raised to 2.
    Bytes message(length < 2 ? 2 : length);
    message.front() = 0xF0;
    for (size_t i = 1; i + 1 < message.size(); ++i)
    {
        // The term i / 128 is what breaks the 128-byte period: 7 * 128 is a multiple of 128, so i
        // * 7 alone repeats. With seed 0, byte 1 is 7, while byte 129 is (903 + 1) & 0x7F = 8. The
        // mask keeps data bytes below 0x80, where they cannot be taken for status bytes.
        message[i] = static_cast<uint8_t>((i * 7 + seed + i / 128) & 0x7F);
    }
    message.back() = 0xF7;
    return message;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
    {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// One returned buffer, with its bytes copied out so that the record outlives the next use of the
// buffer. Failures print the event and the size instead of thousands of bytes.
struct Assembled
{
    MidiInEvent event;
    Bytes bytes;

    bool operator==(const Assembled&) const = default;
    friend void PrintTo(const Assembled& r, std::ostream* os)
    {
        *os << (r.event == MidiInEvent::LongData ? "LongData" : "LongError") << " of "
            << r.bytes.size() << " bytes";
    }
};

Assembled Data(Bytes bytes)
{
    return {MidiInEvent::LongData, std::move(bytes)};
}

Assembled Error(Bytes bytes)
{
    return {MidiInEvent::LongError, std::move(bytes)};
}

// A receiver that lends one buffer and lends it again whenever it comes back, as the input port
// does, but also after an error, so that what follows a cut message shows too.
class Receiver
{
public:
    // Lends the buffer first and then starts reception, so that the first byte fed already has a
    // place to go. The header points into m_storage, which must therefore not be resized
    // afterwards.
    explicit Receiver(uint32_t size = CDxMidiIn::kBufferSize) : m_storage(size)
    {
        m_header.data = m_storage.data();
        m_header.bufferLength = size;
        EXPECT_TRUE(assembler.Lend(&m_header));
        assembler.SetReceiving(true);
    }

    void Feed(const std::vector<Bytes>& pieces)
    {
        for (const Bytes& piece : pieces)
        {
            assembler.Feed(piece);
        }
    }

    SysExAssembler assembler{&Receiver::Callback, this};
    std::vector<Assembled> returned;
    std::vector<uint32_t> shorts;
    bool lendAgain = true;

private:
    // The meaning of param depends on the event: for ShortData it is the packed message itself,
    // otherwise the address of a returned MidiHeader. Casting before the event is tested would
    // treat a number as a pointer.
    static void Callback(void* instance, MidiInEvent event, uintptr_t param)
    {
        auto& self = *static_cast<Receiver*>(instance);
        if (event == MidiInEvent::ShortData)
        {
            self.shorts.push_back(static_cast<uint32_t>(param));
            return;
        }
        auto* header = reinterpret_cast<MidiHeader*>(param);
        EXPECT_NE(header->flags & kMidiHeaderDone, 0u);
        // The copy has to come before Lend, because the assembler may fill the same storage again
        // once it has the header back. Just bytesRecorded bytes count; the rest of the buffer is
        // left over from earlier use.
        self.returned.push_back({event, Bytes(header->data, header->data + header->bytesRecorded)});
        if (self.lendAgain)
        {
            self.assembler.Lend(header);
        }
    }

    Bytes m_storage;
    MidiHeader m_header;
};

// The message as a sequencer hands it on: pieces of at most 256 bytes.
std::vector<Bytes> Pieces(const Bytes& message)
{
    std::vector<Bytes> pieces;
    // The last piece takes what is left: 10,000 bytes give 39 pieces of 256 and one of 16. An
    // empty message gives no pieces.
    for (size_t at = 0; at < message.size(); at += 256)
    {
        const size_t end = std::min(message.size(), at + 256);
        pieces.emplace_back(message.begin() + static_cast<std::ptrdiff_t>(at),
                            message.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return pieces;
}

std::vector<Bytes> Join(std::initializer_list<std::vector<Bytes>> runs)
{
    std::vector<Bytes> all;
    for (const auto& run : runs)
    {
        all.insert(all.end(), run.begin(), run.end());
    }
    return all;
}

const Bytes kWriteBlock = SysEx(4700, 1);
const Bytes kLong = SysEx(10000, 2);
const Bytes kReply = SysEx(7, 3);
Bytes Prefix(const Bytes& bytes, size_t length)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// The first piece of a message whose rest never comes.
const Bytes kCutStart = Prefix(SysEx(600, 4), 256);

struct AssemblyCase
{
    const char* name;
    std::vector<Bytes> pieces;
    std::vector<Assembled> returned;
    std::vector<uint32_t> shorts;

    friend void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.name; }
};

class AssemblyTest : public ::testing::TestWithParam<AssemblyCase>
{
};

// Both lists are compared whole and in order, so a surplus, missing or swapped buffer fails as
// well as a wrong byte.
TEST_P(AssemblyTest, FillsTheLentBufferAsTheInputPortExpects)
{
    const AssemblyCase& c = GetParam();
    Receiver receiver;
    receiver.Feed(c.pieces);
    EXPECT_EQ(receiver.returned, c.returned);
    EXPECT_EQ(receiver.shorts, c.shorts);
}

// A message longer than the buffer comes back as several LongData buffers, and the later ones do
// not start with 0xF0: 10,000 bytes fill 8,192 and leave 1,808. A new 0xF0 or a channel message
// inside an open message returns the part so far as LongError, while a real-time byte such as 0xF8
// is reported as a short message and leaves the SysEx open. A missing second data byte is packed
// as 0.
INSTANTIATE_TEST_SUITE_P(
    Pieces, AssemblyTest,
    ::testing::Values(
        AssemblyCase{"AWriteBlockFrom256BytePieces", Pieces(kWriteBlock), {Data(kWriteBlock)}, {}},
        AssemblyCase{"TenThousandBytesAs8192And1808",
                     Pieces(kLong),
                     {Data(Bytes(kLong.begin(), kLong.begin() + 8192)),
                      Data(Bytes(kLong.begin() + 8192, kLong.end()))},
                     {}},
        AssemblyCase{"TwoMessagesBackToBack",
                     Join({Pieces(kWriteBlock), Pieces(kReply)}),
                     {Data(kWriteBlock), Data(kReply)},
                     {}},
        AssemblyCase{"TwoMessagesInOnePiece",
                     {Concat({kReply, SysEx(9, 5)})},
                     {Data(kReply), Data(SysEx(9, 5))},
                     {}},
        AssemblyCase{"CutByTheNextMessage",
                     Join({{kCutStart}, Pieces(kReply)}),
                     {Error(kCutStart), Data(kReply)},
                     {}},
        AssemblyCase{"CutByANoteOn",
                     {kCutStart, {0x90, 0x3C, 0x64}, kReply},
                     {Error(kCutStart), Data(kReply)},
                     {PackShortMessage(0x90, 0x3C, 0x64)}},
        AssemblyCase{"AClockInsideDoesNotCutIt",
                     {{0xF0, 0x01}, {0xF8}, {0x02, 0xF7}},
                     {Data({0xF0, 0x01, 0x02, 0xF7})},
                     {0xF8}},
        AssemblyCase{
            "ARestWithoutItsStartIsDropped", {{0x01, 0x02, 0xF7}, kReply}, {Data(kReply)}, {}},
        AssemblyCase{"ShortMessagesOneByOne",
                     {{0xB3, 0x7B, 0x00}, {0xC1, 0x05}, {0xFE}},
                     {},
                     {PackShortMessage(0xB3, 0x7B, 0x00), PackShortMessage(0xC1, 0x05, 0), 0xFE}}),
    CaseName());

TEST(Assembly, ReturnAllGivesBackEveryBufferAndForgetEndsTheCallbacks)
{
    Receiver receiver;
    // Returned buffers must stay out here, so that the list shows one return for each of the two
    // lent buffers. They come back in the order lent: the receiver's own with 2 bytes, then the
    // spare with none.
    receiver.lendAgain = false;
    Bytes second(64);
    MidiHeader spare{second.data(), 64, 0, 0};
    ASSERT_TRUE(receiver.assembler.Lend(&spare));
    receiver.Feed({{0xF0, 0x01}});

    receiver.assembler.ReturnAll();
    // The part of a message already received comes back with the buffer that holds it.
    EXPECT_EQ(receiver.returned, (std::vector<Assembled>{Data({0xF0, 0x01}), Data({})}));

    // Reception stopped with the reset; after Forget nothing comes back, whatever is lent.
    receiver.returned.clear();
    receiver.Feed({kReply});
    receiver.assembler.Forget();
    EXPECT_FALSE(receiver.assembler.Lend(&spare));
    // Reception is switched on again so that a stopped input cannot be what keeps the list empty;
    // Forget alone has to account for it.
    receiver.assembler.SetReceiving(true);
    receiver.Feed({kReply});
    receiver.assembler.ReturnAll();
    EXPECT_TRUE(receiver.returned.empty());
}

// The input port over a device that feeds an assembler, as the back-ends do: the port re-lends
// its one buffer from inside the callback, so a long message continues in it.
class AssemblerDevice : public IMidiInputDevice
{
public:
    AssemblerDevice(MidiInCallback callback, void* instance) : assembler(callback, instance) {}
    bool AddBuffer(MidiHeader* header) override { return assembler.Lend(header); }
    bool Start() override
    {
        assembler.SetReceiving(true);
        return true;
    }
    bool Stop() override
    {
        assembler.SetReceiving(false);
        return true;
    }
    // Hands all lent buffers back through the callback, including a partly filled one, and ends
    // reception until the next Start.
    bool Reset() override
    {
        assembler.ReturnAll();
        return true;
    }
    // After this the assembler makes no more callbacks and refuses new buffers, so the instance
    // pointer it was given is no longer used.
    bool Close() override
    {
        assembler.Forget();
        return true;
    }

    SysExAssembler assembler;
};

class OneDeviceBackend : public IMidiBackend
{
public:
    uint32_t GetInputCount() override { return 1; }
    uint32_t GetOutputCount() override { return 0; }
    bool GetInputName(int, std::string& name) override
    {
        name = "Pedal";
        return true;
    }
    bool GetOutputName(int, std::string&) override { return false; }
    std::unique_ptr<IMidiInputDevice> OpenInput(int device, MidiInCallback callback,
                                                void* instance) override
    {
        if (device != 0)
        {
            return nullptr;
        }
        auto input = std::make_unique<AssemblerDevice>(callback, instance);
        // Keeps a plain pointer for the test to feed through, while ownership goes to the caller.
        // The pointer is valid just as long as the caller keeps the device.
        open = input.get();
        return input;
    }
    std::unique_ptr<IMidiOutputDevice> OpenOutput(int) override { return nullptr; }
    void SetDeviceChangeHandler(std::function<void()>) override {}

    AssemblerDevice* open = nullptr;
};

TEST(Assembly, TheInputPortQueuesALongMessageAsTwoBlocks)
{
    // Declared before the port, which refers to it, so that it is destroyed after the port.
    OneDeviceBackend backend;
    CDxMidiIn port(backend);
    ASSERT_EQ(port.Open(), 1);
    ASSERT_NE(backend.open, nullptr);
    for (const Bytes& piece : Join({Pieces(kLong), Pieces(kReply)}))
    {
        backend.open->assembler.Feed(piece);
    }
    std::vector<Bytes> blocks;
    uint32_t length = 0;
    while (const uint8_t* data = port.PeekSysEx(length))
    {
        // The block is copied before PopSysEx, which gives up the queue entry that data points to.
        blocks.emplace_back(data, data + length);
        port.PopSysEx();
    }
    EXPECT_EQ(blocks, (std::vector<Bytes>{Bytes(kLong.begin(), kLong.begin() + 8192),
                                          Bytes(kLong.begin() + 8192, kLong.end()), kReply}));
    EXPECT_EQ(port.Close(), 1);
}

} // namespace
