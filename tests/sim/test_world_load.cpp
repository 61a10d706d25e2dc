// Loading a world description: what is refused, the interfaces and files a
// node gets.

#include <gtest/gtest.h>
#include <string>

#include "world.h"
#include "world_fixture.h"
#include "world_load.h"

TEST(WorldLoad, RefusesBadWorlds)
{
    // The cases go from the text as a whole inward: syntax, an empty node list, a repeated name, a
    // slash in a name that serves as a path component in w.files, a MAC with non-hex digits, a
    // link to undeclared node c, an unknown visibility word, and an interface node a does not
    // have.
    const char *cases[] = {
        "not json",
        R"({"nodes": []})",
        R"({"nodes": [{"name": "a"}, {"name": "a"}]})",
        R"({"nodes": [{"name": "a/b"}]})",
        R"({"nodes": [{"name": "a", "ifaces": {"ath22": "zz:00:00:00:00:01"}}]})",
        R"({"nodes": [{"name": "a"}, {"name": "b"}], "links": [{"a": "a", "b": "c"}]})",
        R"({"nodes": [{"name": "a"}, {"name": "b"}], "links": [{"a": "a", "b": "b", "visibility": "some"}]})",
        R"({"nodes": [{"name": "a"}, {"name": "b"}], "links": [{"a": "a", "b": "b", "iface_a": "ath23"}]})",
    };
    for (const char *c : cases) {
        // A fresh world and error for each case, so nothing carries over from the one before.
        sim_world w;
        std::string error;
        EXPECT_EQ(sim_world_load(w, c, error), -1) << c;
        EXPECT_FALSE(error.empty()) << c;
    }
}

TEST(WorldLoad, Role1NodeGetsTheInterfaceItsUciOptionSelects)
{
    sim_world w;
    load(w, R"({"nodes": [{"name": "a", "role": 1, "uci_backhaul_mld": "ath2"},
                           {"name": "b", "role": 1}]})");
    EXPECT_EQ(w.nodes[0].ifaces.count("ath2"), 1u);
    EXPECT_EQ(w.nodes[1].ifaces.count("ath23"), 1u);
    EXPECT_EQ(w.nodes[1].ifaces.count("ath2"), 1u); // the radio interface exists on every node
    EXPECT_NE(w.nodes[1].ifaces["ath2"], w.nodes[1].ifaces["ath23"]);
    EXPECT_EQ(w.nodes[0].ifaces.count("ath22"), 1u);
    EXPECT_EQ(sim_node_file(w, 0, "uci/repacd.MAPConfig.BackhaulMld"), "ath2\n");
    // Without the option there is no file at all, rather than one with an empty value.
    EXPECT_FALSE(sim_node_file_exists(w, 1, "uci/repacd.MAPConfig.BackhaulMld"));
    EXPECT_EQ(sim_node_file(w, 0, "iw/ath2"), w.nodes[0].ifaces["ath2"] + "\n");
}
