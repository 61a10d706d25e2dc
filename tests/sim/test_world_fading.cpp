// Time-correlated fading, shared airtime and the oracle's expected rates;
// and the promise that a world setting only `noise_db` behaves as before.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "world.h"
#include "world_fading.h"
#include "world_fixture.h"
#include "world_load.h"
#include "world_module.h"
#include "world_oracle.h"
#include "world_tools.h"

using json = nlohmann::json;

namespace {

// FNV-1a over a text: a compact fingerprint for the golden bytes below.
uint64_t fingerprint(const std::string &text)
{
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Everything a noise-only world shows after a short scripted session: the
// statistics of measurements under several pattern settings, the oracle,
// each node's state (less its wall-clock times) and the world as it stands.
std::string noise_only_session()
{
    sim_world w;
    load(w, R"({"seed": 9, "noise_db": 3,
      "nodes": [{"name": "n1", "x": 0, "heading": 0}, {"name": "n2", "x": 12, "y": 2, "heading": 170},
                {"name": "n3", "x": 5, "y": 9, "heading": 280}],
      "links": [{"a": "n1", "b": "n3", "walls": 2}]})");
    std::string out;
    for (int rx = 0; rx < 4; ++rx) {
        sim_apply_journal_line(w, 1, "cfg80211tool wifi2 set_sa_param 0 0 13 " + std::to_string(rx));
        out += measure(w, 0, 1, 4000, 60);
        out += measure(w, 2, 1, 4000, 60);
    }
    out += sim_oracle_json(w);
    for (int i = 0; i < 3; ++i) {
        json state = json::parse(sim_state_json(w, i));
        // Wall-clock seconds since the world started: they vary with the
        // machine's speed and are not what this test is about.
        state.erase("time");
        for (auto &change : state["history"])
            change["t"] = 0.0;
        out += state.dump(2);
    }
    out += sim_world_json(w);
    return out;
}

} // namespace

TEST(NoiseOnly, AWorldWithoutFadingKeysShowsTheSameBytesAsBefore)
{
    // The fingerprint was taken with the medium before fading and airtime
    // sharing existed (7313264462782449329 with the history's wall-clock times
    // of that run; 9413050315968790969 with them set to 0, as here).
    EXPECT_EQ(fingerprint(noise_only_session()), 9413050315968790969ULL);
}

namespace {

// FACING with fading on every directed link and pattern pair, no noise.
std::string facing_with_fading(const std::string &fading)
{
    std::string text = FACING;
    text.replace(text.find("\"noise_db\": 0,"), 14, "\"noise_db\": 0, \"fading\": " + fading + ",");
    return text;
}

} // namespace

TEST(Fading, TheProcessHasItsMeanVarianceAndCorrelationAtTheCoherenceTime)
{
    // sigma 5 dB, coherence 15 ticks (1.5 s); 200000 ticks are ~13000
    // coherence times, so the estimates below sit well inside their bounds.
    const double sigma = 5.0;
    const double coherence = 15.0;
    const long n = 200000;
    sim_ar1 state;
    std::vector<double> x(n);
    for (long k = 0; k < n; ++k)
        x[k] = sim_ar1_at(state, 42, 7, sigma, coherence, k);
    double mean = 0;
    for (double v : x)
        mean += v;
    mean /= n;
    double var = 0;
    for (double v : x)
        var += (v - mean) * (v - mean);
    var /= n;
    auto autocorrelation = [&](long lag) {
        double c = 0;
        for (long k = 0; k + lag < n; ++k)
            c += (x[k] - mean) * (x[k + lag] - mean);
        return c / static_cast<double>(n - lag) / var;
    };
    EXPECT_NEAR(mean, 0.0, 0.5);
    EXPECT_NEAR(std::sqrt(var), sigma, 0.5);
    EXPECT_NEAR(autocorrelation(15), std::exp(-1.0), 0.07);
    EXPECT_NEAR(autocorrelation(1), std::exp(-1.0 / 15), 0.05);
    EXPECT_LT(autocorrelation(60), 0.12);
    // Coherence at or below one tick: independent draws.
    sim_ar1 white;
    double prev = sim_ar1_at(white, 42, 8, sigma, 0, 0);
    double c = 0;
    double v2 = 0;
    for (long k = 1; k < n; ++k) {
        double v = sim_ar1_at(white, 42, 8, sigma, 0, k);
        c += v * prev;
        v2 += v * v;
        prev = v;
    }
    EXPECT_NEAR(c / v2, 0.0, 0.05);
}

TEST(Fading, TheSeedRepeatsTheValuesWhateverTicksWereSampled)
{
    // One process read at every tick, one only at some: equal where both were read.
    sim_ar1 every;
    sim_ar1 sparse;
    for (long k = 0; k <= 300; ++k) {
        double a = sim_ar1_at(every, 5, 99, 4.0, 12.0, k);
        if (k % 37 == 0) {
            EXPECT_EQ(a, sim_ar1_at(sparse, 5, 99, 4.0, 12.0, k)) << "tick " << k;
        }
    }
    // Whole measurements: the same fading seed gives the same statistics,
    // another seed other statistics, and fading moves the rate off the mean link.
    auto run = [](int seed) {
        sim_world w;
        load(w, facing_with_fading("{\"sigma_db\": 6, \"coherence_s\": 1, \"seed\": " + std::to_string(seed) + "}")
                    .c_str());
        std::string out;
        for (int window = 0; window < 5; ++window)
            out += measure(w, 0, 1, 600, 60);
        return out;
    };
    EXPECT_EQ(run(1), run(1));
    EXPECT_NE(run(1), run(2));
    sim_world still;
    load(still, FACING);
    std::string mean_link = measure(still, 0, 1, 600, 60);
    sim_world faded;
    load(faded, facing_with_fading("{\"sigma_db\": 6, \"coherence_s\": 1}").c_str());
    stats_line a;
    stats_line b;
    ASSERT_EQ(parse_stats(mean_link, a), 7);
    ASSERT_EQ(parse_stats(measure(faded, 0, 1, 600, 60), b), 7);
    EXPECT_NE(a.avg_ma, b.avg_ma);
}

TEST(Fading, ShadowingIsOneProcessPerLinkSharedByDirectionsAndPatterns)
{
    sim_world w;
    load(w, facing_with_fading("{\"shadowing_db\": 4, \"shadowing_coherence_s\": 20}").c_str());
    for (int tick = 0; tick < 50; tick += 7) {
        w.ticks = tick;
        double ab = sim_fade_db(w, 0, 0, 1, 3);
        EXPECT_EQ(ab, sim_fade_db(w, 1, 2, 0, 1));
        EXPECT_NE(ab, sim_fade_db(w, 0, 0, 2, 0));
    }
}

TEST(Fading, WorldsWithBadFadingOrBackgroundAreRefused)
{
    for (const char *bad : {"{\"sigma_db\": -1}", "{\"sigma_db\": 31}", "{\"coherence_s\": 0}",
                            "{\"shadowing_coherence_s\": -2}"}) {
        sim_world w;
        std::string error;
        EXPECT_EQ(sim_world_load(w, facing_with_fading(bad), error), -1) << bad;
    }
    sim_world w;
    std::string error;
    EXPECT_EQ(sim_world_load(w, R"({"nodes": [{"name": "a"}, {"name": "b", "x": 5}],
        "links": [{"a": "a", "b": "b", "background_airtime": 1.5}]})", error), -1);
}

TEST(Airtime, MaxMinFairSharesOfTheChannel)
{
    struct share_case {
        std::vector<double> demand;
        std::vector<double> share;
    };
    const std::vector<share_case> cases = {
        {{}, {}},
        {{1}, {1}},
        {{1, 1}, {0.5, 0.5}},
        {{0.2, 1}, {0.2, 0.8}},
        {{1, 0.2}, {0.8, 0.2}},
        {{0.6, 0.6, 1}, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
        {{0.1, 0.2, 1, 1}, {0.1, 0.2, 0.35, 0.35}},
        {{0.3, 0.3}, {0.3, 0.3}},
    };
    for (const auto &c : cases) {
        std::vector<double> got = sim_airtime_shares(c.demand);
        ASSERT_EQ(got.size(), c.share.size());
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_NEAR(got[k], c.share[k], 1e-12) << "case of " << c.demand.size() << ", contender " << k;
    }
}

TEST(Airtime, BackgroundLoadAndOverlappingMeasurementsCutTheReportedRate)
{
    const char *three = R"({"seed": 3, "noise_db": 0, %s
      "nodes": [{"name": "n1", "x": 0}, {"name": "n2", "x": 10, "heading": 180}, {"name": "n3", "y": 10}],
      "links": [{"a": "n2", "b": "n3", "background_airtime": %s}]})";
    auto world_text = [&](const char *airtime, const char *background) {
        char buf[512];
        snprintf(buf, sizeof buf, three, airtime, background);
        return std::string(buf);
    };
    auto rate = [](sim_world &w, int from, int to) {
        stats_line s;
        EXPECT_EQ(parse_stats(measure(w, from, to, 1000, 10), s), 7);
        return s.avg_ma;
    };
    sim_world alone;
    load(alone, world_text("", "0").c_str());
    int full = rate(alone, 0, 1);
    ASSERT_GT(full, 0);
    // n2-n3 keeps 40 % of the airtime busy: n1->n2 measures 60 % of the rate.
    sim_world busy;
    load(busy, world_text("", "0.4").c_str());
    EXPECT_NEAR(rate(busy, 0, 1), 0.6 * full, 1.0);
    // Busier than an equal split: the measurement still gets half.
    sim_world saturated;
    load(saturated, world_text("", "0.9").c_str());
    EXPECT_NEAR(rate(saturated, 0, 1), 0.5 * full, 1.0);
    // Two measurements in the same ticks share the airtime; without sharing
    // each is measured as if alone (as before the airtime model existed).
    for (const char *mode : {"\"airtime\": \"shared\",", ""}) {
        sim_world w;
        load(w, world_text(mode, "0").c_str());
        std::string mac1 = sim_mac_seen(w, 1, 0);
        std::string mac2 = sim_mac_seen(w, 0, 1);
        sim_stats_request(w, 0, "1,0," + mac2);
        sim_stats_request(w, 1, "1,0," + mac1);
        for (int t = 0; t < 10; ++t) {
            w.pending_frames[0][1] += 100;
            w.pending_frames[1][0] += 100;
            sim_tick(w);
        }
        sim_stats_request(w, 0, "2,0,00:00:00:00:00:00");
        stats_line s;
        ASSERT_EQ(parse_stats(w.nodes[0].mesh_stats, s), 7);
        EXPECT_NEAR(s.avg_ma, *mode ? 0.5 * full : full, 1.0) << mode;
    }
}

TEST(Oracle, ExpectedRatesUnderFadingJoinTheMeanLinkFigures)
{
    sim_world w;
    load(w, facing_with_fading("{\"sigma_db\": 5, \"coherence_s\": 2, \"shadowing_db\": 3}").c_str());
    w.noise_sigma_db = 1.0;
    json oracle = json::parse(sim_oracle_json(w));
    double spread = std::sqrt(25.0 + 9.0 + 1.0);
    EXPECT_NEAR(oracle["snr_spread_db"].get<double>(), spread, 1e-9);
    ASSERT_EQ(oracle["pairs"].size(), 1u);
    const json &pair = oracle["pairs"][0];
    ASSERT_EQ(pair["expected_sums_kbps"].size(), 16u);
    int l = sim_node_index(w, pair["left"]);
    int r = sim_node_index(w, pair["right"]);
    // Each expected sum against a Monte-Carlo mean of the rate over the spread.
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0.0, spread);
    long best = -1;
    int best_k = 0;
    for (int k = 0; k < 16; ++k) {
        double sum = 0;
        const int draws = 20000;
        for (int d = 0; d < draws; ++d) {
            sum += radio_throughput_kbps(w.radio, sim_link_snr_db(w, l, k % 4, r, k / 4) + normal(rng));
            sum += radio_throughput_kbps(w.radio, sim_link_snr_db(w, r, k / 4, l, k % 4) + normal(rng));
        }
        long expected = pair["expected_sums_kbps"][k].get<long>();
        EXPECT_NEAR(expected, sum / draws, 0.02 * pair["sums_kbps"][0].get<double>() + 2000) << k;
        // Fading costs the strongest combinations more than it gives the weakest.
        if (k == pair["best"]["left"].get<int>() + 4 * pair["best"]["right"].get<int>()) {
            EXPECT_LT(expected, pair["sums_kbps"][k].get<long>());
        }
        if (expected > best) {
            best = expected;
            best_k = k;
        }
    }
    EXPECT_EQ(pair["expected_best"]["kbps"].get<long>(), best);
    EXPECT_EQ(pair["expected_best"]["left"].get<int>() + 4 * pair["expected_best"]["right"].get<int>(), best_k);
    EXPECT_EQ(oracle["total_kbps"]["expected_best_per_pair"].get<long>(), best);
    // The mean-link figures stay as a world without fading shows them.
    sim_world still;
    load(still, FACING);
    json plain = json::parse(sim_oracle_json(still));
    EXPECT_EQ(pair["sums_kbps"], plain["pairs"][0]["sums_kbps"]);
    EXPECT_FALSE(plain["pairs"][0].contains("expected_sums_kbps"));
    EXPECT_FALSE(plain.contains("snr_spread_db"));
}
