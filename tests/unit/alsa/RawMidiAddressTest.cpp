/*
 * Checks how a card number and a sequencer port number become the name of a raw MIDI device: each
 * row goes through RawMidiAddressOf and RawMidiName and must give the row's text.
 */
#include "AlsaTestSupport.h"
#include "midi/alsa/RawMidiOut.h"

namespace
{
struct AddressCase
{
    const char* name;
    int card;
    int port;
    const char* device;
};

class RawMidiAddressTest : public ::testing::TestWithParam<AddressCase>
{
};

// The kernel numbers a card's MIDI ports 32 to a raw MIDI device, one for each subdevice.
TEST_P(RawMidiAddressTest, APortOfACardNamesItsSubstream)
{
    const AddressCase& c = GetParam();
    EXPECT_EQ(RawMidiName(RawMidiAddressOf(c.card, c.port)), c.device);
}

// The rows sit on both sides of the step between devices: port 31 is still device 0, port 32
// starts device 1, and port 33 gives 33 / 32 = 1 and 33 % 32 = 1, hence "hw:3,1,1".
INSTANTIATE_TEST_SUITE_P(Ports, RawMidiAddressTest,
                         ::testing::Values(AddressCase{"FirstPort", 1, 0, "hw:1,0,0"},
                                           AddressCase{"SecondSubdevice", 1, 1, "hw:1,0,1"},
                                           AddressCase{"LastSubdevice", 2, 31, "hw:2,0,31"},
                                           AddressCase{"SecondDevice", 0, 32, "hw:0,1,0"},
                                           AddressCase{"SecondDeviceSecondSubdevice", 3, 33,
                                                       "hw:3,1,1"}),
                         CaseName());
} // namespace
