// Where the daemons find their files: the platform defaults, and the
// environment overrides that tests and the simulated mesh use.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "orvik_paths.h"

namespace {

// Checks that orvik_paths_init() works the daemon paths out from the process environment. Both the
// environment and the computed paths outlive a single test, so the fixture clears them before and
// after. A changed variable shows only after the next orvik_paths_init(), which is why the tests
// go in the order set, init, read. A variable missing from this list would leak from one test into
// the next.
const char *const OVERRIDES[] = {"ORVIK_CONF", "ORVIK_PROC_DIR", "ORVIK_LAN_CONF", "ORVIK_STATUS_FILE",
                                 "ORVIK_STATE_FILE"};

class Paths : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        for (const char *name : OVERRIDES)
            unsetenv(name);
        // Unsetting the variables is not enough: the getters would go on returning the paths
        // computed by the last init.
        orvik_paths_init();
    }
};

TEST_F(Paths, PlatformDefaultsWithoutOverrides)
{
    EXPECT_STREQ(orvik_conf_path(), "/etc/orvik.conf");
    EXPECT_STREQ(orvik_proc_dir(), "/proc/orvik");
    EXPECT_STREQ(orvik_lan_conf_path(), "/tmp/wsplcd-lan.conf");
    EXPECT_STREQ(orvik_status_file_path(), "/tmp/orvik-sa.log");
    EXPECT_STREQ(orvik_state_file_path(), "/tmp/orvik-state.json");
    char file[ORVIK_PATH_LEN];
    ASSERT_EQ(orvik_proc_file(file, "sa_list"), 0);
    EXPECT_STREQ(file, "/proc/orvik/sa_list");
}

TEST_F(Paths, OverridesReplaceEachPathAndAreForgottenOnReinit)
{
    struct Case {
        const char *variable;
        const char *(*path)();
    } cases[] = {
        {"ORVIK_CONF", orvik_conf_path},
        {"ORVIK_PROC_DIR", orvik_proc_dir},
        {"ORVIK_LAN_CONF", orvik_lan_conf_path},
        {"ORVIK_STATUS_FILE", orvik_status_file_path},
        {"ORVIK_STATE_FILE", orvik_state_file_path},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variable);
        std::string value = std::string("/run/test/") + c.variable;
        setenv(c.variable, value.c_str(), 1);
        orvik_paths_init();
        EXPECT_EQ(value, c.path());
        // The second half of the case proves that init starts from the defaults again and does not
        // keep a value whose variable is gone.
        unsetenv(c.variable);
        orvik_paths_init();
        EXPECT_NE(value, c.path());
    }
    setenv("ORVIK_PROC_DIR", "/run/test/proc", 1);
    orvik_paths_init();
    char file[ORVIK_PATH_LEN];
    ASSERT_EQ(orvik_proc_file(file, "sa_list"), 0);
    EXPECT_STREQ(file, "/run/test/proc/sa_list");
}

TEST_F(Paths, EmptyOrTooLongOverrideKeepsTheDefault)
{
    setenv("ORVIK_CONF", "", 1);
    // ORVIK_PATH_LEN characters leave no room for the terminator, so this value is one too long.
    setenv("ORVIK_STATE_FILE", std::string(ORVIK_PATH_LEN, 'x').c_str(), 1);
    orvik_paths_init();
    EXPECT_STREQ(orvik_conf_path(), "/etc/orvik.conf");
    EXPECT_STREQ(orvik_state_file_path(), "/tmp/orvik-state.json");

    // A slash and ORVIK_PATH_LEN - 2 letters make ORVIK_PATH_LEN - 1 characters, which with the
    // terminator fill a path buffer exactly.
    std::string longest = "/" + std::string(ORVIK_PATH_LEN - 2, 'y');
    setenv("ORVIK_STATE_FILE", longest.c_str(), 1);
    orvik_paths_init();
    EXPECT_EQ(longest, orvik_state_file_path());
}

TEST_F(Paths, ProcFileThatDoesNotFitIsRefused)
{
    // The directory has ORVIK_PATH_LEN - 7 characters and is itself accepted. "/sa_list" adds 8
    // and overruns the buffer, while "/x" adds 2 and fits.
    std::string dir = "/" + std::string(ORVIK_PATH_LEN - 8, 'd');
    setenv("ORVIK_PROC_DIR", dir.c_str(), 1);
    orvik_paths_init();
    char file[ORVIK_PATH_LEN];
    EXPECT_EQ(orvik_proc_file(file, "sa_list"), -1);
    EXPECT_EQ(orvik_proc_file(file, "x"), 0);
}

} // namespace
