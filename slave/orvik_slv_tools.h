// Every command text the slave hands to the platform's tools through the
// shell: cfg80211tool (smart-antenna parameters), athdiag (the parallel-mode
// register), iw (channel and interface MAC) and uci (the backhaul MLD).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t ORVIK_TOOL_COMMAND_LEN = 1024;

// Sub-codes of "cfg80211tool wifi2 set_sa_param".
constexpr int ORVIK_SA_RX_PATTERN = 13;         // reception pattern of the radio
constexpr int ORVIK_SA_TX_DEFAULT_PATTERN = 14; // transmission pattern toward any station
constexpr int ORVIK_SA_TX_PATTERN = 15;         // transmission pattern toward one station
constexpr int ORVIK_SA_IS_MESH = 27;            // marks one station as a mesh peer

// Radio-wide parameter: "cfg80211tool wifi2 set_sa_param 0 0 <sub-code> <value>\n"
// into `command` (ORVIK_TOOL_COMMAND_LEN bytes).
void orvik_tool_radio_param(char *command, int sub_code, int32_t value);
// Per-station parameter, the station named by `mac` (six colon-separated hex
// pairs, checked by the caller): "cfg80211tool wifi2 set_sa_param
// 0x100<high> 0x<low> <sub-code> <value>\n" into `command`
// (ORVIK_TOOL_COMMAND_LEN bytes).
void orvik_tool_station_param(char *command, const char *mac, int sub_code, int32_t value);
// "aa:bb:cc:dd:ee:ff" -> high "aabb" (5 bytes), low "ccddeeff" (9 bytes);
// both outputs are given zeroed by the caller.
void orvik_split_mac(const char *mac, char *high, char *low);

// Parallel mode: one register write on the 5 GHz radio.
constexpr const char *ORVIK_TOOL_PARALLEL_MODE = "athdiag --wifi=2 --set --address=0x00A8F028 --value=0x03000000\n";
// The backhaul interface's information; its "channel" line holds the channel.
constexpr const char *ORVIK_TOOL_CHANNEL_QUERY = "iw dev ath2 info";
// Names the backhaul MLD interface when the node has one.
constexpr const char *ORVIK_TOOL_BACKHAUL_MLD_QUERY = "uci get repacd.MAPConfig.BackhaulMld";
// "iw dev <ifname> info" into `command` (`size` bytes): the interface's
// information, its MAC among it.
void orvik_tool_interface_info(char *command, std::size_t size, const char *ifname);
