/*
 * Calls ctl::Run directly with argument lists and checks the status it returns and the two texts
 * it fills, without starting a process. The status is 0 for success, 1 when check-config has
 * findings, and 2 when the command line or the file cannot be used.
 */
#include "ctl/ctl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/tempDir.h"
#include "version.h"

namespace {

struct Result {
    int status;
    std::string out, err;
};

// Takes the arguments without the program name and puts it in front itself, as Run expects it
// first. The list is passed by value, so the insertion changes only this copy.
Result run(std::vector<std::string_view> args) {
    args.insert(args.begin(), "switchboardctl");
    Result r;
    r.status = ctl::Run(args, r.out, r.err);
    return r;
}

TEST(Ctl, VersionAndHelp) {
    const Result version = run({"version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "switchboard " + std::string(switchboard::Version) + "\n");
    EXPECT_EQ(version.err, "");
    for (std::string_view help : {"help", "-h", "--help"}) {
        // The help word stands where check-config expects a file, so it has to be recognised
        // before the argument is taken for a path.
        const Result r = run({"check-config", help});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, ctl::UsageText("switchboardctl"));
        EXPECT_EQ(r.err, "");
    }
    // Another program name shows that the usage text is built from its argument.
    EXPECT_TRUE(ctl::UsageText("x").starts_with("Usage: x COMMAND\n"));
}

TEST(Ctl, CommandLinesNotUnderstood) {
    const std::string usage = ctl::UsageText("switchboardctl");
    struct Case {
        std::vector<std::string_view> args;
        std::string err;
    };
    const Case cases[] = {
        {{}, "no command given\n"},
        {{"start"}, "unknown command: start\n"},
        {{"-configPath"}, "unknown command: -configPath\n"},
        {{"version", "x"}, "wrong number of arguments for version\n"},
        {{"check-config"}, "wrong number of arguments for check-config\n"},
        {{"check-config", "a.yml", "b.yml"}, "wrong number of arguments for check-config\n"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The specific complaint comes first and the whole usage text follows it, all on the error
        // side.
        EXPECT_EQ(r.err, c.err + usage);
    }
}

TEST(Ctl, CheckConfigReportsWithTheFileNameAndExits0Or1Or2) {
    testing_support::TempDir dir;
    const std::string good = dir.Write("good.yml", "port: 9000\n");
    const std::string bad = dir.Write("bad.yml", "port: abc\nprot: 1\n");
    const std::string gone = dir.Path("gone.yml");

    Result r = run({"check-config", good});
    EXPECT_EQ(r.status, 0);
    // Joining the two texts checks in one go that a file without findings prints nothing.
    EXPECT_EQ(r.out + r.err, "");

    r = run({"check-config", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Each finding is a line of its own that starts with the path as given, in the order of the
    // file.
    EXPECT_EQ(r.err, bad + ": port: the text \"abc\" is not a whole number; read as 0\n" + bad +
                         ": prot: not a setting the server reads; ignored\n");

    r = run({"check-config", gone});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "open " + gone + ": no such file or directory\n");
}

}  // namespace
