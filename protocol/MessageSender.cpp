/*
 * Assembles the SysEx messages that go to the pedal and hands them to the MIDI output. A typical
 * sender copies a template into g_sendBuffer, patches the model code into byte 3 and its own
 * fields behind that, and sends the result. It holds g_sendBufferLock until the send returns, so
 * answers from the timer thread and requests from the worker cannot overwrite each other's bytes.
 */
#include "protocol/Messages.h"
#include "protocol/UpdateContext.h"

#include <cstring>

uint8_t g_sendBuffer[kSendBufferSize];
uint8_t g_deviceIdentity[4];
// Bytes 6 to 9 stay zero until AnswerWithIdentity fills them.
uint8_t g_identityReply[kIdentityReplyLength] = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x00, 0x00,
                                                 0x00, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7};
std::mutex g_sendBufferLock;

// The lock is not recursive, so code that already holds it reads g_deviceIdentity[0] directly
// instead of calling this.
uint8_t CUpdateContext::ModelCode()
{
    std::lock_guard lock(g_sendBufferLock);
    return g_deviceIdentity[0];
}

void CUpdateContext::AdoptIdentity(const FourBytes& identity)
{
    std::lock_guard lock(g_sendBufferLock);
    std::memcpy(g_deviceIdentity, identity.data(), identity.size());
}

void CUpdateContext::AnswerWithIdentity(const FourBytes& identity)
{
    std::lock_guard lock(g_sendBufferLock);
    std::memcpy(g_identityReply + 6, identity.data(), identity.size());
}

// Takes no lock, because the senders below already hold it; whoever passes a shared buffer must do
// the same. Only a SendLongMsg result of 1 counts as success.
int CUpdateContext::SendSysEx(const uint8_t* data, uint32_t length)
{
    MidiHeader header;
    header.data = const_cast<uint8_t*>(data);
    header.bufferLength = length;
    return m_midiOut.SendLongMsg(&header) == 1 ? 0 : -1;
}

// Sent from its template, outside g_sendBuffer; the lock keeps its identity bytes whole.
void CUpdateContext::SendIdentityReply()
{
    std::lock_guard lock(g_sendBufferLock);
    SendSysEx(g_identityReply, kIdentityReplyLength);
}

void CUpdateContext::SendStatus(uint8_t code)
{
    std::lock_guard lock(g_sendBufferLock);
    std::memcpy(g_sendBuffer, kStatusTemplate, sizeof kStatusTemplate);
    g_sendBuffer[3] = g_deviceIdentity[0];
    g_sendBuffer[5] = code;
    SendSysEx(g_sendBuffer, sizeof kStatusTemplate);
}

void CUpdateContext::SendCommand(uint8_t type)
{
    const uint8_t command[6] = {0xF0, 0x52, 0x00, 0x00, type, 0xF7};
    std::lock_guard lock(g_sendBufferLock);
    std::memcpy(g_sendBuffer, command, sizeof command);
    g_sendBuffer[3] = g_deviceIdentity[0];
    SendSysEx(g_sendBuffer, sizeof command);
}

void CUpdateContext::SendBootStampQuery()
{
    std::lock_guard lock(g_sendBufferLock);
    std::memcpy(g_sendBuffer, kBootStampQueryTemplate, sizeof kBootStampQueryTemplate);
    g_sendBuffer[3] = g_deviceIdentity[0];
    SendSysEx(g_sendBuffer, sizeof kBootStampQueryTemplate);
}

void CUpdateContext::SendVersionCheck(uint32_t version)
{
    std::lock_guard lock(g_sendBufferLock);
    std::memcpy(g_sendBuffer, kVersionCheckTemplate, sizeof kVersionCheckTemplate);
    g_sendBuffer[3] = g_deviceIdentity[0];
    // Only the low 14 bits travel: version 300 becomes 0x2C, 0x02.
    Encode14(version, g_sendBuffer + 5);
    SendSysEx(g_sendBuffer, sizeof kVersionCheckTemplate);
}

int CUpdateContext::SendWriteBlock(uint8_t modelCode, const uint8_t* data, uint32_t address,
                                   uint32_t length)
{
    // The 14-bit length field bounds a block, and with it the send buffer's use.
    if (length > kMaxBlockLength)
    {
        return -1;
    }
    std::lock_guard lock(g_sendBufferLock);
    std::memcpy(g_sendBuffer, kWriteBlockHead, sizeof kWriteBlockHead);
    g_sendBuffer[3] = modelCode;
    Encode7x5(address, g_sendBuffer + 5);
    Encode14(length, g_sendBuffer + 10);
    // With length 256, packed is 293: 36 full groups take 288 bytes and the last four bytes take
    // 5. The CRC, taken over the unpacked data, then starts at byte 305, F7 lands at 310 and the
    // message is 311 bytes long.
    const uint32_t packed = Pack7(g_sendBuffer + 12, data, length);
    Encode7x5(Crc32(data, length), g_sendBuffer + 12 + packed);
    g_sendBuffer[17 + packed] = kSysExEnd;
    return SendSysEx(g_sendBuffer, packed + kWriteBlockOverhead);
}

int CUpdateContext::SendErase(uint8_t modelCode, uint32_t address, uint32_t size)
{
    std::lock_guard lock(g_sendBufferLock);
    std::memcpy(g_sendBuffer, kEraseTemplate, sizeof kEraseTemplate);
    g_sendBuffer[3] = modelCode;
    // The two five-byte fields fill bytes 5 to 14 exactly, which leaves the template's F7 at byte
    // 15 intact.
    Encode7x5(address, g_sendBuffer + 5);
    Encode7x5(size, g_sendBuffer + 10);
    return SendSysEx(g_sendBuffer, sizeof kEraseTemplate);
}
