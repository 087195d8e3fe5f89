#pragma once

#include "sim/PedalRunner.h"

#include <alsa/asoundlib.h>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The pedal as a sequencer client of its own, named as the pedal's ports are: one port that
// others read its answers from and one that they write their messages to, both subscribable.
// A restart deletes both ports and creates them again; the client and its number stay.
class SeqPedalLink : public PedalLink
{
public:
    using Receiver = std::function<void(const SimulatedPedal::Message&)>;

    // Null, with the reason, when there is no sequencer.
    static std::unique_ptr<SeqPedalLink> Open(const std::string& name, std::string& error);
    ~SeqPedalLink() override;
    SeqPedalLink(const SeqPedalLink&) = delete;
    SeqPedalLink& operator=(const SeqPedalLink&) = delete;

    int Client() const { return m_client; }
    // Reads on a thread of its own and gives every whole SysEx to `receive`.
    bool Start(Receiver receive);
    void Stop();

    bool Send(const SimulatedPedal::Message& message) override;
    bool Replugs() const override { return true; }
    void Unplug() override;
    void Plug() override;

private:
    SeqPedalLink(snd_seq_t* seq, std::string name, int wakeFd);
    void Read(const Receiver& receive);

    snd_seq_t* m_seq;
    const std::string m_name;
    const int m_client;
    const int m_wakeFd;
    std::mutex m_seqLock; // every call on m_seq

    std::mutex m_portLock;
    int m_readable = -1; // our answers leave here
    int m_writable = -1; // the updater's messages arrive here
    std::atomic<unsigned> m_generation{0};

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
