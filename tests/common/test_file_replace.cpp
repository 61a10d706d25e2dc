// Whole-file replacement: the new contents arrive complete, an incomplete
// document never replaces the old one, and a stop signal that arrives while
// the file is being written never leaves a temporary file behind.
// 64-bit directory offsets: without them a 32-bit build's readdir fails on
// large file systems (seen under qemu-arm) and would find no file at all.
#define _FILE_OFFSET_BITS 64

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "orvik_file_replace.h"

namespace {

// Names come in whatever order readdir gives, so callers compare lists of at most one entry.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr) << dir;
    if (d == nullptr)
        return {"(unreadable)"};
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared first.
    errno = 0;
    while (dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    // A directory that cannot be read must not look empty.
    EXPECT_EQ(errno, 0) << dir;
    closedir(d);
    return names;
}

// Gives each test a fresh directory that holds nothing but the target file. Whatever else
// `entries` finds there was left behind by the replacement.
class FileReplace : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/orvik-replace-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/state.json";
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }

    std::string dir;
    std::string path;
};

// The writer callback: `context` is the terminated text, and returning 0 reports the document as
// complete.
int write_text(FILE *file, void *context)
{
    fputs(static_cast<const char *>(context), file);
    return 0;
}

// Puts some text in the file before it reports failure, so the tests meet a partly written
// document and not an empty one.
int write_incomplete(FILE *file, void *)
{
    fputs("{\"half\":", file);
    return -1;
}

TEST_F(FileReplace, NewContentsReplaceTheOldWithTheGivenMode)
{
    // The cast only satisfies the callback's void pointer; write_text does not modify the text.
    ASSERT_EQ(orvik_replace_file(path.c_str(), 0644, write_text, const_cast<char *>("first\n")), ORVIK_REPLACE_DONE);
    ASSERT_EQ(orvik_replace_file(path.c_str(), 0644, write_text, const_cast<char *>("second\n")), ORVIK_REPLACE_DONE);
    EXPECT_EQ(rig::read_file(path), "second\n");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // The target alone remains, so neither of the two replacements left its temporary file.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"state.json"});
}

TEST_F(FileReplace, IncompleteContentsKeepTheOldFile)
{
    ASSERT_EQ(orvik_replace_file(path.c_str(), 0644, write_text, const_cast<char *>("good\n")), ORVIK_REPLACE_DONE);
    EXPECT_EQ(orvik_replace_file(path.c_str(), 0644, write_incomplete, nullptr), ORVIK_REPLACE_WRITE_FAILED);
    EXPECT_EQ(rig::read_file(path), "good\n");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"state.json"});
}

TEST_F(FileReplace, MissingDirectoryIsAnOpenFailure)
{
    // The parent directory does not exist, so no file can be created in it.
    const std::string missing = dir + "/missing/state.json";
    EXPECT_EQ(orvik_replace_file(missing.c_str(), 0644, write_text, const_cast<char *>("x")),
              ORVIK_REPLACE_OPEN_FAILED);
}

// A slow writer, so that most stop signals land while a temporary file exists.
int write_slowly(FILE *file, void *)
{
    // Twenty pauses of 100 microseconds make one file take at least 2 ms, and the flush after each
    // line puts partial contents on disk.
    for (int i = 0; i < 20; ++i) {
        fprintf(file, "line %d\n", i);
        fflush(file);
        usleep(100);
    }
    return 0;
}

TEST_F(FileReplace, StopSignalsWhileWritingLeaveNoTemporaryFile)
{
    // The fixed seed gives the same sequence of delays on every run.
    std::mt19937 random(12345);
    for (int round = 0; round < 60; ++round) {
        const int signal_number = round % 3 == 0 ? SIGTERM : round % 3 == 1 ? SIGINT : SIGHUP;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child stays in its endless loop until the signal ends it, so it never returns into
        // the test framework.
        if (child == 0) {
            // Default dispositions, as a daemon has for these signals.
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            signal(SIGHUP, SIG_DFL);
            for (;;)
                orvik_replace_file(path.c_str(), 0644, write_slowly, nullptr);
        }
        // Waits 1000 to 5999 microseconds, so the signal falls at varying points of the first few
        // replacements.
        usleep(1000 + random() % 5000);
        ASSERT_EQ(kill(child, signal_number), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child must die of the signal itself; cleaning up and then exiting normally would
        // fail here.
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
        EXPECT_EQ(WTERMSIG(status), signal_number);
        const std::vector<std::string> left = entries(dir);
        // The message is evaluated only when the assertion fails, and then there are at least two
        // names, so back() is valid.
        ASSERT_LE(left.size(), 1u) << "round " << round << ": " << left.back();
        // The directory may be empty if the signal came before any replacement finished. Once a
        // file exists, it carries over to later rounds.
        if (!left.empty()) {
            EXPECT_EQ(left[0], "state.json");
            // The last line is 8 bytes long. A complete file has 10 lines of 7 bytes and 10 of 8,
            // 150 in all, so that line starts at 142.
            EXPECT_EQ(rig::read_file(path).rfind("line 19\n"), rig::read_file(path).size() - 8) << "round " << round;
        }
    }
}

// Replacement that skips a text the file already holds.
class FileReplaceIfChanged : public FileReplace {
  protected:
    // Passes the same `last` on each call, which is how one replacement knows what the previous
    // one wrote.
    int replace(const std::string &text)
    {
        return orvik_replace_file_if_changed(path.c_str(), 0644, write_text, const_cast<char *>(text.c_str()), &last);
    }
    struct stat identity()
    {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        return info;
    }

    // What is known of the file last written; an empty record makes the next call write.
    orvik_written_file last {};
};

// The inode number alone could be reused for a new file, so the modification time is compared as
// well.
bool same_inode_and_time(const struct stat &a, const struct stat &b)
{
    return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

TEST_F(FileReplaceIfChanged, SameTextLeavesTheFileAloneAndNewTextReplacesIt)
{
    ASSERT_EQ(replace("status 12:00:01\n"), ORVIK_REPLACE_DONE);
    const struct stat first = identity();
    // A later modification time would show even on a coarse clock.
    usleep(20000);
    EXPECT_EQ(replace("status 12:00:01\n"), ORVIK_REPLACE_UNCHANGED);
    EXPECT_TRUE(same_inode_and_time(identity(), first));
    EXPECT_EQ(replace("status 12:00:02\n"), ORVIK_REPLACE_DONE);
    EXPECT_EQ(rig::read_file(path), "status 12:00:02\n");
    EXPECT_FALSE(same_inode_and_time(identity(), first));
    EXPECT_EQ(entries(dir), std::vector<std::string>{"state.json"});
}

// Whatever someone else does to the file makes the same text be written again.
TEST_F(FileReplaceIfChanged, FileThatIsNoLongerTheOneWrittenIsWrittenAgain)
{
    struct Meddling {
        const char *what;
        std::string command; // run by the shell; $F is the file
    };
    // Each command leaves a state that one simple check would miss. With the time set back, for
    // example, inode, size and modification time all match the written file although its text
    // differs.
    const std::vector<Meddling> cases = {
        {"removed", "rm \"$F\""},
        {"replaced by another file with the same text", "cp \"$F\" \"$F.new\" && mv \"$F.new\" \"$F\""},
        {"edited in place, same size", "printf 'STATUS 12:00:01\\n' > \"$F\""},
        {"edited in place, same size, then its time set back",
         "t=$(stat -c %y \"$F\"); printf 'STATUS 12:00:01\\n' > \"$F\"; touch -d \"$t\" \"$F\""},
        {"made private", "chmod 600 \"$F\""},
        {"truncated", ": > \"$F\""},
    };
    for (const Meddling &meddling : cases) {
        SCOPED_TRACE(meddling.what);
        // The previous case left a file with this very text; clearing the record forces a real
        // write, so every case starts alike.
        last = {};
        ASSERT_EQ(replace("status 12:00:01\n"), ORVIK_REPLACE_DONE);
        usleep(20000);
        ASSERT_EQ(system(("F='" + path + "'; " + meddling.command).c_str()), 0);
        EXPECT_EQ(replace("status 12:00:01\n"), ORVIK_REPLACE_DONE);
        EXPECT_EQ(rig::read_file(path), "status 12:00:01\n");
        // Matters most for the chmod case: the text was still right there, and only the mode had
        // to be restored.
        EXPECT_EQ(identity().st_mode & 0777, 0644u);
        // And now it is ours again.
        EXPECT_EQ(replace("status 12:00:01\n"), ORVIK_REPLACE_UNCHANGED);
    }
}

TEST_F(FileReplaceIfChanged, TextTooLongToKeepIsWrittenEveryTime)
{
    // 100 bytes over the length that can be kept, so there is no full text to compare with on the
    // next call.
    const std::string text(ORVIK_KEPT_TEXT_LEN + 100, 'x');
    ASSERT_EQ(replace(text), ORVIK_REPLACE_DONE);
    const struct stat first = identity();
    EXPECT_EQ(replace(text), ORVIK_REPLACE_DONE);
    EXPECT_EQ(rig::read_file(path), text);
    // The old file still exists while its replacement is being written, so the two cannot have the
    // same inode number.
    EXPECT_NE(identity().st_ino, first.st_ino);
}

TEST_F(FileReplaceIfChanged, IncompleteContentsKeepTheOldFileAndAreWrittenWhenComplete)
{
    ASSERT_EQ(replace("good\n"), ORVIK_REPLACE_DONE);
    // Shares `last` with the successful write before it, so the failure is reported even though a
    // good file is on record.
    EXPECT_EQ(orvik_replace_file_if_changed(path.c_str(), 0644, write_incomplete, nullptr, &last),
              ORVIK_REPLACE_WRITE_FAILED);
    EXPECT_EQ(rig::read_file(path), "good\n");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"state.json"});
    const std::string missing = dir + "/missing/state.json";
    EXPECT_EQ(orvik_replace_file_if_changed(missing.c_str(), 0644, write_text, const_cast<char *>("x"), &last),
              ORVIK_REPLACE_OPEN_FAILED);
}

} // namespace
