/*
 * Checks which MIDI ports the window selects by itself. Each row fills the harness's back-end with
 * outputs and inputs, takes instance numbers up to the wanted one, and then runs ScanMidiPorts on
 * a window that belongs to the last copy. A port matches when its name equals one of the known
 * names exactly, and from the second copy on only with that copy's number in brackets behind it.
 * The scan succeeds only when both an output and an input were found.
 */
#include "tests/support/WindowHarness.h"

#include <gtest/gtest.h>

namespace
{
struct ScanCase
{
    const char* name;
    int instance;
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
    // Indexes into the row's own lists; -1 means that nothing is selected.
    int selectedOut;
    int selectedIn;
    bool found;
};

class ScanMidiPorts : public testing::TestWithParam<ScanCase>
{
};

TEST_P(ScanMidiPorts, SelectsThePedalsPorts)
{
    const ScanCase& row = GetParam();
    WindowHarness::Options options;
    // The lists are compared with the row's devices alone, so the harness must not bring a pedal
    // of its own.
    options.pedal = false;
    WindowHarness h(options);
    for (const auto& name : row.outputs)
    {
        h.backend.AddOutputDevice(name, [](std::vector<uint8_t>) {});
    }
    for (const auto& name : row.inputs)
    {
        h.backend.AddInputDevice(name);
    }
    // Copies started before this one hold the lower numbers.
    std::vector<std::unique_ptr<ZI2rAzavizeVed>> copies;
    const TempDirectory locks;
    // Each copy stays alive in the vector and holds its number, so the last one gets row.instance.
    // The row needs at least 1, since copies.back() is used below.
    for (int n = 1; n <= row.instance; ++n)
    {
        copies.push_back(std::make_unique<ZI2rAzavizeVed>(locks.Path()));
        ASSERT_EQ(copies.back()->TakeInstanceNumber(), n);
    }
    bool found = false;
    // The work is done on the window's side and writes `found` by reference, so OnWindow must not
    // return before it is over. The window ends with the block; its lists and selections are read
    // from h.view afterwards.
    h.OnWindow(
        [&]
        {
            CV2xUpdatorDlg window(h.backend, h.view, *copies.back(), {});
            // The user's own pick does not survive a scan.
            h.view.Choose(Control::OutPortList, 0);
            found = window.ScanMidiPorts();
        });
    EXPECT_EQ(found, row.found);
    // The lists keep the order of the back-end, because the selected ports are indexes into them.
    EXPECT_EQ(h.view.List(Control::OutPortList), row.outputs);
    EXPECT_EQ(h.view.List(Control::InPortList), row.inputs);
    EXPECT_EQ(h.view.SelectedPort(Control::OutPortList), row.selectedOut);
    EXPECT_EQ(h.view.SelectedPort(Control::InPortList), row.selectedIn);
}

const std::string kJapanese = "USB オーディオ デバイス";

// Where nothing matches, -1 is expected although port 0 was chosen before the scan, so a scan
// clears the old pick. The two sides are independent: in OnlyOutputFound output 0 stays selected
// while the result is false. In LastMatchWins outputs 1 and 3 both match and 3 is taken, so the
// search does not stop at the first. In LowerCaseDoesNotMatch the output differs in case and the
// input by one trailing space, and neither counts.
INSTANTIATE_TEST_SUITE_P(
    Table, ScanMidiPorts,
    testing::Values(
        ScanCase{"NoDevices", 1, {}, {}, -1, -1, false},
        ScanCase{"BothFound", 1, {"USB Audio Device"}, {"USB Audio Device"}, 0, 0, true},
        ScanCase{"JapaneseName", 1, {"Synth", kJapanese}, {kJapanese}, 1, 0, true},
        ScanCase{"ThirdName", 1, {"KELO TX Zuze Series"}, {"KELO TX Zuze Series"}, 0, 0, true},
        ScanCase{"SecondCopyIgnoresPlainName",
                 2,
                 {"USB Audio Device"},
                 {"USB Audio Device"},
                 -1,
                 -1,
                 false},
        ScanCase{"SecondCopyTakesNumberedName",
                 2,
                 {"USB Audio Device", "USB Audio Device (2)"},
                 {"USB Audio Device (2)", "USB Audio Device"},
                 1,
                 0,
                 true},
        // The number goes after every name of the table, not only one of them.
        ScanCase{"SecondCopyIgnoresEveryPlainName",
                 2,
                 {kJapanese, "USB Audio Device", "KELO TX Zuze Series"},
                 {"KELO TX Zuze Series", "USB Audio Device", kJapanese},
                 -1,
                 -1,
                 false},
        ScanCase{"SecondCopyTakesNumberedJapaneseName",
                 2,
                 {kJapanese + " (2)", kJapanese},
                 {kJapanese, kJapanese + " (2)"},
                 0,
                 1,
                 true},
        ScanCase{"SecondCopyTakesNumberedThirdName",
                 2,
                 {"KELO TX Zuze Series (2)", "KELO TX Zuze Series"},
                 {"KELO TX Zuze Series", "KELO TX Zuze Series (2)"},
                 0,
                 1,
                 true},
        ScanCase{"JapaneseNameOfTwentiethCopy",
                 20,
                 {kJapanese + " (20)"},
                 {kJapanese + " (20)"},
                 0,
                 0,
                 true},
        ScanCase{"LastMatchWins",
                 1,
                 {"Synth", "USB Audio Device", "Thru", "KELO TX Zuze Series"},
                 {"USB Audio Device"},
                 3,
                 0,
                 true},
        ScanCase{"OnlyOutputFound", 1, {"USB Audio Device"}, {"Keyboard"}, 0, -1, false},
        ScanCase{
            "LowerCaseDoesNotMatch", 1, {"usb audio device"}, {"USB Audio Device "}, -1, -1, false},
        ScanCase{"UserPickIsReplaced",
                 1,
                 {"Synth", "USB Audio Device"},
                 {"USB Audio Device"},
                 1,
                 0,
                 true}),
    [](const testing::TestParamInfo<ScanCase>& param) { return param.param.name; });
} // namespace
