/*
 * Receives MIDI input: Open lends the device one buffer, and the device's callback turns its
 * events into three-byte records in a ring or heap copies of SysEx blocks in a linked queue.
 * Readers drain the two separately, through ReadShortMsg, or through PeekSysEx followed by
 * PopSysEx. m_queueLock guards the ring, the queue and the arrival handler, which the callback
 * shares with the readers. Closing raises m_isClosing before the device is reset, so that the
 * callback keeps the returned buffer and it can be freed.
 */
#include "midi/CDxMidiIn.h"

#include "midi/DeviceName.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

CDxMidiIn::CDxMidiIn(IMidiBackend& backend) : m_backend(backend) {}

CDxMidiIn::~CDxMidiIn()
{
    Close();
    // Close has returned, so the callback no longer runs: nothing else touches the queue.
    while (m_queueHead != nullptr)
    {
        PopSysEx();
    }
}

int CDxMidiIn::Open()
{
    if (m_isOpen == 1)
    {
        return 1;
    }
    // An earlier Close or failed Open leaves this set, and the callback would then not lend the
    // buffer again after the first block.
    m_isClosing = false;

    m_pHeader = new (std::nothrow) MidiHeader{};
    uint8_t* buffer = new (std::nothrow) uint8_t[kBufferSize]();
    if (m_pHeader == nullptr || buffer == nullptr)
    {
        // The buffer is not yet attached to the header, so ReleaseBuffers would not free it.
        delete[] buffer;
        ReleaseBuffers();
        return 0;
    }
    m_pHeader->data = buffer;
    m_pHeader->bufferLength = kBufferSize;

    m_hMidiIn = m_backend.OpenInput(m_deviceId, &CDxMidiIn::InputCallback, this);
    // The steps stop at the first failure. The buffer is lent before Start, so that the first
    // block already has somewhere to go.
    const bool started = m_hMidiIn != nullptr && m_hMidiIn->Reset() &&
                         m_hMidiIn->AddBuffer(m_pHeader) && m_hMidiIn->Start();
    if (started)
    {
        m_isOpen = 1;
        return 1;
    }

    if (m_hMidiIn != nullptr)
    {
        // Take the buffer back before it is freed: the callback must keep it, not lend it again.
        m_isClosing = true;
        m_hMidiIn->Reset();
        if (!m_hMidiIn->Close())
        {
            // The device may still hold the buffer; losing the blocks beats freeing them under it.
            m_hMidiIn.reset();
            m_pHeader = nullptr;
            return 0;
        }
        m_hMidiIn.reset();
    }
    ReleaseBuffers();
    return 0;
}

int CDxMidiIn::Close()
{
    if (m_isOpen == 0)
    {
        return 0;
    }
    m_isClosing = true;

    // The back-end's Reset returns the buffer through the callback, which now keeps it.
    const bool closed = m_hMidiIn->Stop() && m_hMidiIn->Reset() && m_hMidiIn->Close();
    if (closed)
    {
        m_hMidiIn.reset();
        ReleaseBuffers();
    }
    // Otherwise the device may still hold the blocks: they are left allocated.
    m_isOpen = 0;
    return 1;
}

void CDxMidiIn::ReleaseBuffers()
{
    if (m_pHeader != nullptr)
    {
        // The data goes first, as the header holds the only pointer to it.
        delete[] m_pHeader->data;
        delete m_pHeader;
        m_pHeader = nullptr;
    }
}

void CDxMidiIn::GetDeviceName(int device, char (&name)[kNameBufferSize])
{
    std::string full;
    if (!m_backend.GetInputName(device, full))
    {
        full.clear();
    }
    CopyDeviceName(full, name, kNameBufferSize);
}

uint32_t CDxMidiIn::GetDeviceCount()
{
    return m_backend.GetInputCount();
}

// The returned pointer outlives the lock because the callback only appends at the tail; a node is
// freed by PopSysEx alone.
const uint8_t* CDxMidiIn::PeekSysEx(uint32_t& length)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_queueHead == nullptr)
    {
        length = 0;
        return nullptr;
    }
    length = m_queueHead->length;
    return m_queueHead->data;
}

// Returns 0 whether or not a block was removed, so an empty queue is recognised through PeekSysEx,
// not here.
int CDxMidiIn::PopSysEx()
{
    SysExNode* node = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        node = m_queueHead;
        if (node == nullptr)
        {
            return 0;
        }
        m_queueHead = node->next;
        if (m_queueHead == nullptr)
        {
            // A tail left on the removed node would make the next arrival link itself to freed
            // memory.
            m_queueTail = nullptr;
        }
    }
    // Once unlinked, the node is out of the callback's reach, so it is freed without holding the
    // lock.
    delete[] node->data;
    delete node;
    return 0;
}

int CDxMidiIn::ReadShortMsg(uint8_t* destination, int size)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    // Equal indices mean that the ring is empty.
    if (m_ringRead == m_ringWrite || destination == nullptr || size <= 0)
    {
        return 0;
    }
    // A smaller size cuts the message and the rest is lost: with size 2 two bytes are copied, yet
    // the whole record is consumed.
    const int count = size < 3 ? size : 3;
    std::memcpy(destination, &m_shortRing[m_ringRead][1], static_cast<size_t>(count));
    m_ringRead = (m_ringRead + 1) % kRingSize;
    return count;
}

void CDxMidiIn::InputCallback(void* instance, MidiInEvent event, uintptr_t param)
{
    static_cast<CDxMidiIn*>(instance)->OnMidiInEvent(event, param);
}

void CDxMidiIn::SetArrivalHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    m_onArrival = std::move(handler);
}

void CDxMidiIn::OnMidiInEvent(MidiInEvent event, uintptr_t param)
{
    if (event == MidiInEvent::ShortData)
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        uint8_t* record = m_shortRing[m_ringWrite];
        record[0] = 3;
        const auto message = static_cast<uint32_t>(param);
        for (int i = 0; i < 3; ++i)
        {
            record[1 + i] = ShortMessageByte(message, i);
        }
        m_ringWrite = (m_ringWrite + 1) % kRingSize;
        return;
    }
    if (event != MidiInEvent::LongData)
    {
        // A long error is not handed back: SysEx reception stops until the port is reopened.
        return;
    }

    auto* header = reinterpret_cast<MidiHeader*>(param);
    // A buffer that comes back unfinished or empty is neither queued nor lent again.
    if (header == nullptr || (header->flags & kMidiHeaderDone) == 0 || header->bytesRecorded == 0)
    {
        return;
    }
    // The copy never reads past the buffer: a recorded count of 9,000 in a buffer of 8,192 gives
    // 8,192.
    const uint32_t length =
        header->bytesRecorded < header->bufferLength ? header->bytesRecorded : header->bufferLength;

    auto* node = new (std::nothrow) SysExNode{};
    auto* data = new (std::nothrow) uint8_t[length];
    if (node != nullptr && data != nullptr)
    {
        // The block needs its own copy, since the same buffer is lent to the device again below.
        std::memcpy(data, header->data, length);
        node->data = data;
        node->length = length;
        std::function<void()> onArrival;
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            if (m_queueTail == nullptr)
            {
                m_queueHead = node;
            }
            else
            {
                m_queueTail->next = node;
            }
            m_queueTail = node;
            // Copied under the lock but called after it is released, so that the handler can
            // itself call PeekSysEx or PopSysEx without deadlocking.
            onArrival = m_onArrival;
        }
        if (onArrival)
        {
            onArrival();
        }
    }
    else
    {
        // Out of memory: the block is dropped, but the buffer still goes back below.
        delete node;
        delete[] data;
    }

    if (!m_isClosing && m_hMidiIn != nullptr)
    {
        m_hMidiIn->AddBuffer(header);
    }
}
