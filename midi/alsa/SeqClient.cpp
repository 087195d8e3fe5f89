#include "midi/alsa/SeqClient.h"

#include <utility>

SeqClient::SeqClient(const std::string& name) : m_seq(OpenSequencer(name))
{
    if (m_seq != nullptr)
    {
        m_self = snd_seq_client_id(m_seq);
    }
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
    return ArrangeDevices(std::move(records));
}

bool SeqClient::Find(SeqDirection direction, int device, SeqDevice& found)
{
    if (m_seq == nullptr || device < 0)
    {
        return false;
    }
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
    std::lock_guard guard(m_lock);
    return snd_seq_create_simple_port(m_seq, "updater", caps | SND_SEQ_PORT_CAP_NO_EXPORT,
                                      SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                          SND_SEQ_PORT_TYPE_APPLICATION);
}

void SeqClient::DeletePort(int port)
{
    std::lock_guard guard(m_lock);
    snd_seq_delete_simple_port(m_seq, port);
}

bool SeqClient::Connect(int port, SeqDirection direction, const SeqDevice& device)
{
    std::lock_guard guard(m_lock);
    const int result = direction == SeqDirection::Input
                           ? snd_seq_connect_from(m_seq, port, device.client, device.port)
                           : snd_seq_connect_to(m_seq, port, device.client, device.port);
    return result >= 0;
}

bool AnnouncementConcerns(const snd_seq_addr_t& device, const snd_seq_addr_t& subject,
                          bool wholeClient)
{
    return device.client == subject.client && (wholeClient || device.port == subject.port);
}
