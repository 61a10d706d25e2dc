#include "world_fading.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr uint64_t STREAM_FADING = 1ULL << 60;
constexpr uint64_t STREAM_SHADOWING = 2ULL << 60;

uint64_t mix(uint64_t x)
{
    // splitmix64's finaliser: every input bit reaches every output bit.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A uniform value in (0, 1), never 0 (the logarithm of Box-Muller needs that).
double uniform(uint64_t bits)
{
    return (static_cast<double>(bits >> 11) + 0.5) / 9007199254740992.0;
}

double normal_cdf(double z)
{
    return 0.5 * std::erfc(-z / std::sqrt(2.0));
}

} // namespace

double sim_fading_normal(uint64_t seed, uint64_t stream, long step)
{
    uint64_t h = mix(mix(seed) ^ stream);
    h = mix(h ^ static_cast<uint64_t>(step));
    double u1 = uniform(h);
    double u2 = uniform(mix(h));
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * PI * u2);
}

double sim_ar1_at(sim_ar1 &state, uint64_t seed, uint64_t stream, double sigma_db, double coherence_ticks,
                  long tick)
{
    if (state.tick < 0) {
        state.tick = 0;
        state.value = sigma_db * sim_fading_normal(seed, stream, 0);
    }
    // rho = e^(-1/Tc) per tick gives the exponential autocorrelation
    // e^(-lag/Tc); the innovation keeps the variance at sigma^2.
    double rho = coherence_ticks > 0 ? std::exp(-1.0 / coherence_ticks) : 0.0;
    double innovation = sigma_db * std::sqrt(1.0 - rho * rho);
    while (state.tick < tick) {
        state.tick++;
        state.value = rho * state.value + innovation * sim_fading_normal(seed, stream, state.tick);
    }
    return state.value;
}

double sim_fade_db(sim_world &world, int i, int tx, int j, int rx)
{
    const sim_fading &f = world.fading;
    double offset = 0;
    if (f.sigma_db > 0) {
        uint64_t link = static_cast<uint64_t>(i) * 4096 + static_cast<uint64_t>(j);
        uint64_t stream = STREAM_FADING | ((link * 4 + static_cast<uint64_t>(tx & 3)) * 4 + static_cast<uint64_t>(rx & 3));
        offset += sim_ar1_at(world.fades[stream], f.seed, stream, f.sigma_db, f.coherence_s / SIM_TICK_S,
                             world.ticks);
    }
    if (f.shadowing_db > 0) {
        // One shadowing process per link, the same both ways: it stands for
        // the obstacles between the two nodes, whatever the antennas do.
        uint64_t lo = static_cast<uint64_t>(std::min(i, j));
        uint64_t hi = static_cast<uint64_t>(std::max(i, j));
        uint64_t stream = STREAM_SHADOWING | (lo * 4096 + hi);
        offset += sim_ar1_at(world.fades[stream], f.seed, stream, f.shadowing_db,
                             f.shadowing_coherence_s / SIM_TICK_S, world.ticks);
    }
    return offset;
}

double sim_snr_spread_db(const sim_world &world)
{
    const sim_fading &f = world.fading;
    return std::sqrt(f.sigma_db * f.sigma_db + f.shadowing_db * f.shadowing_db +
                     world.noise_sigma_db * world.noise_sigma_db);
}

double sim_expected_rate_kbps(const sim_world &world, int i, int tx, int j, int rx, double spread_db)
{
    double mean = sim_link_snr_db(world, i, tx, j, rx);
    if (spread_db <= 0)
        return radio_throughput_kbps(world.radio, mean);
    const auto &threshold = radio_mcs_snr_thresholds();
    double expected = 0;
    for (int m = 0; m < SIM_MCS_COUNT; ++m) {
        double p_above_low = 1.0 - normal_cdf((threshold[m] - mean) / spread_db);
        double p_above_high = m + 1 < SIM_MCS_COUNT ? 1.0 - normal_cdf((threshold[m + 1] - mean) / spread_db) : 0.0;
        expected += (p_above_low - p_above_high) * radio_phy_rate_mbps(m) * world.radio.mac_efficiency * 1000.0;
    }
    return expected;
}

std::vector<double> sim_airtime_shares(const std::vector<double> &demand)
{
    // Water-filling: contenders wanting less than an equal split of what is
    // left get what they want; the rest split the remainder equally.
    size_t n = demand.size();
    std::vector<double> share(n, 0.0);
    std::vector<size_t> order(n);
    for (size_t k = 0; k < n; ++k)
        order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return demand[a] < demand[b]; });
    double left = 1.0;
    for (size_t k = 0; k < n; ++k) {
        double fair = left / static_cast<double>(n - k);
        double want = std::max(0.0, demand[order[k]]);
        share[order[k]] = std::min(want, fair);
        left -= share[order[k]];
    }
    return share;
}

double sim_measurement_share(const sim_world &world, int i, int j, const std::vector<std::pair<int, int>> &active)
{
    if (!world.airtime_shared)
        return 1.0;
    // One collision domain per channel: every transmitter on the channel of
    // i, background load counted at the link's lower-index end's channel.
    int channel = sim_node_channel(world, i);
    std::vector<double> demand;
    size_t self = SIZE_MAX;
    for (const auto &link : world.links)
        if (link.background_airtime > 0 && !link.cut && sim_node_channel(world, link.a) == channel)
            demand.push_back(link.background_airtime);
    for (const auto &a : active) {
        if (sim_node_channel(world, a.first) != channel)
            continue;
        if (a.first == i && a.second == j)
            self = demand.size();
        demand.push_back(1.0);
    }
    if (demand.empty() || self >= demand.size())
        return 1.0;
    return sim_airtime_shares(demand)[self];
}
