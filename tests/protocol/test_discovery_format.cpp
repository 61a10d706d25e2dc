// Discovery datagrams as both daemons build and read them.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "orvik_protocol.h"

namespace {

// Pins the discovery wire format from both ends: the exact query bytes, the fixed-size replies the
// builders produce, and how queries and reply lines are recognised. The builder tests compare
// whole datagrams, filler included, while the reader tests run tables of accepted and rejected
// texts. The tests share no state and can run in any order.
TEST(DiscoveryQuery, IsExactlyFourBytes)
{
    const unsigned char expected[] = {0x49, 0x50, 0x3F, 0x00};
    ASSERT_EQ(ORVIK_DISCOVERY_QUERY_LEN, sizeof expected);
    EXPECT_EQ(0, std::memcmp(ORVIK_DISCOVERY_QUERY, expected, sizeof expected));
}

// The 0xAA fill exposes filler bytes the builder fails to write. The line here is 34 characters
// long, so bytes 34 to 37 must have become zero.
TEST(DiscoveryReply, IsTheLineAndZeroFillerIn38Bytes)
{
    unsigned char datagram[ORVIK_DISCOVERY_REPLY_LEN];
    std::memset(datagram, 0xAA, sizeof datagram);
    orvik_build_discovery_reply(datagram, "192.168.1.20", "aa:bb:cc:00:11:22", 2, 1);
    const std::string line = "192.168.1.20,aa:bb:cc:00:11:22,2,1";
    EXPECT_EQ(0, std::memcmp(datagram, line.data(), line.size()));
    for (size_t i = line.size(); i < sizeof datagram; ++i)
        EXPECT_EQ(datagram[i], 0) << "byte " << i;
}

// The longest regular line is 15 + 1 + 17 + 2 + 2 = 37 characters, which leaves byte 37 for the
// terminator. With index 10 the line would need 38, so its last digit is dropped and the index
// reads as 1.
TEST(DiscoveryReply, LongestLineFillsAllButTheTerminator)
{
    unsigned char datagram[ORVIK_DISCOVERY_REPLY_LEN];
    orvik_build_discovery_reply(datagram, "255.255.255.255", "aa:bb:cc:dd:ee:ff", 2, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(datagram)), "255.255.255.255,aa:bb:cc:dd:ee:ff,2,0");
    EXPECT_EQ(datagram[37], 0);
    // A longer line is cut to 37 characters, never written past the datagram.
    orvik_build_discovery_reply(datagram, "255.255.255.255", "aa:bb:cc:dd:ee:ff", 2, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(datagram)), "255.255.255.255,aa:bb:cc:dd:ee:ff,2,1");
}

// The prefix adds 6 characters to a 34-character line, so bytes 40 to 63 must be zero.
TEST(AliveReply, Is64BytesBeginningWithAlive)
{
    unsigned char datagram[ORVIK_ALIVE_REPLY_LEN];
    std::memset(datagram, 0xAA, sizeof datagram);
    orvik_build_alive_reply(datagram, "192.168.1.20", "aa:bb:cc:00:11:22", 2, 0);
    const std::string line = "alive-192.168.1.20,aa:bb:cc:00:11:22,2,0";
    EXPECT_EQ(0, std::memcmp(datagram, line.data(), line.size()));
    for (size_t i = line.size(); i < sizeof datagram; ++i)
        EXPECT_EQ(datagram[i], 0) << "byte " << i;
}

// Leading question marks are skipped and a zero byte ends the text, so "\0IP?" holds no token at
// all. Rows with an embedded zero pass an explicit length, because a plain literal would stop at
// that zero.
TEST(QueryRecognition, FirstTokenBetweenQuestionMarksDecides)
{
    struct Case {
        std::string datagram;
        orvik_query_kind kind;
    } cases[] = {
        {std::string("IP?\0", 4), ORVIK_QUERY_DISCOVERY},
        {"IP", ORVIK_QUERY_DISCOVERY},
        {"IP?and more text", ORVIK_QUERY_DISCOVERY},
        {"??IP?", ORVIK_QUERY_DISCOVERY},
        {std::string("IP\0garbage", 10), ORVIK_QUERY_DISCOVERY},
        {"ALIVE", ORVIK_QUERY_ALIVE},
        {"ALIVE?", ORVIK_QUERY_ALIVE},
        {"?", ORVIK_QUERY_NONE},
        {"", ORVIK_QUERY_NONE},
        {"IPX?", ORVIK_QUERY_NONE},
        {"ip?", ORVIK_QUERY_NONE},
        {"hello", ORVIK_QUERY_NONE},
        {std::string("\0IP?", 4), ORVIK_QUERY_NONE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(orvik_classify_query(c.datagram.data(), c.datagram.size()), c.kind) << c.datagram;
}

TEST(ReplyLineParse, TakesFourFieldsOrNothing)
{
    struct Case {
        const char *line;
        bool parsed;
        const char *ip;
        const char *mac;
        int radioidx;
        int eth_index;
    } cases[] = {
        {"192.168.1.20,AA:BB:CC:00:11:22,2,0", true, "192.168.1.20", "AA:BB:CC:00:11:22", 2, 0},
        {"192.168.1.20,aa:bb:cc:00:11:33,2,1 trailing", true, "192.168.1.20", "aa:bb:cc:00:11:33", 2, 1},
        {"1234567890123456,aa:bb:cc:00:11:22,2,0", false, "", "", 0, 0}, // first field too long
        {",aa:bb:cc:00:11:22,2,0", false, "", "", 0, 0},                 // node without an address yet
        {"192.168.1.20,,2,0", false, "", "", 0, 0},                       // empty MAC
        {"hello", false, "", "", 0, 0},
        {"192.168.1.20,aa:bb:cc:00:11:22,2", false, "", "", 0, 0},
        {"192.168.1.20,aa:bb:cc:00:11:22,99999999999,0", false, "", "", 0, 0},
        {"alive-192.168.1.20,aa:bb:cc:00:11:22,2,0", false, "", "", 0, 0},
    };
    for (const Case &c : cases) {
        char ip[ORVIK_IP_LEN] = {};
        char mac[ORVIK_MAC_LEN] = {};
        // No row expects -5, so an accepted line whose numbers were not stored would fail the
        // comparison.
        int radioidx = -5;
        int eth_index = -5;
        ASSERT_EQ(orvik_parse_discovery_line(c.line, ip, mac, &radioidx, &eth_index), c.parsed) << c.line;
        // After a rejected line the outputs are not compared, so callers get no promise here about
        // what they hold.
        if (!c.parsed)
            continue;
        EXPECT_STREQ(ip, c.ip);
        EXPECT_STREQ(mac, c.mac);
        EXPECT_EQ(radioidx, c.radioidx);
        EXPECT_EQ(eth_index, c.eth_index);
    }
}

} // namespace
