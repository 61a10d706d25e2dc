// Radio model of the simulated 6 GHz backhaul. Pure functions, no state:
// everything the medium knows about how well one node hears another.
// The model, its numbers and where they come from are described in
// sim/medium/README.md; keep the two in step.
#pragma once

#include <array>

constexpr int SIM_PATTERN_COUNT = 4;     // 0..2 directional sectors, 3 omni
constexpr int SIM_PATTERN_OMNI = 3;
constexpr int SIM_MCS_COUNT = 14;        // 802.11be MCS 0..13

struct radio_params {
    double tx_power_dbm = 18.0;          // conducted power per transmitter
    double sector_gain_dbi = 8.0;        // peak gain of patterns 0..2
    double sector_beamwidth_deg = 70.0;  // 3 dB beamwidth of one sector
    double front_to_back_db = 15.0;      // floor of the sector pattern below its peak
    double omni_gain_dbi = 2.0;          // pattern 3
    double frequency_ghz = 6.115;        // centre of a 320 MHz channel in U-NII-5..8
    double bandwidth_mhz = 320.0;
    double noise_figure_db = 7.0;
    double wall_loss_db = 5.0;           // one interior wall
    double breakpoint_m = 5.0;           // log-distance breakpoint
    double mac_efficiency = 0.75;        // MAC goodput / PHY rate with A-MPDU aggregation
    double visibility_snr_db = 4.0;      // a peer is listed when omni-to-omni SNR reaches MCS 0
};

// Gain in dBi of `pattern` toward a direction `bearing_deg` (world frame) for a
// node whose heading is `heading_deg`. Sector k points at heading + 120·k.
double radio_gain_dbi(const radio_params &p, int pattern, double heading_deg, double bearing_deg);

// Path loss in dB over `distance_m` through `walls` walls, plus `extra_db`.
double radio_path_loss_db(const radio_params &p, double distance_m, int walls, double extra_db);

// Thermal noise of the channel plus the receiver's noise figure, in dBm.
double radio_noise_floor_dbm(const radio_params &p);

// Index of the highest MCS whose SNR threshold `snr_db` meets, or -1 (no link).
int radio_mcs_for_snr(double snr_db);

// PHY rate of `mcs` for one spatial stream at 320 MHz, 0.8 µs GI, in Mbit/s.
double radio_phy_rate_mbps(int mcs);

// MAC-level throughput in kbit/s at `snr_db` (0 below MCS 0).
double radio_throughput_kbps(const radio_params &p, double snr_db);

struct radio_endpoint {
    double x = 0;
    double y = 0;
    double heading_deg = 0;
};

// SNR of the link a→b when a transmits with `tx_pattern` and b receives with
// `rx_pattern`, through `walls` walls and `extra_db` of further loss.
double radio_link_snr_db(const radio_params &p, const radio_endpoint &a, int tx_pattern,
                         const radio_endpoint &b, int rx_pattern, int walls, double extra_db);

// The SNR thresholds of radio_mcs_for_snr, exposed for the documentation test.
const std::array<double, SIM_MCS_COUNT> &radio_mcs_snr_thresholds();
