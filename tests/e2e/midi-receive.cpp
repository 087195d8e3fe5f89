// midi-receive: the receiving end of the raw MIDI throughput check. Unlike amidi it reads into
// a raw MIDI buffer large enough for a whole stream, so that a reader that the emulated machine
// schedules late loses nothing, and it times the stream from its first byte to its last.
//
// Usage: midi-receive PORT FILE EXPECTED_BYTES [IDLE_MS]
// Writes FILE.ready once the port is open, stops after EXPECTED_BYTES or when nothing arrived
// for IDLE_MS (default 3000) and prints "bytes=N span_us=N xruns=N".

#include <alsa/asoundlib.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace
{
constexpr size_t kBufferSize = 1024 * 1024; // the most a raw MIDI buffer may hold
constexpr int kFirstByteLimitMs = 30000;

long long Microseconds(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 5)
    {
        std::fprintf(stderr, "usage: midi-receive PORT FILE EXPECTED_BYTES [IDLE_MS]\n");
        return 2;
    }
    const std::string port = argv[1];
    const std::string file = argv[2];
    const size_t expected = std::strtoull(argv[3], nullptr, 10);
    const int idleMs = argc == 5 ? std::atoi(argv[4]) : 3000;

    snd_rawmidi_t* input = nullptr;
    if (int error = snd_rawmidi_open(&input, nullptr, port.c_str(), SND_RAWMIDI_NONBLOCK);
        error < 0)
    {
        std::fprintf(stderr, "midi-receive: cannot open %s: %s\n", port.c_str(),
                     snd_strerror(error));
        return 1;
    }
    snd_rawmidi_params_t* params = nullptr;
    snd_rawmidi_params_alloca(&params);
    snd_rawmidi_params_current(input, params);
    snd_rawmidi_params_set_buffer_size(input, params, kBufferSize);
    if (int error = snd_rawmidi_params(input, params); error < 0)
    {
        std::fprintf(stderr, "midi-receive: cannot set the buffer: %s\n", snd_strerror(error));
        return 1;
    }
    std::ofstream(file + ".ready").put('\n');

    std::vector<unsigned char> received;
    received.reserve(expected);
    std::vector<unsigned char> chunk(65536);
    const int descriptors = snd_rawmidi_poll_descriptors_count(input);
    std::vector<pollfd> polls(static_cast<size_t>(descriptors));
    snd_rawmidi_poll_descriptors(input, polls.data(), static_cast<unsigned>(descriptors));

    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
    while (received.size() < expected)
    {
        const int limit = received.empty() ? kFirstByteLimitMs : idleMs;
        if (poll(polls.data(), polls.size(), limit) <= 0)
        {
            break;
        }
        const ssize_t count = snd_rawmidi_read(input, chunk.data(), chunk.size());
        if (count == -EAGAIN)
        {
            continue;
        }
        if (count < 0)
        {
            std::fprintf(stderr, "midi-receive: %s\n", snd_strerror(static_cast<int>(count)));
            break;
        }
        last = std::chrono::steady_clock::now();
        if (received.empty())
        {
            first = last;
        }
        received.insert(received.end(), chunk.begin(), chunk.begin() + count);
    }

    snd_rawmidi_status_t* status = nullptr;
    snd_rawmidi_status_alloca(&status);
    snd_rawmidi_status(input, status);
    const size_t xruns = snd_rawmidi_status_get_xruns(status);
    snd_rawmidi_close(input);

    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(received.data()),
              static_cast<std::streamsize>(received.size()));
    std::printf("bytes=%zu span_us=%lld xruns=%zu\n", received.size(),
                received.empty() ? 0LL : Microseconds(first, last), xruns);
    return out ? 0 : 1;
}
