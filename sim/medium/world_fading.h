// How a link varies over time beyond the measurement noise, and how links
// share the channel's airtime:
//   - fading: a first-order autoregressive (Gauss-Markov) process on the SNR
//     in dB per directed link and pattern pair, plus an optional slower
//     shadowing process per link, both on the medium's tick clock and a pure
//     function of (seed, link, patterns, tick), so a seed repeats a run
//     whatever order the samples are taken in;
//   - airtime: max-min fair sharing of one channel between the background
//     load links declare and the measurement traffic of the tick;
//   - the expected throughput of a link under the world's SNR variation.
// The model and its sources are in sim/medium/README.md.
#pragma once

#include <cstdint>
#include <vector>

#include "world.h"

// A standard normal value that depends only on its three arguments.
double sim_fading_normal(uint64_t seed, uint64_t stream, long step);

// The AR(1) process `state` of standard deviation `sigma_db` and coherence
// time `coherence_ticks` (autocorrelation e^-1 at that lag), advanced to
// `tick`. Step 0 is drawn from the stationary distribution.
double sim_ar1_at(sim_ar1 &state, uint64_t seed, uint64_t stream, double sigma_db, double coherence_ticks,
                  long tick);

// The SNR offset in dB (fading + shadowing) of frames from i (pattern tx) at
// j (pattern rx) at the world's current tick; 0 when the world has no fading.
double sim_fade_db(sim_world &world, int i, int tx, int j, int rx);

// Standard deviation of the SNR around the mean link: fading, shadowing and
// the i.i.d. measurement noise together.
double sim_snr_spread_db(const sim_world &world);

// Expected throughput i→j in kbit/s when the SNR is the mean link's plus a
// zero-mean Gaussian of standard deviation `spread_db` (the rate is a step
// function of the SNR, so this is exact: a sum over the MCS steps).
double sim_expected_rate_kbps(const sim_world &world, int i, int tx, int j, int rx, double spread_db);

// Max-min fair airtime: `demand` holds each contender's wanted fraction of
// airtime (1 for saturated traffic); returns what each gets, the total at
// most 1.
std::vector<double> sim_airtime_shares(const std::vector<double> &demand);

// The airtime share of the measurement traffic i→j in this tick, with the
// directed links in `active` (pairs of node indices) sending measurement
// frames in the same tick on the same channel; 1 when airtime sharing is off.
double sim_measurement_share(const sim_world &world, int i, int j, const std::vector<std::pair<int, int>> &active);
