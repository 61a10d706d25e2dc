// Loading the coordinator's settings from a configuration file.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "orvik_coordinator_config.h"
#include "orvik_utils.h"

namespace {

// Writes small configuration files, loads them and checks the resulting options together with the
// log. Most tests go through load(), which rewrites the fixture's temporary file, captures the
// output of one load and checks its result. The options record lives as long as the test, so
// values of one load carry over to the next unless the loader resets them; some tests rely on that
// and others initialise the record for each case. The last test works on files of its own and
// covers the reload that may skip reading.
class Config : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_init(LOG_INFO); // the range messages are information lines
        // Has to be a writable array, because mkstemp puts the chosen name into it. The descriptor
        // is closed at once since just the name is needed.
        char templ[] = "/tmp/orvik-conf-XXXXXX";
        int fd = mkstemp(templ);
        ASSERT_GE(fd, 0);
        close(fd);
        path = templ;
        orvik_init_config_options(&options);
    }
    void TearDown() override { unlink(path.c_str()); }

    void write_file(const std::string &text)
    {
        // Opening for writing empties the file, so a load sees nothing of the text before it.
        FILE *file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(text.c_str(), file);
        fclose(file);
    }

    // Loads `text` into `options`; returns the log.
    std::string load(const std::string &text, int expected_result = 0)
    {
        write_file(text);
        // Started after the file is written and finished before the check, so the log holds the
        // load alone and a failure message is not swallowed by the capture.
        StdoutCapture capture;
        int result = orvik_config_load_options(path.c_str(), &options);
        std::string out = capture.finish();
        EXPECT_EQ(result, expected_result) << out;
        return out;
    }

    std::string path;
    coordinator_options options {};
};

// The range tests look for these complete lines, so a change to the wording in the loader has to
// be made here too.
const char *HOUR_MESSAGE = "training_start_hour must be between 0 and 23. Set to default (0)\n";
const char *FREQUENCY_MESSAGE =
    "training_frequency_minutes must be 0 (disabled) or between 5 and 1380 (23h). Set to default (0)\n";

TEST_F(Config, DefaultsAndCommentOnlyFile)
{
    // The second line holds an equals sign but is still a comment: root stays false and the
    // defaults below survive the load.
    load("# nothing here\n#root=true\n");
    EXPECT_FALSE(options.root);
    EXPECT_STREQ(options.broadcast_address, "192.168.1.255");
    EXPECT_EQ(options.broadcast_port, 12101);
    EXPECT_EQ(options.training_start_hour, 0);
    EXPECT_EQ(options.training_frequency_minutes, 0);
}

TEST_F(Config, RootIsTrueOnlyForTheExactValue)
{
    // The value must match to the letter. A carriage return before the line feed is tolerated, but
    // a trailing blank, a capital or a comment behind the value makes it false. When the key is
    // repeated, the last line wins.
    struct Case {
        const char *file;
        bool root;
    } cases[] = {
        {"root=true\n", true},
        {"root=true\r\n", true},
        {"root=True\n", false},
        {"root=true \n", false},
        {"root=true # on\n", false},
        {"root = true\n", false},
        {"root=true\nroot=false\n", false},
        {"root=false\nroot=true\n", true},
    };
    for (const Case &c : cases) {
        // A load leaves root alone when its key is missing, as in the case written "root = true",
        // so an earlier true would otherwise carry over.
        orvik_init_config_options(&options);
        load(c.file);
        EXPECT_EQ(options.root, c.root) << c.file;
    }
}

TEST_F(Config, BroadcastAddressTakesTheFirstWord)
{
    // Blanks before the address are skipped and the word ends at the next blank, so a comment may
    // follow it. An empty value keeps the address, and a blank before the equals sign makes the
    // key unknown.
    struct Case {
        const char *file;
        const char *address;
    } cases[] = {
        {"broadcast_address=127.255.255.255\n", "127.255.255.255"},
        {"broadcast_address=  127.0.0.1 # loopback\n", "127.0.0.1"},
        {"broadcast_address=\n", "192.168.1.255"},
        // Longer than the field: refused, the previous address stays.
        {"broadcast_address=1234567890.1234567\n", "192.168.1.255"},
        {"broadcast_address =127.0.0.1\n", "192.168.1.255"},
    };
    for (const Case &c : cases) {
        orvik_init_config_options(&options);
        load(c.file);
        EXPECT_STREQ(options.broadcast_address, c.address) << c.file;
    }
}

TEST_F(Config, BroadcastPortKeepsThePreviousValueUnlessValid)
{
    struct Case {
        const char *value;
        uint16_t port;
    } cases[] = {
        {"12345", 12345}, {"1", 1}, {"65535", 65535}, {"abc", 4000}, {"", 4000},
        {"0", 4000},      {"-5", 4000}, {"65536", 4000}, {"70000", 4000}, {"99999999999", 4000},
    };
    for (const Case &c : cases) {
        // Differs from the default of 12101, so keeping the previous value can be told from
        // falling back to the default.
        options.broadcast_port = 4000;
        load(std::string("broadcast_port=") + c.value + "\n");
        // The range is checked before the value is narrowed to 16 bits: cut down, 65536 would
        // become 0 and 70000 would become 4464, but both leave 4000 in place.
        EXPECT_EQ(options.broadcast_port, c.port) << c.value;
    }
}

TEST_F(Config, TrainingHourAndFrequencyRanges)
{
    // Both ends of each range are tried with their outer neighbours, such as 1380 and 1381. A
    // number out of range gives 0 with a message, while a word such as "six" gives 0 without one.
    struct Case {
        const char *line;
        int32_t hour;
        int32_t frequency;
        const char *message; // expected range message, or nullptr for none
    } cases[] = {
        {"training_start_hour=23\n", 23, 0, nullptr},
        {"training_start_hour=0\n", 0, 0, nullptr},
        {"training_start_hour=24\n", 0, 0, HOUR_MESSAGE},
        {"training_start_hour=-1\n", 0, 0, HOUR_MESSAGE},
        {"training_start_hour=99999999999\n", 0, 0, HOUR_MESSAGE},
        {"training_start_hour=six\n", 0, 0, nullptr},
        {"training_frequency_minutes=0\n", 0, 0, nullptr},
        {"training_frequency_minutes=5\n", 0, 5, nullptr},
        {"training_frequency_minutes=1380\n", 0, 1380, nullptr},
        {"training_frequency_minutes=4\n", 0, 0, FREQUENCY_MESSAGE},
        {"training_frequency_minutes=1381\n", 0, 0, FREQUENCY_MESSAGE},
        {"training_frequency_minutes=-5\n", 0, 0, FREQUENCY_MESSAGE},
    };
    // The record is not initialised between cases, since a load resets both settings first. The
    // hour 23 of the first case is therefore gone in the later ones.
    for (const Case &c : cases) {
        std::string out = load(c.line);
        EXPECT_EQ(options.training_start_hour, c.hour) << c.line;
        EXPECT_EQ(options.training_frequency_minutes, c.frequency) << c.line;
        if (c.message != nullptr) {
            EXPECT_EQ(count_occurrences(out, c.message), 1) << c.line << out;
        } else {
            // Both range messages contain these words, so one search rules out either of them.
            EXPECT_EQ(out.find("must be"), std::string::npos) << c.line << out;
        }
    }
}

TEST_F(Config, ConfirmWindowsAreOffByDefaultAndBounded)
{
    const char *message = "training_confirm_windows must be between 0 (off) and 16. Set to default (0)\n";
    EXPECT_EQ(options.training_confirm_windows, 0);
    struct Case {
        const char *text;
        int32_t windows;
        bool complaint;
    } cases[] = {
        {"training_confirm_windows=4\n", 4, false},
        {"training_confirm_windows=16\n", 16, false},
        {"training_confirm_windows=0\n", 0, false},
        {"training_confirm_windows=17\n", 0, true},
        {"training_confirm_windows=-2\n", 0, true},
        {"training_confirm_windows=4\n# removed again\n", 4, false},
        {"# not set\n", 0, false}, // a reload without the key turns it off
    };
    for (const Case &c : cases) {
        // A valid value that no case expects: any 0 or 4 seen afterwards was put there by the load
        // and is not left over.
        options.training_confirm_windows = 7;
        std::string out = load(c.text);
        EXPECT_EQ(options.training_confirm_windows, c.windows) << c.text;
        EXPECT_EQ(count_occurrences(out, message), c.complaint ? 1 : 0) << c.text << out;
    }
}

TEST_F(Config, LinesWithoutEqualsSignAreWarnedWithTheirNumber)
{
    std::string out = load("# comment\nroot=true\n\n #indented comment\nbroadcast_port=2000\n");
    EXPECT_NE(out.find("WARN: no '=' found at line 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("WARN: no '=' found at line 4\n"), std::string::npos) << out;
    EXPECT_EQ(count_occurrences(out, "WARN: no '='"), 2) << out;
    EXPECT_NE(out.find("5>--broadcast_port--2000--\n"), std::string::npos) << out;
    EXPECT_TRUE(options.root);
    EXPECT_EQ(options.broadcast_port, 2000);
}

// A line is read up to 127 characters; the rest of a longer one is ignored
// with a warning. Read as a line of its own it could set any key.
TEST_F(Config, RestOfALongLineIsIgnored)
{
    const std::string long_line = "WARN: line 1 longer than 127 characters, rest of it ignored\n";
    struct Case {
        const char *name;
        std::string file;
        bool warned;
        bool root;
        std::vector<std::string> logged; // further lines the log holds
    };
    // The padding brings the first line to exactly 127 characters: 28 of text and 99 blanks, or 19
    // of text and 108 blanks. What follows in the first two cases is the rest to be ignored, while
    // the other two end right at the limit and bring no warning.
    const std::vector<Case> cases = {
        {"address behind blanks",
         "training_frequency_minutes=0" + std::string(99, ' ') + "broadcast_address=10.9.9.255\nbroadcast_port=3000\n",
         true, false, {"2>--broadcast_port--3000--\n"}},
        {"key after a line without =", std::string(127, 'x') + "broadcast_port=3001\nroot=true\nbroadcast_port=3000\n",
         true, true, {"WARN: no '=' found at line 1\n", "2>--root--true--\n", "3>--broadcast_port--3000--\n"}},
        {"exactly 127 characters", "broadcast_port=3000" + std::string(108, ' ') + "\nroot=true\n", false, true,
         {"2>--root--true--\n"}},
        {"last line without line feed", "root=true\nbroadcast_port=3000" + std::string(108, ' '), false, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        orvik_init_config_options(&options);
        std::string out = load(c.file);
        EXPECT_EQ(out.find(long_line) != std::string::npos, c.warned) << out;
        // The numbers in these lines show that an ignored rest does not count as a line: the line
        // after the long one is still number 2.
        for (const std::string &line : c.logged)
            EXPECT_NE(out.find(line), std::string::npos) << line << out;
        // In the first case the ignored rest holds a broadcast address, so the default here proves
        // that it was not read as a key.
        EXPECT_STREQ(options.broadcast_address, "192.168.1.255");
        EXPECT_EQ(options.broadcast_port, 3000);
        EXPECT_EQ(options.root, c.root);
    }
}

TEST_F(Config, ReloadResetsTrainingSettingsButKeepsTheRest)
{
    load("root=true\nbroadcast_address=127.0.0.9\nbroadcast_port=3000\ntraining_start_hour=6\n"
         "training_frequency_minutes=30\norvik_lan_ifname=br-lan\nrole=1\n");
    EXPECT_EQ(options.training_start_hour, 6);
    EXPECT_EQ(options.training_frequency_minutes, 30);

    // The training settings follow the file on each load, so removing a key switches the setting
    // off. Root, address and port keep their last value until a file names them again.
    load("# keys removed\n");
    EXPECT_EQ(options.training_start_hour, 0);
    EXPECT_EQ(options.training_frequency_minutes, 0);
    EXPECT_TRUE(options.root);
    EXPECT_STREQ(options.broadcast_address, "127.0.0.9");
    EXPECT_EQ(options.broadcast_port, 3000);
}

TEST_F(Config, MissingFileFailsAndZeroesTrainingSettings)
{
    load("training_start_hour=6\nbroadcast_port=3000\n");
    // TearDown unlinks the same path again; that fails and its result is ignored.
    unlink(path.c_str());
    StdoutCapture capture;
    EXPECT_EQ(orvik_config_load_options(path.c_str(), &options), -1);
    std::string out = capture.finish();
    EXPECT_NE(out.find("Failed to open configuration file " + path + "\n"), std::string::npos) << out;
    // The training settings are cleared even though nothing could be read, while the port keeps
    // its loaded value. An unreadable path, tested next, leaves both alone.
    EXPECT_EQ(options.training_start_hour, 0);
    EXPECT_EQ(options.broadcast_port, 3000);
}

// A path that opens but cannot be read (a directory) is a failure, and the
// settings stay as the last good load left them.
TEST_F(Config, UnreadableFileFailsAndKeepsThePreviousSettings)
{
    load("root=true\nbroadcast_address=127.0.0.9\nbroadcast_port=3000\ntraining_start_hour=6\n"
         "training_frequency_minutes=30\n");
    char templ[] = "/tmp/orvik-conf-dir-XXXXXX";
    // On Linux a directory can be opened for reading but the first read fails, which gives an open
    // that succeeds without any special permissions.
    ASSERT_NE(mkdtemp(templ), nullptr);
    StdoutCapture capture;
    int result = orvik_config_load_options(templ, &options);
    std::string out = capture.finish();
    rmdir(templ);
    EXPECT_EQ(result, -1) << out;
    EXPECT_NE(out.find(std::string("Failed to read configuration file ") + templ + "\n"), std::string::npos) << out;
    // Compare the missing file above, which sets the hour to 0. Here the failure shows up after
    // the open, and the training settings must survive it.
    EXPECT_EQ(options.training_start_hour, 6);
    EXPECT_EQ(options.training_frequency_minutes, 30);
    EXPECT_TRUE(options.root);
    EXPECT_STREQ(options.broadcast_address, "127.0.0.9");
    EXPECT_EQ(options.broadcast_port, 3000);
}

TEST_F(Config, InitWithoutRecordIsReported)
{
    StdoutCapture capture;
    // There is no record to look at afterwards, so the test is that the call returns and logs the
    // message.
    orvik_init_config_options(nullptr);
    std::string out = capture.finish();
    EXPECT_NE(out.find("NULL pointer exception for options\n"), std::string::npos) << out;
}

// The main loop's reload reads the file again unless it is certainly the one
// already read. Files are made first and given time to settle, once.
TEST(ConfigReload, ReadsAgainWheneverTheFileMayHaveChanged)
{
    log_init(LOG_INFO);
    char templ[] = "/tmp/orvik-reload-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    // A fatal assertion inside a lambda leaves just the lambda, so the test itself goes on after a
    // failed write.
    auto write = [](const std::string &path, const std::string &text) {
        FILE *file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(text.c_str(), file);
        fclose(file);
    };
    // The path is put into the shell variable F so that the commands can quote it. The status
    // checked is that of the last command, which lets a script end in a test of its own.
    auto shell = [&](const std::string &path, const std::string &command) {
        ASSERT_EQ(system(("F='" + path + "'; " + command).c_str()), 0) << command;
    };
    struct Reload {
        int result;
        std::string log;
    };
    // The result is taken before the capture is finished, so the log covers the complete call.
    // Whether the file was read is judged by the loading line in that log.
    auto reload = [](const std::string &path, coordinator_options *options) {
        StdoutCapture capture;
        const int result = orvik_config_reload_options(path.c_str(), options);
        return Reload{result, capture.finish()};
    };
    const std::string settled = "root=true\nbroadcast_address=127.0.0.9\ntraining_start_hour=6\n";
    const std::string loading = "Loading configuration file ";

    struct Case {
        const char *what;
        std::string text;                          // written before the files settle
        std::function<void(const std::string &)> meddle; // after the first two reloads
        bool second_reload_reads;                  // the file is read on the second reload too
        int expected_hour;                         // after the reload that follows the meddling
        int expected_result;
    };
    // The edits change one digit, which keeps the size equal while the expected hours 7 and 8
    // differ from the settled 6; a reload that wrongly skipped the file would still show 6. The
    // removed file ends with hour 0 and result -1, as in a plain load. A file that draws a warning
    // is read each time, so the warning is repeated.
    const std::vector<Case> cases = {
        {"untouched", settled, [](const std::string &) {}, false, 6, 0},
        {"edited in place, same size, time set back", settled,
         [&](const std::string &f) {
             // Same inode, same size, same modification time: only the change time differs.
             shell(f, "t=$(stat -c %y \"$F\"); i=$(stat -c %i \"$F\"); sed 's/hour=6/hour=7/' \"$F\" > \"$F.new\"; "
                      "cat \"$F.new\" > \"$F\"; touch -d \"$t\" \"$F\"; test \"$(stat -c %i \"$F\")\" = \"$i\"");
         },
         false, 7, 0},
        {"replaced by a copy with the same size and times", settled,
         [&](const std::string &f) {
             // The new file takes over both timestamps and is then renamed over the old one. Name,
             // size and modification time match, but it is another inode.
             shell(f, "sed 's/hour=6/hour=8/' \"$F\" > \"$F.new\"; touch -r \"$F\" \"$F.new\"; mv \"$F.new\" \"$F\"");
         },
         false, 8, 0},
        {"removed", settled, [](const std::string &f) { unlink(f.c_str()); }, false, 0, -1},
        {"with a line that is warned about", settled + "no equals sign\n", [](const std::string &) {}, true, 6, 0},
    };
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        paths.push_back(dir + "/orvik" + std::to_string(i) + ".conf");
        write(paths.back(), cases[i].text);
    }
    // One wait serves all the files, which is why they are written before the loop. Without it the
    // second reload would read each file again as too recent.
    sleep(ORVIK_CONFIG_SETTLED_S + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &test = cases[i];
        SCOPED_TRACE(test.what);
        // A new record per case, so the first reload has to read the file and later ones compare
        // against what that case loaded.
        coordinator_options options {};
        orvik_init_config_options(&options);
        Reload first = reload(paths[i], &options);
        EXPECT_NE(first.log.find(loading + paths[i]), std::string::npos) << first.log;
        // Nothing has changed since the first reload, so the loading line must be missing unless
        // the case says otherwise. The hour is still checked as 6 below, because a skipped read
        // must leave the settings in place.
        Reload second = reload(paths[i], &options);
        EXPECT_EQ(second.log.find(loading + paths[i]) != std::string::npos, test.second_reload_reads) << second.log;
        if (test.second_reload_reads) {
            EXPECT_NE(second.log.find("WARN: no '=' found at line 4\n"), std::string::npos) << second.log;
        }
        EXPECT_EQ(options.training_start_hour, 6);
        test.meddle(paths[i]);
        Reload third = reload(paths[i], &options);
        // For the untouched file a skipped read also has to return 0, so callers cannot take it
        // for a failure.
        EXPECT_EQ(third.result, test.expected_result) << third.log;
        EXPECT_EQ(options.training_start_hour, test.expected_hour);
        // Holds for the removed file too: root and the address are not among the settings that a
        // failed open clears.
        EXPECT_TRUE(options.root);
        EXPECT_STREQ(options.broadcast_address, "127.0.0.9");
    }

    // A record that holds other settings than the file gave is read into again.
    coordinator_options options {};
    orvik_init_config_options(&options);
    reload(paths[0], &options);
    // The file has not changed since the reload above, so the altered record is the one reason
    // left to read it again, and the file's hour 6 replaces the 11.
    options.training_start_hour = 11;
    Reload again = reload(paths[0], &options);
    EXPECT_NE(again.log.find(loading), std::string::npos) << again.log;
    EXPECT_EQ(options.training_start_hour, 6);

    // A file changed just now may change again within its timestamp's
    // granularity: it is read on every reload until it has settled.
    const std::string fresh = dir + "/fresh.conf";
    // Written after the wait, so this file is still recent when both reloads run, and the second
    // must read it although nothing changed in between.
    write(fresh, settled);
    reload(fresh, &options);
    Reload fresh_again = reload(fresh, &options);
    EXPECT_NE(fresh_again.log.find(loading + fresh), std::string::npos) << fresh_again.log;

    // Removes the directory with the configuration files and the helper copies that the shell
    // edits left beside them.
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

} // namespace
