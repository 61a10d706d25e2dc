/*
 * Builds command texts for the wireless tools and runs none of them. The per-station form first
 * splits the MAC into two hex numbers; a text too long for its buffer is cut, not overrun.
 */
#include "orvik_slv_tools.h"

#include <cstdio>

void orvik_tool_radio_param(char *command, int sub_code, int32_t value)
{
    snprintf(command, ORVIK_TOOL_COMMAND_LEN, "cfg80211tool wifi2 set_sa_param 0 0 %d %d\n", sub_code, value);
}

void orvik_split_mac(const char *mac, char *high, char *low)
{
    int digits = 0;
    int low_at = 0;
    // The 17 characters and the terminator: the terminator ends the low part.
    for (int i = 0; i < 18; ++i) {
        char c = mac[i];
        if (c == ':')
            continue;
        // Digits 0 to 3 go to high, 4 to 11 to low, and the terminator lands in low[8]; high gets
        // none here and relies on its zeroed fifth byte.
        if (digits < 4) {
            high[digits] = c;
        } else if (low_at < 9) {
            low[low_at++] = c;
        }
        ++digits;
        if (c == '\0')
            break;
    }
}

void orvik_tool_station_param(char *command, const char *mac, int sub_code, int32_t value)
{
    char high[5] = {};
    char low[9] = {};
    orvik_split_mac(mac, high, low);
    // For example, 02:11:22:33:44:55 becomes "0x1000211 0x22334455".
    snprintf(command, ORVIK_TOOL_COMMAND_LEN, "cfg80211tool wifi2 set_sa_param 0x100%s 0x%s %d %d\n", high, low,
             sub_code, value);
}

void orvik_tool_interface_info(char *command, std::size_t size, const char *ifname)
{
    snprintf(command, size, "iw dev %s info", ifname);
}
