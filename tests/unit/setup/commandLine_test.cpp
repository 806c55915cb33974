/*
 * Checks setup::ParseCommandLine, which turns the argument list into either a config path or an
 * error with a message and a status. One table covers the accepted spellings, the places where
 * parsing ends and the three kinds of refusal. Two further tests cover the program name in the
 * usage text and a list without even a program path.
 */
#include "setup/commandLine.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

// Compared byte for byte, so the four blanks, the tab and the final line feed all count.
const std::string usage =
    "Usage of ./switchboard:\n"
    "  -configPath string\n"
    "    \tPath to config file (default \"config.yml\")\n";

TEST(ParseCommandLine, Table) {
    struct Case {
        std::vector<std::string_view> args;  // after the program path
        std::string_view wantPath;           // when the parse succeeds
        bool stops = false;
        std::string_view firstLine = {};  // before the usage text; none for help
    };
    // A value starts after the first equals sign, so "--configPath=a=b.json" gives "a=b.json".
    // Without one, the next argument is the value even if it looks like an option, as "-h" does. A
    // repeated option keeps its last value. A plain word, "-" or "--" ends the options, so what
    // follows is not even checked: "-nope" after "extra" raises no error.
    const Case cases[] = {
        {{}, "config.yml"},
        {{"-configPath", "a.toml"}, "a.toml"},
        {{"--configPath", "a.toml"}, "a.toml"},
        {{"-configPath=a.json"}, "a.json"},
        {{"--configPath=a=b.json"}, "a=b.json"},
        {{"-configPath="}, ""},
        {{"-configPath", ""}, ""},
        {{"-configPath", "-h"}, "-h"},
        {{"-configPath", "--"}, "--"},
        {{"-configPath=a.yml", "-configPath", "b.yml"}, "b.yml"},
        {{"run", "-configPath=x.yml"}, "config.yml"},
        {{"-", "-configPath=x.yml"}, "config.yml"},
        {{"--", "-configPath=x.yml"}, "config.yml"},
        {{"-configPath=a.yml", "--", "-nope"}, "a.yml"},
        {{"-configPath=a.yml", "extra", "-nope"}, "a.yml"},
        {{"-h"}, "", true},
        {{"-help"}, "", true},
        {{"--help"}, "", true},
        {{"--h=1"}, "", true},
        {{"-configPath=a.yml", "-help=no"}, "", true},
        {{"-x"}, "", true, "flag provided but not defined: -x"},
        {{"--configpath=a.yml"}, "", true, "flag provided but not defined: -configpath"},
        {{"-x", "-h"}, "", true, "flag provided but not defined: -x"},
        {{"-configPath"}, "", true, "flag needs an argument: -configPath"},
        {{"--configPath"}, "", true, "flag needs an argument: -configPath"},
        {{"---configPath=a"}, "", true, "bad flag syntax: ---configPath=a"},
        {{"-=a.yml"}, "", true, "bad flag syntax: -=a.yml"},
        {{"--=x"}, "", true, "bad flag syntax: --=x"},
    };
    for (const Case& c : cases) {
        std::vector<std::string_view> args{"./switchboard"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Brackets keep an empty argument visible in a failure: "[-configPath] [] ".
        std::string trace;
        for (const auto arg : c.args) {
            trace.append("[").append(arg).append("] ");
        }
        SCOPED_TRACE(trace);
        const auto result = setup::ParseCommandLine(args);
        if (!c.stops) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(*result, c.wantPath);
            continue;
        }
        // Help has no first line, so its message is the usage alone, yet its status is 2 like that
        // of the errors.
        std::string want(c.firstLine);
        if (!want.empty()) {
            want += '\n';
        }
        want += usage;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, want);
        EXPECT_EQ(result.error().status, 2);
    }
}

// The program path appears whole, with its directories and its blank.
TEST(ParseCommandLine, UsageNamesTheProgramAsInvoked) {
    const std::vector<std::string_view> args{"/opt/bin/relay server", "-h"};
    const auto result = setup::ParseCommandLine(args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "Usage of /opt/bin/relay server:\n  -configPath string\n    \tPath to config file "
              "(default \"config.yml\")\n");
}

TEST(ParseCommandLine, EmptyArgumentListReadsAsNoOptions) {
    const auto result = setup::ParseCommandLine({});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "config.yml");
}

}  // namespace
