// The medium's run-time control commands.

#include <gtest/gtest.h>
#include <string>

#include "world.h"
#include "world_control.h"
#include "world_fixture.h"

// Runs the control commands in sequence on one world and checks who sees whom after each. Cut and
// restore act on both directions whatever the order of the names, while "a->b" counts from the
// first node named.
TEST(Control, CutRestoreAndVisibilityChangeWhoSeesWhomAndNonsenseIsRefused)
{
    sim_world w;
    load(w, SPREAD);
    auto sees = [&](int i, int j) { return sim_sees(w, i, j); };
    ASSERT_TRUE(sees(1, 2));
    std::string error;
    EXPECT_EQ(sim_control(w, "cut c b", error), 0);
    EXPECT_FALSE(sees(1, 2));
    EXPECT_FALSE(sees(2, 1));
    EXPECT_EQ(sim_control(w, "restore b c", error), 0);
    EXPECT_TRUE(sees(2, 1));
    EXPECT_EQ(sim_control(w, "visibility c b a->b", error), 0); // c lists b only
    EXPECT_TRUE(sees(2, 1));
    EXPECT_FALSE(sees(1, 2));
    // Refused commands return -1; the valid noise command after them must still take effect.
    for (const char *bad : {"cut a", "cut a zz", "noise -1", "noise x", "visibility a b sideways", "walls a b 9999", "dance"})
        EXPECT_EQ(sim_control(w, bad, error), -1) << bad;
    EXPECT_EQ(sim_control(w, "noise 2.5", error), 0);
    EXPECT_EQ(w.noise_sigma_db, 2.5);
}
