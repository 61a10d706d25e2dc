// The request text as the slave reads it: "%d,%d,%15s %17s\n" semantics with
// range-checked integers.
#include <gtest/gtest.h>
#include <string>

#include "orvik_protocol.h"

namespace {

// Checks how the request parser splits a command text and which values it leaves in fields it
// could not read, then checks the command name lookup. Each row gives a text, the number of fields
// read and the resulting record. Parsing stops at the first field that fails, and what was read
// before it is kept.
TEST(RequestParse, FieldsAndResetValues)
{
    // Unread fields hold 255 for the code, -2 for the argument and empty strings. In
    // "2,99999999999,..." the code is stored, the argument does not fit an int, and the result is
    // 1 field with code 2 and argument -2.
    struct Case {
        const char *text;
        int fields;
        int code;
        int argument;
        const char *ip;
        const char *mac;
        bool mac_too_long; // the MAC word went on past 17 characters
    } cases[] = {
        {"2,1,127.0.0.1 a0:b1:c2:d3:e4:f5\n", 4, 2, 1, "127.0.0.1", "a0:b1:c2:d3:e4:f5", false},
        {"2,3,1.8.0.2 a0:b1:c2:d3:e4:f5\n", 4, 2, 3, "1.8.0.2", "a0:b1:c2:d3:e4:f5", false},
        {"8,-1,198.18.0.3 00:00:00:00:00:00\n", 4, 8, -1, "198.18.0.3", "00:00:00:00:00:00", false},
        {"5,-1,127.0.0.1\n", 3, 5, -1, "127.0.0.1", "", false},
        {"11,2", 2, 11, 2, "", "", false},
        {"11", 1, 11, -2, "", "", false},
        {"", 0, 255, -2, "", "", false},
        {"hello", 0, 255, -2, "", "", false},
        {"99999999999,1,127.0.0.1 a0:b1:c2:d3:e4:f5\n", 0, 255, -2, "", "", false},
        {"2,99999999999,127.0.0.1 a0:b1:c2:d3:e4:f5\n", 1, 2, -2, "", "", false},
        // Longer texts are cut at the field widths; the rest is read on.
        {"0,-1,1234567890123456789 aa:bb:cc:dd:ee:ff00\n", 4, 0, -1, "123456789012345", "6789", false},
        {"2,1,127.0.0.1 a0:b1:c2:d3:e4:f5:0\n", 4, 2, 1, "127.0.0.1", "a0:b1:c2:d3:e4:f5", true},
        {"2,1,127.0.0.1 a0:b1:c2:d3:e4:f5", 4, 2, 1, "127.0.0.1", "a0:b1:c2:d3:e4:f5", false},
        {"2,1,127.0.0.1 a0:b1:c2:d3:e4:f5 trailing\n", 4, 2, 1, "127.0.0.1", "a0:b1:c2:d3:e4:f5", false},
    };
    // In the row with 19 digits as address, the first 15 fill the address and the remaining "6789"
    // is taken as the MAC. The real MAC is never reached, so mac_too_long stays false.
    for (const Case &c : cases) {
        // Not initialised here, so the reset values have to come from the parser, even for empty
        // text.
        orvik_request request;
        EXPECT_EQ(orvik_parse_request(c.text, &request), c.fields) << c.text;
        EXPECT_EQ(request.code, c.code) << c.text;
        EXPECT_EQ(request.argument, c.argument) << c.text;
        EXPECT_STREQ(request.ip, c.ip) << c.text;
        EXPECT_STREQ(request.mac, c.mac) << c.text;
        EXPECT_EQ(request.mac_too_long, c.mac_too_long) << c.text;
    }
}

// Codes without a name, inside the range or outside it, give a null pointer that callers must
// check for before printing.
TEST(CommandNames, CoverTheAssignedCodes)
{
    EXPECT_STREQ(orvik_command_name(0), "ORVIK_SEND_ATH_MAC");
    EXPECT_STREQ(orvik_command_name(5), "ORVIK_STOP_TRAINING");
    EXPECT_STREQ(orvik_command_name(11), "ORVIK_SET_PATTERN_RX");
    EXPECT_EQ(orvik_command_name(3), nullptr);
    EXPECT_EQ(orvik_command_name(12), nullptr);
    EXPECT_EQ(orvik_command_name(-1), nullptr);
}

} // namespace
