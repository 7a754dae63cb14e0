// Which record names the launcher places: record_name_is_contained, called directly.
// The device names come from the rule that the packer shares (payload/device_names.h);
// the packer's own table is in tests/packer/names_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "payload/extraction.h"

namespace {

TEST(RecordNames, DeviceNamesAndNamesThatLeaveTheDirectoryAreRefused) {
    const struct {
        const wchar_t* name;
        bool placed;
    } cases[] = {
        {L"app.dll", true},
        {L"data\\notes.txt", true},
        {L"console.txt", true},
        {L"com10", true},
        {L"lpt0.txt", true},
        {L"COM\u00B9\u00B9", true},
        {L"LPT\u00B4", true},  // an acute accent, not a superscript digit
        {L"conin", true},
        {L"conout$x", true},
        {L"CONERR$", true},
        {L"NUL", false},
        {L"data\\aux.log", false},
        {L"LPT3 .txt", false},
        {L"COM9", false},
        {L"COM\u00B9", false},
        {L"data\\com\u00B2.txt", false},
        {L"Com\u00B3 .log", false},
        {L"LPT\u00B9", false},
        {L"lpt\u00B2.x", false},
        {L"data/LPT\u00B3", false},
        {L"CONIN$", false},
        {L"conout$.txt", false},
        {L"a\\Conin$ .x\\b.txt", false},
        {L"..\\escaped.txt", false},
        {L"notes.txt:hidden", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record_name_is_contained(c.name), c.placed)
            << std::wstring(c.name).size() << " units";
    }
}

}  // namespace
