/*
 * Wraps alsa-lib's sequencer calls: opening a handle, listing the ports that others may subscribe
 * to, and sending events to the subscribers of a port of ours. The handle is non-blocking, so a
 * receiver without room shows up as an error code, which OutputDirect turns into retries up to a
 * deadline. Senders pass in the mutex that guards the handle; it is held for each single output
 * and not while sleeping.
 */
#include "midi/alsa/AlsaSeq.h"

#include "midi/alsa/SendPacing.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace
{
// Each client buffers at most this many event cells for us; a 4.7 KB SysEx takes about 190.
constexpr size_t kPoolInput = 2000;
// In bytes, for alsa-lib's own read buffer; the pool above is the kernel's and is counted in
// cells.
constexpr size_t kInputBuffer = 65536;

void SilentError(const char*, int, const char*, int, const char*, ...) {}

struct ClientInfoDeleter
{
    void operator()(snd_seq_client_info_t* info) const { snd_seq_client_info_free(info); }
};
struct PortInfoDeleter
{
    void operator()(snd_seq_port_info_t* info) const { snd_seq_port_info_free(info); }
};
} // namespace

snd_seq_t* OpenSequencer(const std::string& clientName, int* error)
{
    // alsa-lib reports a missing /dev/snd/seq on stderr; here that is an ordinary case.
    snd_lib_error_set_handler(&SilentError);
    snd_seq_t* seq = nullptr;
    const int opened = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    // The handler is global to alsa-lib, so it is silenced only around the open. Null brings back
    // the library's default, not a handler that was set before.
    snd_lib_error_set_handler(nullptr);
    if (opened < 0 || seq == nullptr)
    {
        if (error != nullptr)
        {
            *error = opened;
        }
        return nullptr;
    }
    snd_seq_set_client_name(seq, clientName.c_str());
    snd_seq_set_client_pool_input(seq, kPoolInput);
    snd_seq_set_input_buffer_size(seq, kInputBuffer);
    return seq;
}

std::string CardLocation(int card)
{
    if (card < 0)
    {
        return {};
    }
    char link[64];
    std::snprintf(link, sizeof link, "/sys/class/sound/card%d/device", card);
    // Given a null buffer, realpath allocates the result, which must go back through free. A link
    // that cannot be resolved gives an empty string, the same as a client without a card.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(link, nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::vector<SeqPortRecord> ListSeqPorts(snd_seq_t* seq, int self, SeqDirection direction)
{
    std::vector<SeqPortRecord> records;
    snd_seq_client_info_t* rawClient = nullptr;
    snd_seq_port_info_t* rawPort = nullptr;
    if (seq == nullptr || snd_seq_client_info_malloc(&rawClient) < 0)
    {
        return records;
    }
    // Owned from here on, so that the early return below frees it too.
    std::unique_ptr<snd_seq_client_info_t, ClientInfoDeleter> client(rawClient);
    if (snd_seq_port_info_malloc(&rawPort) < 0)
    {
        return records;
    }
    std::unique_ptr<snd_seq_port_info_t, PortInfoDeleter> port(rawPort);

    // The capabilities are seen from the other client's side: an input device is a port that we
    // read from. Both bits are needed, since a port may be readable without allowing
    // subscriptions.
    const unsigned int wanted = direction == SeqDirection::Input
                                    ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                    : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    // Each query steps to the next higher number, so -1 starts ahead of the first client.
    snd_seq_client_info_set_client(client.get(), -1);
    while (snd_seq_query_next_client(seq, client.get()) >= 0)
    {
        const int number = snd_seq_client_info_get_client(client.get());
        if (number == SND_SEQ_CLIENT_SYSTEM || number == self)
        {
            continue;
        }
        snd_seq_port_info_set_client(port.get(), number);
        // Set back for each client, so that its port 0 is looked at as well.
        snd_seq_port_info_set_port(port.get(), -1);
        while (snd_seq_query_next_port(seq, port.get()) >= 0)
        {
            const unsigned int caps = snd_seq_port_info_get_capability(port.get());
            if ((caps & SND_SEQ_PORT_CAP_NO_EXPORT) != 0 || (caps & wanted) != wanted)
            {
                continue;
            }
            const char* name = snd_seq_client_info_get_name(client.get());
            records.push_back({number, snd_seq_port_info_get_port(port.get()),
                               name != nullptr ? name : "",
                               CardLocation(snd_seq_client_info_get_card(client.get()))});
            break; // one device for each client, as its user sees it
        }
    }
    return records;
}

snd_seq_event_t DirectEvent(int port)
{
    // Goes to whoever is subscribed to the port, at once and without a queue. The source client is
    // left at zero because the kernel fills in the sender's number.
    snd_seq_event_t event{};
    event.queue = SND_SEQ_QUEUE_DIRECT;
    event.source.port = static_cast<unsigned char>(port);
    event.dest.client = SND_SEQ_ADDRESS_SUBSCRIBERS;
    event.dest.port = SND_SEQ_ADDRESS_UNKNOWN;
    return event;
}

bool OutputDirect(snd_seq_t* seq, std::mutex& lock, snd_seq_event_t& event,
                  std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& abandoned)
{
    // The event is tried at least once, even with the deadline already passed. After that, a lack
    // of room leads to a new attempt about every millisecond until the deadline or until the send
    // is abandoned.
    for (;;)
    {
        int result = 0;
        {
            // Released before the sleep below, so that other users of the handle can work between
            // two attempts.
            std::lock_guard<std::mutex> guard(lock);
            result = snd_seq_event_output_direct(seq, &event);
        }
        if (result >= 0)
        {
            return true;
        }
        // The receiver's pool is full for now; anything else is final.
        if ((result != -EAGAIN && result != -ENOMEM) ||
            std::chrono::steady_clock::now() >= deadline || (abandoned && abandoned()))
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Sends one event for each piece, with neither pacing nor the wire of AlsaOutputs. All pieces
// share the deadline, and no abandon test is passed on. False may come after some pieces have gone
// out.
bool OutputSysEx(snd_seq_t* seq, std::mutex& lock, int port, std::span<const uint8_t> bytes,
                 uint32_t maxPiece, std::chrono::steady_clock::time_point deadline)
{
    for (std::span<const uint8_t> piece : SplitSysEx(bytes, maxPiece))
    {
        snd_seq_event_t event = DirectEvent(port);
        event.type = SND_SEQ_EVENT_SYSEX;
        event.flags = SND_SEQ_EVENT_LENGTH_VARIABLE;
        event.data.ext.len = static_cast<unsigned int>(piece.size());
        // alsa-lib only reads the bytes.
        event.data.ext.ptr = const_cast<uint8_t*>(piece.data());
        if (!OutputDirect(seq, lock, event, deadline))
        {
            return false;
        }
    }
    return true;
}
