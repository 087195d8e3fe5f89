#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// A second, independent walk over a package that makes the same checks as the updater's Parse,
// in the same order, and says which one failed. Its verdict must always equal Parse's.

struct SectionReport
{
    int slot = 0;
    uint32_t offset = 0; // as in the table entry: the section header's offset
    uint32_t storedLength = 0;
    uint32_t flashAddress = 0;
    uint32_t flashLength = 0;
    bool selected = false;
    bool summedKnown = false; // the section header lies inside the section and the package
    uint32_t summedLength = 0;
};

struct PackageDiagnosis
{
    bool valid = false;
    std::string why;                     // the failed check, when not valid
    std::vector<std::string> notes;      // what was passed over without failing
    bool headerValid = false;            // long enough, not too long, and with the magic
    uint8_t version = 0;                 // header byte 100, when the package reaches it
    std::vector<SectionReport> sections; // the present slots the walk reached, in slot order
};

PackageDiagnosis DiagnosePackage(std::span<const uint8_t> package, const uint8_t (&bootStamp)[4]);

// "slot 4 (MAIN)", or "slot 6" for an unnamed slot.
std::string SlotLabel(int slot);
