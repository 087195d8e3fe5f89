#include "protocol/Messages.h"
#include "protocol/UpdateContext.h"

std::atomic<FourBytes> g_bootStamp{};
uint8_t g_readBack[kReadBackCapacity];
std::atomic<int32_t> g_readBackSize{0};

namespace
{
// The caller has made sure that the four bytes arrived.
FourBytes BytesAt(const uint8_t* bytes)
{
    return {bytes[0], bytes[1], bytes[2], bytes[3]};
}
} // namespace

// A message too short for the bytes that its kind reads is dropped without reaction, as any
// other message that the interpreter does not understand; a Data-block message is the one
// exception: once it is known to be one, whatever is missing counts as a failed answer. The
// closing F7 is never read as one of those bytes.

namespace
{

// The bytes before the closing F7. A block without one is the first piece of a message longer
// than the input buffer: all of its bytes belong to the message.
uint32_t ContentLength(const uint8_t* message, uint32_t length)
{
    return length > 0 && message[length - 1] == kSysExEnd ? length - 1 : length;
}

} // namespace

void CUpdateContext::OnReplyTimer(uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t)
{
    reinterpret_cast<CUpdateContext*>(user)->InterpretReplies();
}

uint32_t CUpdateContext::StartInterpreter(CDxMTimer& timer, uint32_t periodMs)
{
    m_wakeInterpreter = timer.Waker();
    m_midiIn.SetArrivalHandler(m_wakeInterpreter);
    return timer.Start(periodMs, &CUpdateContext::OnReplyTimer, reinterpret_cast<uintptr_t>(this),
                       [this]
                       {
                           uint32_t length = 0;
                           return WorkerRunning() || m_midiIn.PeekSysEx(length) != nullptr;
                       });
}

void CUpdateContext::InterpretReplies()
{
    uint32_t length = 0;
    while (const uint8_t* message = m_midiIn.PeekSysEx(length))
    {
        const uint32_t content = ContentLength(message, length);
        if (content >= 2 && message[0] == kSysExStart)
        {
            if (message[1] == kManufacturerId)
            {
                InterpretDeviceMessage(message, content);
            }
            else if (message[1] == kUniversalNonRealtime)
            {
                InterpretUniversalMessage(message, content);
            }
        }
        m_midiIn.PopSysEx();
    }
}

void CUpdateContext::InterpretUniversalMessage(const uint8_t* message, uint32_t content)
{
    if (content < 5 || message[3] != kGeneralInformation)
    {
        return;
    }
    switch (message[4])
    {
    case kIdentityRequestId:
        SendIdentityReply();
        break;
    case kIdentityReplyId:
        if (content >= 10)
        {
            m_deviceIdentity = BytesAt(message + 6);
            Signal(ReplySuccess);
        }
        break;
    default:
        SendStatus(kStatusNotHandled);
        break;
    }
}

void CUpdateContext::InterpretDeviceMessage(const uint8_t* message, uint32_t content)
{
    if (content < 5)
    {
        return;
    }
    switch (message[4])
    {
    case TypeStatus:
        if (content >= 6)
        {
            Signal(message[5]);
        }
        break;
    case IncomingRequest01:
    case IncomingRequest04:
    case IncomingRequest05:
        SendStatus(kStatusAccepted);
        break;
    case IncomingAcknowledgement:
        Signal(ReplySuccess);
        break;
    case IncomingNotice:
        break;
    case TypeDataBlock:
        if (content < 6)
        {
            break;
        }
        if (message[5] == kDataBlockMarker)
        {
            InterpretDataBlock(message, content);
        }
        else
        {
            m_replyEvent->Set();
        }
        break;
    case TypeBootStamp:
        if (content >= 10 && message[5] == kBootStampReplyMarker)
        {
            g_bootStamp = BytesAt(message + 6);
            Signal(ReplySuccess);
        }
        break;
    default:
        SendStatus(kStatusNotHandled);
        break;
    }
}

void CUpdateContext::InterpretDataBlock(const uint8_t* message, uint32_t content)
{
    m_replyCode = ReplyFailure;
    if (content < 11 || message[6] != kDataBlockKind)
    {
        m_replyEvent->Set();
        return;
    }
    const uint32_t n = Decode14(message + 9);
    const uint32_t packed = PackedLength(n);
    const int32_t stored = g_readBackSize;
    const bool arrivedWhole = 11 + packed + 5 <= content;
    const bool fits = n <= kReadBackCapacity - static_cast<uint32_t>(stored);
    if (arrivedWhole && fits)
    {
        uint8_t* destination = g_readBack + stored;
        Unpack7(destination, message + 11, packed);
        if (Crc32(destination, n) == Decode7x5(message + 11 + packed))
        {
            g_readBackSize = stored + static_cast<int32_t>(n);
            m_replyCode = ReplySuccess;
        }
    }
    m_replyEvent->Set();
}
