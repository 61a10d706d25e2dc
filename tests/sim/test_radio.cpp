// The radio model: antenna gain per pattern, path loss, rate against SNR.

#include <gtest/gtest.h>

#include "radio.h"

TEST(RadioModel, GainOfEachPattern)
{
    radio_params p;
    struct {
        int pattern;
        double heading;
        double bearing;
        double expected;
    } cases[] = {
        {0, 0, 0, 8.0},      // boresight
        {1, 0, 120, 8.0},    // sector 1 points 120 degrees further
        {2, 0, 240, 8.0},
        {2, 90, 330, 8.0},   // heading turns every sector
        {0, 0, 180, -7.0},   // back lobe: 15 dB below the peak
        {1, 0, 300, -7.0},
        {3, 0, 0, 2.0},      // omni everywhere
        {3, 45, 200, 2.0},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(radio_gain_dbi(p, c.pattern, c.heading, c.bearing), c.expected, 1e-9)
            << "pattern " << c.pattern << " bearing " << c.bearing;
    // Gain falls off monotonically away from boresight until the floor.
    double last = 100;
    for (int off = 0; off <= 180; off += 10) {
        double g = radio_gain_dbi(p, 0, 0, off);
        EXPECT_LE(g, last);
        last = g;
    }
}

TEST(RadioModel, LossGrowsWithDistanceAndWallsAndRateWithSnr)
{
    radio_params p;
    double last = 0;
    for (double d = 1; d <= 60; d += 1) {
        double loss = radio_path_loss_db(p, d, 0, 0);
        EXPECT_GT(loss, last) << d;
        last = loss;
    }
    EXPECT_NEAR(radio_path_loss_db(p, 12, 2, 0) - radio_path_loss_db(p, 12, 0, 0), 2 * p.wall_loss_db, 1e-9);
    EXPECT_NEAR(radio_noise_floor_dbm(p), -81.95, 0.01);

    double last_rate = -1;
    for (double snr = -5; snr <= 50; snr += 0.5) {
        double rate = radio_throughput_kbps(p, snr);
        EXPECT_GE(rate, last_rate) << snr;
        last_rate = rate;
    }
    EXPECT_EQ(radio_throughput_kbps(p, 3.9), 0.0);
    EXPECT_NEAR(radio_throughput_kbps(p, 4.0), 144.1 * 750, 1e-6);
    EXPECT_NEAR(radio_throughput_kbps(p, 60), 2882.4 * 750, 1e-6);
    EXPECT_EQ(radio_mcs_for_snr(39.9), 12);
    EXPECT_EQ(radio_mcs_for_snr(40.0), 13);
}
