/*
 * Turns geometry into throughput in one chain: antenna gains at both ends and path loss give the
 * received power, subtracting the noise floor gives an SNR, the SNR selects an MCS, and the MCS
 * rate scaled by the MAC efficiency gives kbit/s. Angles are in degrees and powers in dB units
 * throughout. Nothing is stored between calls.
 */
#include "radio.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;

// Minimum SNR per MCS: the 20 MHz receiver sensitivities of 802.11ax/be
// (-82, -79, -77, -74, -70, -66, -65, -64, -59, -57, -54, -52, -49, -46 dBm)
// minus the noise they assume (-174 dBm/Hz + 73 dB + 10 dB noise figure =
// -91 dBm) minus their 5 dB implementation margin.
constexpr std::array<double, SIM_MCS_COUNT> MCS_SNR_DB = {
    4, 7, 9, 12, 16, 20, 21, 22, 27, 29, 32, 34, 37, 40};

// 1 spatial stream, 320 MHz (3920 data subcarriers), 0.8 µs GI.
constexpr std::array<double, SIM_MCS_COUNT> MCS_RATE_MBPS = {
    144.1, 288.2, 432.4, 576.5, 864.7, 1152.9, 1297.1,
    1441.2, 1729.4, 1921.6, 2161.8, 2402.0, 2594.1, 2882.4};

// Smallest angle between two directions, 0 to 180, for inputs of any size: 350 and 10 differ by
// 340, which folds to 20.
double angle_off(double a_deg, double b_deg)
{
    double d = std::fmod(std::fabs(a_deg - b_deg), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

} // namespace

double radio_gain_dbi(const radio_params &p, int pattern, double heading_deg, double bearing_deg)
{
    if (pattern < 0 || pattern >= SIM_PATTERN_OMNI)
        return p.omni_gain_dbi; // 3, and anything unknown, radiates omni
    double boresight = heading_deg + 120.0 * pattern;
    double off = angle_off(bearing_deg, boresight);
    // Parabolic main lobe: half a beamwidth off boresight costs 12 · 0.5² = 3 dB, so the defaults
    // give 8 - 3 = 5 dBi at 35 degrees. The front-to-back cap keeps the gain at -7 dBi or more.
    double drop = 12.0 * (off / p.sector_beamwidth_deg) * (off / p.sector_beamwidth_deg);
    return p.sector_gain_dbi - std::min(drop, p.front_to_back_db);
}

double radio_path_loss_db(const radio_params &p, double distance_m, int walls, double extra_db)
{
    // Distances under 1 m count as 1 m, which keeps the logarithm finite for nodes at the same
    // spot.
    double d = std::max(distance_m, 1.0);
    double loss = 40.05 + 20.0 * std::log10(p.frequency_ghz / 2.4) +
                  20.0 * std::log10(std::min(d, p.breakpoint_m));
    // The near term stops growing at the breakpoint and the steeper slope starts there from zero,
    // so the loss has no jump.
    if (d > p.breakpoint_m)
        loss += 35.0 * std::log10(d / p.breakpoint_m);
    return loss + p.wall_loss_db * walls + extra_db;
}

double radio_noise_floor_dbm(const radio_params &p)
{
    return -174.0 + 10.0 * std::log10(p.bandwidth_mhz * 1e6) + p.noise_figure_db;
}

int radio_mcs_for_snr(double snr_db)
{
    int mcs = -1;
    // Thresholds ascend, so the last one met is the highest: 15 dB passes 12 but not 16 and gives
    // MCS 3.
    for (int i = 0; i < SIM_MCS_COUNT; ++i)
        if (snr_db >= MCS_SNR_DB[i])
            mcs = i;
    return mcs;
}

double radio_phy_rate_mbps(int mcs)
{
    if (mcs < 0 || mcs >= SIM_MCS_COUNT)
        return 0.0;
    return MCS_RATE_MBPS[mcs];
}

double radio_throughput_kbps(const radio_params &p, double snr_db)
{
    return radio_phy_rate_mbps(radio_mcs_for_snr(snr_db)) * p.mac_efficiency * 1000.0;
}

double radio_link_snr_db(const radio_params &p, const radio_endpoint &a, int tx_pattern,
                         const radio_endpoint &b, int rx_pattern, int walls, double extra_db)
{
    double dx = b.x - a.x;
    double dy = b.y - a.y;
    double distance = std::sqrt(dx * dx + dy * dy);
    double bearing_ab = std::atan2(dy, dx) * 180.0 / PI;
    // This may exceed 360 degrees; angle_off folds it back.
    double bearing_ba = bearing_ab + 180.0;
    double received = p.tx_power_dbm + radio_gain_dbi(p, tx_pattern, a.heading_deg, bearing_ab) +
                      radio_gain_dbi(p, rx_pattern, b.heading_deg, bearing_ba) -
                      radio_path_loss_db(p, distance, walls, extra_db);
    return received - radio_noise_floor_dbm(p);
}

const std::array<double, SIM_MCS_COUNT> &radio_mcs_snr_thresholds()
{
    return MCS_SNR_DB;
}
