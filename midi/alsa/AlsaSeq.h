#pragma once

// Small pieces over alsa-lib's sequencer that the back-end and the simulated pedal share.

#include "midi/alsa/SeqDeviceList.h"

#include <alsa/asoundlib.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// Opens a non-blocking duplex client under the given name, with room for large SysEx traffic;
// null without a sequencer (no sound support), without a word on stderr, and then alsa-lib's
// error code in `error` when one is given.
snd_seq_t* OpenSequencer(const std::string& clientName, int* error = nullptr);

// The card's resolved bus path (for a USB device e.g. ".../usb1/1-1/1-1:1.1"); empty when the
// client has no card or the path cannot be read.
std::string CardLocation(int card);

// Every client but the system client and `self`, at its first port that a user could pick in
// the given direction, in the order of the system.
std::vector<SeqPortRecord> ListSeqPorts(snd_seq_t* seq, int self, SeqDirection direction);

// An event from our `port` to its subscribers, dispatched at once.
snd_seq_event_t DirectEvent(int port);

// Sends one event, waiting while the kernel has no room for it, until `deadline` or until
// `abandoned` (when given) says that the send is no longer wanted. The lock serialises writers
// on the shared handle.
bool OutputDirect(snd_seq_t* seq, std::mutex& lock, snd_seq_event_t& event,
                  std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& abandoned = {});

// Sends a SysEx message (or any run of bytes) as variable-length events of at most `maxPiece`
// bytes; no pacing. For short answers, where the receiver is a user client.
bool OutputSysEx(snd_seq_t* seq, std::mutex& lock, int port, std::span<const uint8_t> bytes,
                 uint32_t maxPiece, std::chrono::steady_clock::time_point deadline);
