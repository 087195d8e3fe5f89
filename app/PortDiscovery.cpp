#include "app/CV2xUpdatorDlg.h"

#include <string>

// The first name is the one the pedal's driver reports in Japanese; this platform's device names
// are UTF-8, so it stands here in UTF-8 with the same characters.
const char* const g_portNames[3] = {
    "USB オーディオ デバイス",
    "USB Audio Device",
    "KELO TX Zuze Series",
};

namespace
{
// Selects the last entry whose whole text equals one of the expected names.
bool SelectPedalPort(IUpdaterView& view, Control list, const std::string (&expected)[3])
{
    bool found = false;
    for (int entry = 0; entry < view.PortCount(list); ++entry)
    {
        const std::string text = view.PortName(list, entry);
        for (const std::string& name : expected)
        {
            if (text == name)
            {
                view.SelectPort(list, entry);
                found = true;
                break;
            }
        }
    }
    return found;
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
    const bool outFound = SelectPedalPort(m_view, Control::OutPortList, expected);
    const bool inFound = SelectPedalPort(m_view, Control::InPortList, expected);
    return outFound && inFound;
}
