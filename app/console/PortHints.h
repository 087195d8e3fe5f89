#pragma once

// What the terminal program adds when MIDI ports are missing, do not open, or are not found by
// the name or number that the user gave: which port, the system's reason when it gave one,
// the closest listed names, and what to do. The described error texts come first, unchanged.

#include "app/ForwardingView.h"

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// The reasons that the MIDI system gave for failed calls, from any thread.
class MidiFailures
{
public:
    void Add(const std::string& reason);
    // Empty when the system gave none.
    std::string First() const;
    std::string Last() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_reasons;
};

// One direction of ports as the user names them.
struct PortDirection
{
    const char* option; // "--in" or "--out"
    const char* noun;   // "input" or "output"
};
inline constexpr PortDirection kInPorts{"--in", "input"};
inline constexpr PortDirection kOutPorts{"--out", "output"};

// `--list` found no port in either direction; `reason` is the system's, or empty.
std::string NoPortsHint(const std::string& reason);

// The option's value named no listed port: says so, and points to a name that differs only in
// case or to the closest names (case ignored).
std::string UnmatchedPortHint(const PortDirection& direction, const std::string& value,
                              const std::vector<std::string>& names, const std::string& reason);

// The run's port did not open: none was listed, none was chosen, or the chosen one refused.
std::string PortOpenHint(const PortDirection& direction, const std::vector<std::string>& names,
                         int chosen, const std::string& reason);

// Adds the hint to a port that did not open, after the view has shown its error.
class PortHintView : public ForwardingView
{
public:
    PortHintView(IUpdaterView& view, std::ostream& err, const MidiFailures& failures)
        : ForwardingView(view), m_err(err), m_failures(failures)
    {
    }

    void PortOpenFailed(Control list) override;

private:
    std::ostream& m_err;
    const MidiFailures& m_failures;
};

// The names in `list`, in its order.
std::vector<std::string> PortNames(IUpdaterView& view, Control list);
