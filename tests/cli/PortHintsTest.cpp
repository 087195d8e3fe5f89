/*
 * Pins the exact wording of the hints about MIDI ports: for an --in or --out value that matches no
 * port, for a port that did not open, and for an empty list. The tests pass port names, a chosen
 * index and the system's reason straight to the functions, so the list is the test's own.
 */
#include "app/console/PortHints.h"

#include <gtest/gtest.h>

namespace
{
// The position in this list is the number that the hints print in brackets and that --out takes.
// "USB Audio Device (2)" therefore appears with (1) after it, and "USB Audio Device" with (3).
const std::vector<std::string> kNames = {"Midi Through Port-0", "USB Audio Device (2)", "Synth",
                                         "USB Audio Device"};

struct HintCase
{
    const char* name;
    const char* value;
    std::vector<std::string> names;
    const char* expected;
};

class UnmatchedPort : public testing::TestWithParam<HintCase>
{
};

TEST_P(UnmatchedPort, NamesTheOptionAndTheClosestPorts)
{
    const HintCase& row = GetParam();
    EXPECT_EQ(UnmatchedPortHint(kOutPorts, row.value, row.names, ""), row.expected);
}

// "usb audio devce" lacks one letter of "USB Audio Device", so number 3 comes before number 1, and
// the fourth name is left out. With a single port the text says "the number 0" instead of a range.
INSTANTIATE_TEST_SUITE_P(
    Table, UnmatchedPort,
    testing::Values(
        // The closest first, case ignored; at most three.
        HintCase{"Misspelt", "usb audio devce", kNames,
                 "--out \"usb audio devce\": no such MIDI output port.\n"
                 "The closest listed: \"USB Audio Device\" (3), \"USB Audio Device (2)\" (1), "
                 "\"Synth\" (2). Give a whole name or a number from 0 to 3 (updater-cli --list "
                 "shows them).\n"},
        HintCase{"OnlyTheCaseDiffers", "MIDI THROUGH PORT-0", kNames,
                 "--out \"MIDI THROUGH PORT-0\": no such MIDI output port.\n"
                 "Port names are compared exactly; \"Midi Through Port-0\" (0) differs only in "
                 "case.\n"},
        HintCase{"NumberBeyondTheList",
                 "1",
                 {"Synth"},
                 "--out \"1\": no such MIDI output port.\nThe closest listed: \"Synth\" (0). Give "
                 "a whole name or the number 0 (updater-cli --list shows them).\n"},
        HintCase{"NoPorts",
                 "Synth",
                 {},
                 "--out \"Synth\": no such MIDI output port.\nNo MIDI output port was found: "
                 "connect the pedal by USB, switch it on, and try again.\n"}),
    [](const testing::TestParamInfo<HintCase>& param) { return param.param.name; });

// A port that did not open: none listed (with the system's reason), none chosen, or the chosen
// one refused.
TEST(PortOpenHint, SaysWhichPortAndWhatToDo)
{
    // An index of -1 means that no port was chosen; whether the list is empty then decides between
    // the advice to connect the pedal and the advice to choose a port.
    EXPECT_EQ(PortOpenHint(kInPorts, {}, -1, "cannot open the sequencer: No such file"),
              "No MIDI input port was found: connect the pedal by USB, switch it on, and try "
              "again.\nThe MIDI system said: cannot open the sequencer: No such file.\n");
    EXPECT_EQ(PortOpenHint(kOutPorts, kNames, -1, ""),
              "None of the MIDI output ports bears a name of the pedal's; choose one with --out "
              "NAME or --out N (updater-cli --list shows them).\n");
    // Index 2 picks "Synth" from the list, and the system's reason stands before the advice.
    EXPECT_EQ(PortOpenHint(kOutPorts, kNames, 2, "cannot open hw:1,0,0: Device or resource busy"),
              "The MIDI output port \"Synth\" (2) did not open.\nThe MIDI system said: cannot open "
              "hw:1,0,0: Device or resource busy.\nAnother program may be using it: close that "
              "program, or unplug the pedal and plug it in again.\n");
}

TEST(NoPortsHint, SaysWhyWhenTheSystemSaid)
{
    EXPECT_EQ(NoPortsHint(""), "No MIDI ports were found: connect the pedal by USB, switch it on, "
                               "and list again.\n");
    // rfind from position 0 gives 0 only when the hint begins with this text; what follows it is
    // left open.
    EXPECT_EQ(NoPortsHint("cannot open the sequencer: No such file or directory")
                  .rfind("No MIDI ports: the MIDI system could not be asked for them.\nThe MIDI "
                         "system said: cannot open the sequencer: No such file or directory.\n",
                         0),
              0u);
}
} // namespace
