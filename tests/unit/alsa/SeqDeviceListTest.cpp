/*
 * Pins down how sequencer port records become the list of devices with distinct names.
 * ArrangeDevices sorts the records and adds a number to a name that was already given out, and
 * LocationLess compares two device paths with their numbers read as numbers. The tests hand in
 * records out of order or with changed client numbers and expect the names to stay with the place
 * where a device is plugged in. Devices without a location go by client number and, in the mixed
 * list, come after those that have one.
 */
#include "midi/alsa/SeqDeviceList.h"

#include "AlsaTestSupport.h"

#include <map>

namespace
{

const std::string kPedal = "USB Audio Device";
const std::string kUsb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/";

std::vector<std::string> Names(const std::vector<SeqDevice>& devices)
{
    std::vector<std::string> names;
    for (const SeqDevice& device : devices)
    {
        names.push_back(device.name);
    }
    return names;
}

// Which name the device at each place gets.
std::map<std::string, std::string> NameByPlace(const std::vector<SeqPortRecord>& records)
{
    const std::vector<SeqDevice> devices = ArrangeDevices(records);
    std::map<std::string, std::string> names;
    for (const SeqDevice& device : devices)
    {
        for (const SeqPortRecord& record : records)
        {
            // A client can have several ports, so it takes both numbers to find the record that a
            // device came from.
            if (record.client == device.client && record.port == device.port)
            {
                // A record without a location is filed under its client number, since an empty key
                // would merge all such records into one entry.
                names[record.location.empty() ? std::to_string(record.client) : record.location] =
                    device.name;
            }
        }
    }
    return names;
}

TEST(DeviceList, ThreeIdenticalPedalsAreNumberedByTheirUsbPlace)
{
    const std::vector<SeqPortRecord> records = {
        {128, 0, "pedal-sim", ""},
        {24, 0, kPedal, kUsb + "1-3/1-3:1.1"},
        {14, 0, "Midi Through", ""},
        {20, 0, kPedal, kUsb + "1-1/1-1:1.1"},
        {28, 0, kPedal, kUsb + "1-2/1-2:1.1"},
    };
    const std::vector<SeqDevice> devices = ArrangeDevices(records);
    // Client 28 at 1-2 comes before client 24 at 1-3, so the place decides and not the client
    // number. The first of the three keeps the bare name and the others count from 2. The two
    // without a location follow, 14 before 128.
    EXPECT_EQ(devices, (std::vector<SeqDevice>{{20, 0, kPedal},
                                               {28, 0, kPedal + " (2)"},
                                               {24, 0, kPedal + " (3)"},
                                               {14, 0, "Midi Through"},
                                               {128, 0, "pedal-sim"}}));
}

TEST(DeviceList, ARestartThatChangesClientNumbersChangesNoNameAndNoPlace)
{
    // The pedal at 1-1 restarts and comes back as client 32; then the one at 1-3 as 20.
    const std::vector<std::vector<SeqPortRecord>> moments = {
        {{20, 0, kPedal, kUsb + "1-1/1-1:1.1"},
         {24, 0, kPedal, kUsb + "1-2/1-2:1.1"},
         {28, 0, kPedal, kUsb + "1-3/1-3:1.1"}},
        {{32, 0, kPedal, kUsb + "1-1/1-1:1.1"},
         {24, 0, kPedal, kUsb + "1-2/1-2:1.1"},
         {28, 0, kPedal, kUsb + "1-3/1-3:1.1"}},
        {{32, 0, kPedal, kUsb + "1-1/1-1:1.1"},
         {24, 0, kPedal, kUsb + "1-2/1-2:1.1"},
         {20, 0, kPedal, kUsb + "1-3/1-3:1.1"}},
    };
    const auto first = NameByPlace(moments[0]);
    // Checks the reference itself, as the loop below would also accept names that are stable but
    // wrong.
    EXPECT_EQ(first.at(kUsb + "1-1/1-1:1.1"), kPedal);
    EXPECT_EQ(first.at(kUsb + "1-3/1-3:1.1"), kPedal + " (3)");
    for (const auto& records : moments)
    {
        // In the third moment client 20 sits at 1-3. An order by client number would give it the
        // bare name and move all three names.
        EXPECT_EQ(NameByPlace(records), first);
        // The map says nothing about the order of the list, so that is checked apart.
        EXPECT_EQ(Names(ArrangeDevices(records)),
                  (std::vector<std::string>{kPedal, kPedal + " (2)", kPedal + " (3)"}));
    }
}

TEST(DeviceList, ClientsWithoutACardAreToldApartByClientNumber)
{
    const std::vector<SeqDevice> devices =
        ArrangeDevices({{131, 0, kPedal, ""}, {129, 1, kPedal, ""}, {130, 0, "Other", ""}});
    // The number counts devices of the same name and not places in the list: client 131 is third
    // but gets "(2)", because "Other" does not count. The port number is carried through, as port
    // 1 of client 129 shows.
    EXPECT_EQ(devices, (std::vector<SeqDevice>{
                           {129, 1, kPedal}, {130, 0, "Other"}, {131, 0, kPedal + " (2)"}}));
}

TEST(DeviceList, NamesAreKeptWholeAndComparedExactly)
{
    // Longer than 31 bytes, and in UTF-8: kept whole here; the port classes cut what they show.
    const std::string japanese = "USB \xE3\x82\xAA\xE3\x83\xBC\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xAA "
                                 "\xE3\x83\x87\xE3\x83\x90\xE3\x82\xA4\xE3\x82\xB9";
    // 39 bytes of plain ASCII, so the length is tested apart from the encoding; the Japanese name
    // has 32 bytes.
    const std::string longName = "A Very Long Pedal Board Controller Name";
    const std::vector<SeqDevice> devices = ArrangeDevices({
        {20, 0, japanese, kUsb + "1-1/1-1:1.0"},
        {21, 0, longName, kUsb + "1-2/1-2:1.0"},
        {22, 0, japanese, kUsb + "1-3/1-3:1.0"},
        {23, 0, "usb audio device", kUsb + "1-4/1-4:1.0"},
        {24, 0, kPedal + " ", kUsb + "1-5/1-5:1.0"},
        {25, 0, kPedal, kUsb + "1-6/1-6:1.0"},
    });
    // Only the second Japanese device repeats an earlier name. Another case or one trailing space
    // makes a different name, so the pedal at 1-6 still gets its bare name.
    EXPECT_EQ(Names(devices), (std::vector<std::string>{japanese, longName, japanese + " (2)",
                                                        "usb audio device", kPedal + " ", kPedal}));
}

struct PlaceCase
{
    // A pair of paths of which `before` must sort first.
    const char* name;
    std::string before;
    std::string after;

    friend void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }
};

class PlaceOrderTest : public ::testing::TestWithParam<PlaceCase>
{
};

TEST_P(PlaceOrderTest, NumbersInAPathCompareAsNumbers)
{
    const PlaceCase& c = GetParam();
    // An order used for sorting has to be strict: true one way, false the other way, and false for
    // a path against itself. Returning true for equal paths would break std::sort.
    EXPECT_TRUE(LocationLess(c.before, c.after));
    EXPECT_FALSE(LocationLess(c.after, c.before));
    EXPECT_FALSE(LocationLess(c.before, c.before));
}

// Compared as text, "1-10" would come before "1-2", because '1' is less than '2'; read as numbers,
// 2 is less than 10. The same holds behind the dot of a hub port, 1.2 against 1.10. Where one path
// is the beginning of the other, the shorter one comes first.
INSTANTIATE_TEST_SUITE_P(
    Paths, PlaceOrderTest,
    ::testing::Values(PlaceCase{"PortTwoBeforeTen", kUsb + "1-2/1-2:1.1", kUsb + "1-10/1-10:1.1"},
                      PlaceCase{"HubPorts", kUsb + "1-1/1-1.2/1-1.2:1.1",
                                kUsb + "1-1/1-1.10/1-1.10:1.1"},
                      PlaceCase{"BusOneBeforeBusTwo", "/sys/devices/pci0000:00/usb1/1-4",
                                "/sys/devices/pci0000:00/usb2/2-1"},
                      PlaceCase{"InterfaceNumbers", kUsb + "1-1/1-1:1.1", kUsb + "1-1/1-1:1.2"},
                      PlaceCase{"APrefixFirst", kUsb + "1-1", kUsb + "1-1/1-1:1.1"}),
    CaseName());

} // namespace
