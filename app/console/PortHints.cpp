/*
 * Builds the advice that updater-cli prints when a MIDI port is missing, unmatched or fails to
 * open. The hint builders are plain functions from the port names, the user's choice and the
 * system's reason to finished text, so they touch no device and print nothing. The reasons gather
 * in a mutex-guarded list that back-end threads may fill while the main thread reads it. When a
 * port fails to open, the view wrapper collects names, selection and latest reason, writes the
 * hint, then passes the event on.
 */
#include "app/console/PortHints.h"

#include <algorithm>
#include <numeric>

namespace
{
// How many of the closest names a hint lists.
constexpr size_t kClosestShown = 3;

// ASCII letters only: port names are UTF-8, and their other bytes stay as they are.
std::string Folded(const std::string& text)
{
    std::string folded = text;
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](char c)
                   { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return folded;
}

// The number of single-byte insertions, deletions and replacements between the two.
size_t EditDistance(const std::string& a, const std::string& b)
{
    // One row of the distance table is enough: row[j] is the distance from the first i bytes of a
    // to the first j bytes of b. With i at 0 that is j insertions.
    std::vector<size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), size_t{0});
    for (size_t i = 1; i <= a.size(); ++i)
    {
        // Keeps the previous row's value at j - 1, which the inner loop overwrites before it is
        // needed. For "ab" against "b" the row goes from 0 1 to 1 1 to 2 1, so the distance is 1.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j)
        {
            const size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The index must lie within names; it is not checked here. The number in brackets is the one the
// user can give instead of the name.
std::string Listed(const std::vector<std::string>& names, size_t index)
{
    return "\"" + names[index] + "\" (" + std::to_string(index) + ")";
}

std::string SystemSays(const std::string& reason)
{
    return reason.empty() ? std::string() : "The MIDI system said: " + reason + ".\n";
}

std::string ConnectThePedal(const PortDirection& direction)
{
    return std::string("No MIDI ") + direction.noun +
           " port was found: connect the pedal by USB, switch it on, and try again.\n";
}
} // namespace

void MidiFailures::Add(const std::string& reason)
{
    std::lock_guard lock(m_mutex);
    m_reasons.push_back(reason);
}

std::string MidiFailures::First() const
{
    std::lock_guard lock(m_mutex);
    // The copy is made while the lock is held, so a later Add that moves the list's storage cannot
    // disturb it.
    return m_reasons.empty() ? std::string() : m_reasons.front();
}

std::string MidiFailures::Last() const
{
    std::lock_guard lock(m_mutex);
    return m_reasons.empty() ? std::string() : m_reasons.back();
}

std::string NoPortsHint(const std::string& reason)
{
    if (reason.empty())
    {
        return "No MIDI ports were found: connect the pedal by USB, switch it on, and list "
               "again.\n";
    }
    std::string hint =
        "No MIDI ports: the MIDI system could not be asked for them.\n" + SystemSays(reason);
#if !defined(_WIN32)
    hint += "The ALSA sequencer needs the snd-seq kernel module and access to /dev/snd/seq.\n";
#endif
    return hint;
}

std::string UnmatchedPortHint(const PortDirection& direction, const std::string& value,
                              const std::vector<std::string>& names, const std::string& reason)
{
    std::string hint = std::string(direction.option) + " \"" + value + "\": no such MIDI " +
                       direction.noun + " port.\n";
    // Returning here also keeps names.size() - 1 below from wrapping round at zero.
    if (names.empty())
    {
        return hint + ConnectThePedal(direction) + SystemSays(reason);
    }
    const std::string wanted = Folded(value);
    // Expects that an exact match has already been tried, because an identical name would be
    // reported here too.
    for (size_t i = 0; i < names.size(); ++i)
    {
        if (Folded(names[i]) == wanted)
        {
            return hint + "Port names are compared exactly; " + Listed(names, i) +
                   " differs only in case.\n";
        }
    }
    // Positions are sorted rather than names, so each hint can still show the port's number. The
    // stable sort leaves equally close names in list order.
    std::vector<size_t> order(names.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) {
                         return EditDistance(Folded(names[a]), wanted) <
                                EditDistance(Folded(names[b]), wanted);
                     });
    hint += "The closest listed: ";
    for (size_t shown = 0; shown < std::min(kClosestShown, order.size()); ++shown)
    {
        hint += (shown == 0 ? "" : ", ") + Listed(names, order[shown]);
    }
    // A single port gets "the number 0" instead of a range; three ports give "from 0 to 2".
    hint += ". Give a whole name or " +
            (names.size() == 1 ? std::string("the number 0")
                               : "a number from 0 to " + std::to_string(names.size() - 1)) +
            " (updater-cli --list shows them).\n";
    return hint;
}

std::string PortOpenHint(const PortDirection& direction, const std::vector<std::string>& names,
                         int chosen, const std::string& reason)
{
    if (names.empty())
    {
        return ConnectThePedal(direction) + SystemSays(reason);
    }
    // Covers no selection, given as a negative number, and a stale one past the end; beyond this
    // check the index is valid for Listed.
    if (chosen < 0 || static_cast<size_t>(chosen) >= names.size())
    {
        return "None of the MIDI " + std::string(direction.noun) +
               " ports bears a name of the pedal's; choose one with " + direction.option +
               " NAME or " + direction.option + " N (updater-cli --list shows them).\n";
    }
    return "The MIDI " + std::string(direction.noun) + " port " +
           Listed(names, static_cast<size_t>(chosen)) + " did not open.\n" + SystemSays(reason) +
           "Another program may be using it: close that program, or unplug the pedal and plug "
           "it in again.\n";
}

// Each name's place in the result must equal its port number, since the hints use one as the
// other.
std::vector<std::string> PortNames(IUpdaterView& view, Control list)
{
    std::vector<std::string> names;
    for (int i = 0; i < view.PortCount(list); ++i)
    {
        names.push_back(view.PortName(list, i));
    }
    return names;
}

void PortHintView::PortOpenFailed(Control list)
{
    // Takes the latest reason, the nearest to this failure, and flushes before the wrapped view
    // acts on the event.
    m_err << PortOpenHint(list == Control::InPortList ? kInPorts : kOutPorts,
                          PortNames(View(), list), View().SelectedPort(list), m_failures.Last())
          << std::flush;
    ForwardingView::PortOpenFailed(list);
}
