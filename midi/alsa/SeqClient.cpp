/*
 * Owns one sequencer handle from construction to destruction and runs device queries and port
 * operations on it. Each operation holds the lock only around its alsa-lib calls and releases it
 * before it sorts or reports. If opening fails, the handle stays null and the queries answer with
 * empty results, but CreatePort, DeletePort and Connect do not test for that: they need
 * Available() to be true.
 */
#include "midi/alsa/SeqClient.h"

#include <utility>

SeqClient::SeqClient(const std::string& name, MidiErrorHandler onError)
    : m_onError(std::move(onError))
{
    int error = 0;
    m_seq = OpenSequencer(name, &error);
    if (m_seq == nullptr)
    {
        // The object stays usable for queries; m_self remains -1.
        ReportAlsa("open the sequencer", error);
        return;
    }
    m_self = snd_seq_client_id(m_seq);
}

void SeqClient::Report(const std::string& operation, const std::string& systemText) const
{
    if (m_onError)
    {
        m_onError(CannotText(operation, systemText));
    }
}

void SeqClient::ReportAlsa(const std::string& operation, int result) const
{
    Report(operation, snd_strerror(result));
}

SeqClient::~SeqClient()
{
    if (m_seq != nullptr)
    {
        snd_seq_close(m_seq);
    }
}

std::vector<SeqDevice> SeqClient::List(SeqDirection direction)
{
    if (m_seq == nullptr)
    {
        return {};
    }
    std::vector<SeqPortRecord> records;
    {
        std::lock_guard guard(m_lock);
        records = ListSeqPorts(m_seq, m_self, direction);
    }
    // Sorting and naming work on our own records, so the lock is already free.
    return ArrangeDevices(std::move(records));
}

int SeqClient::CardOf(int client)
{
    snd_seq_client_info_t* info = nullptr;
    if (m_seq == nullptr || snd_seq_client_info_malloc(&info) < 0)
    {
        return -1;
    }
    int card = -1;
    {
        std::lock_guard guard(m_lock);
        // A program's client is left at -1, as is one that vanished before the query.
        if (snd_seq_get_any_client_info(m_seq, client, info) >= 0 &&
            snd_seq_client_info_get_type(info) == SND_SEQ_KERNEL_CLIENT)
        {
            card = snd_seq_client_info_get_card(info);
        }
    }
    snd_seq_client_info_free(info);
    return card;
}

std::string SeqClient::PortName(int client, int port)
{
    snd_seq_port_info_t* info = nullptr;
    if (m_seq == nullptr || snd_seq_port_info_malloc(&info) < 0)
    {
        return {};
    }
    std::string name;
    {
        std::lock_guard guard(m_lock);
        if (snd_seq_get_any_port_info(m_seq, client, port, info) >= 0)
        {
            // Copied into a string because the name lies inside `info`, which is freed below.
            name = snd_seq_port_info_get_name(info);
        }
    }
    snd_seq_port_info_free(info);
    return name;
}

bool SeqClient::Find(SeqDirection direction, int device, SeqDevice& found)
{
    if (m_seq == nullptr || device < 0)
    {
        return false;
    }
    // The number is a position in a list made afresh here, so it may mean another device than in a
    // list the caller took earlier.
    const std::vector<SeqDevice> devices = List(direction);
    if (static_cast<size_t>(device) >= devices.size())
    {
        return false;
    }
    found = devices[static_cast<size_t>(device)];
    return true;
}

int SeqClient::CreatePort(unsigned int caps)
{
    int port = 0;
    {
        std::lock_guard guard(m_lock);
        port = snd_seq_create_simple_port(m_seq, "updater", caps | SND_SEQ_PORT_CAP_NO_EXPORT,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                              SND_SEQ_PORT_TYPE_APPLICATION);
    }
    // Reported after the lock is released: the lock is not recursive, and a handler that called
    // back into this client would otherwise deadlock.
    if (port < 0)
    {
        ReportAlsa("create a port", port);
    }
    return port;
}

void SeqClient::DeletePort(int port)
{
    std::lock_guard guard(m_lock);
    snd_seq_delete_simple_port(m_seq, port);
}

bool SeqClient::Connect(int port, SeqDirection direction, const SeqDevice& device)
{
    int result = 0;
    {
        std::lock_guard guard(m_lock);
        // For input the device is the sender and our port the receiver; for output the roles swap.
        result = direction == SeqDirection::Input
                     ? snd_seq_connect_from(m_seq, port, device.client, device.port)
                     : snd_seq_connect_to(m_seq, port, device.client, device.port);
    }
    if (result < 0)
    {
        ReportAlsa("connect to " + device.name, result);
    }
    return result >= 0;
}

bool AnnouncementConcerns(const snd_seq_addr_t& device, const snd_seq_addr_t& subject,
                          bool wholeClient)
{
    // For device 20:0, an announcement about 20:1 counts only when it concerns the whole client.
    return device.client == subject.client && (wholeClient || device.port == subject.port);
}
