/*
 * Fills the two port lists from the MIDI devices and selects the pedal's ports by name.
 * ScanMidiPorts rebuilds the lists and tries the table's names, numbered for this instance;
 * ReselectRunPorts searches the lists as they stand, so it needs a fresh scan first. StartUpdate
 * opens a device by its position in the list, so entries must be added in device order with none
 * left out.
 */
#include "app/PortDiscovery.h"

#include "app/CV2xUpdatorDlg.h"

#include <algorithm>

// The first name is the one the pedal's driver reports in Japanese; this platform's device names
// are UTF-8, so it stands here in UTF-8 with the same characters.
const char* const g_portNames[3] = {
    "USB オーディオ デバイス",
    "USB Audio Device",
    "KELO TX Zuze Series",
};

// Names must match whole, and the last match wins: with matches at entries 1 and 3 the result is
// 3, with none it is -1.
int LastPortNamed(IUpdaterView& view, Control list, std::span<const std::string> names)
{
    int found = -1;
    for (int entry = 0; entry < view.PortCount(list); ++entry)
    {
        const std::string text = view.PortName(list, entry);
        if (std::find(names.begin(), names.end(), text) != names.end())
        {
            found = entry;
        }
    }
    return found;
}

namespace
{
bool SelectLastPortNamed(IUpdaterView& view, Control list, std::span<const std::string> names)
{
    const int entry = LastPortNamed(view, list, names);
    if (entry >= 0)
    {
        view.SelectPort(list, entry);
    }
    return entry >= 0;
}
} // namespace

bool CV2xUpdatorDlg::ScanMidiPorts()
{
    char name[CDxMidiOut::kNameBufferSize];
    m_view.ClearPortList(Control::OutPortList);
    for (uint32_t device = 0; device < m_midiOut.GetDeviceCount(); ++device)
    {
        m_midiOut.GetDeviceName(static_cast<int>(device), name);
        m_view.AddPortName(Control::OutPortList, name);
    }
    m_view.ClearPortList(Control::InPortList);
    for (uint32_t device = 0; device < m_midiIn.GetDeviceCount(); ++device)
    {
        m_midiIn.GetDeviceName(static_cast<int>(device), name);
        m_view.AddPortName(Control::InPortList, name);
    }

    const int instance = m_app.GetInstanceNumber();
    const std::string expected[3] = {NumberedName(g_portNames[0], instance),
                                     NumberedName(g_portNames[1], instance),
                                     NumberedName(g_portNames[2], instance)};
    // Both searches run before the results are combined; joined directly with &&, a missing output
    // would leave the input unselected.
    const bool outFound = SelectLastPortNamed(m_view, Control::OutPortList, expected);
    const bool inFound = SelectLastPortNamed(m_view, Control::InPortList, expected);
    return outFound && inFound;
}

bool CV2xUpdatorDlg::ReselectRunPorts()
{
    const int out = LastPortNamed(m_view, Control::OutPortList, std::span(&m_runOutPort, 1));
    const int in = LastPortNamed(m_view, Control::InPortList, std::span(&m_runInPort, 1));
    // Nothing is selected until both are found, so a half match leaves the scan's selection alone.
    if (out < 0 || in < 0)
    {
        return false;
    }
    m_view.SelectPort(Control::OutPortList, out);
    m_view.SelectPort(Control::InPortList, in);
    return true;
}
