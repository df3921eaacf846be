// pqpm's argument layout and option accessors, in-process.
#include "cmdline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace qpm;

TEST(PqpmArgs, ActionWordsAreExactAndCaseSensitive)
{
    EXPECT_EQ(pqpm_mode("allowed"), PQPM_ALLOWED);
    EXPECT_EQ(pqpm_mode("install"), PQPM_INSTALL);
    EXPECT_EQ(pqpm_mode("upgrade"), PQPM_UPGRADE);
    EXPECT_EQ(pqpm_mode("refresh"), PQPM_REFRESH);
    EXPECT_EQ(pqpm_mode("cleanup"), PQPM_CLEANUP);
    EXPECT_EQ(pqpm_mode("INSTALL"), -1);
    EXPECT_EQ(pqpm_mode("install "), -1);
}

TEST(PqpmArgs, OptionStringOnlyAsSecondArgumentWithAThird)
{
    const char *with_options[] = {"pqpm", "install", "-o", "verbose=yes", "a", "b"};
    PqpmArgs args = pqpm_parse_args(PQPM_INSTALL, 6, with_options);
    EXPECT_EQ(args.option_text, "verbose=yes");
    EXPECT_EQ(args.packages, (StrArr{"a", "b"}));

    const char *late_options[] = {"pqpm", "install", "pkgA", "pkgB", "-o", "x=y"};
    args = pqpm_parse_args(PQPM_INSTALL, 6, late_options);
    EXPECT_EQ(args.option_text, "");
    EXPECT_EQ(args.packages, (StrArr{"pkgA", "pkgB", "-o", "x=y"}));

    const char *lone_o[] = {"pqpm", "install", "-o"};
    args = pqpm_parse_args(PQPM_INSTALL, 3, lone_o);
    EXPECT_EQ(args.packages, (StrArr{"-o"}));

    const char *refresh[] = {"pqpm", "refresh", "x", "y"};
    EXPECT_TRUE(pqpm_parse_args(PQPM_REFRESH, 4, refresh).packages.empty());
}

TEST(PqpmArgs, OptionTextIsCutAt1024)
{
    const std::string long_text(1500, 'x');
    const char *argv[] = {"pqpm", "cleanup", "-o", long_text.c_str()};
    EXPECT_EQ(pqpm_parse_args(PQPM_CLEANUP, 4, argv).option_text.size(), 1024u);
}

TEST(PqpmOptions, AccessorsReadTheOptionRecord)
{
    EkvaPtr options = str2ekva("variant=static,version=1.2,outform=csv", ',');
    EXPECT_STREQ(qpm_get_variant(options.get()), "static");
    EXPECT_STREQ(qpm_get_version(options.get()), "1.2");
    EXPECT_EQ(qpm_get_outform(options.get()), 4);
    EXPECT_EQ(qpm_get_outform(str2ekva("outform=ldif", ',').get()), 2);
    EXPECT_EQ(qpm_get_outform(str2ekva("outform=xml", ',').get()), 3);
    EXPECT_EQ(qpm_get_outform(nullptr), 1);
    EXPECT_EQ(qpm_get_variant(nullptr), nullptr);
}

TEST(PqpmOptions, UnknownKeysPerActionNamedOnceInTheirOrder)
{
    struct Case {
        int mode;
        const char *text;
        StrArr unknown;
    };
    const Case cases[] = {
        {PQPM_INSTALL, "variant=x,VERSION=1,fastclean=yes,Verbose=no", {}},
        {PQPM_UPGRADE, "verbos=yes,outform=c,VERBOS=no", {"verbos", "outform"}},
        // refresh and cleanup read only verbose
        {PQPM_REFRESH, "verbose=yes,fastclean=yes,variant=x", {"fastclean", "variant"}},
        {PQPM_CLEANUP, "VERBOSE=1", {}},
    };
    for (const Case &c : cases) {
        const EkvaPtr options = str2ekva(c.text, ',');
        EXPECT_EQ(pqpm_unknown_options(c.mode, options.get()), c.unknown) << c.text;
    }
    EXPECT_TRUE(pqpm_unknown_options(PQPM_INSTALL, nullptr).empty());
}

TEST(PqpmEnvironment, SetuidRunKeepsOnlyHarmlessVariables)
{
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("IFS", "/", 1);
    setenv("ENV", "/tmp/evil.sh", 1);
    setenv("LD_PRELOAD", "/tmp/evil.so", 1);
    setenv("QPM_ROOT", "/tmp/elsewhere", 1);
    setenv("LC_ALL", "C", 1);
    setenv("TERM", "dumb", 1);
    pqpm_sanitize_environment();
    EXPECT_EQ(std::getenv("IFS"), nullptr);
    EXPECT_EQ(std::getenv("ENV"), nullptr);
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
    EXPECT_EQ(std::getenv("QPM_ROOT"), nullptr);
    EXPECT_STREQ(std::getenv("LC_ALL"), "C");
    EXPECT_STREQ(std::getenv("TERM"), "dumb");
    EXPECT_STREQ(std::getenv("PATH"), "/usr/sbin:/usr/bin:/sbin:/bin");
    setenv("PATH", saved_path.c_str(), 1);
}

// Kept names whose values would lead root's programs to a file of the
// caller's choosing (a locale, a terminal description, a time zone) go. A
// set-user-id run downloads through the caller's proxy (what arrives is
// still checked against the signed index and signature), but a proxy
// variable must name an address, never a path.
TEST(PqpmEnvironment, SetuidRunDropsValuesThatArePaths)
{
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const struct {
        const char *name;
        const char *value;
        bool kept;
    } cases[] = {
        {"LANG", "de_DE.UTF-8@euro", true},  {"LANG", "/home/u/locale", false}, {"LC_ALL", "../../tmp/x", false},
        {"TERM", "xterm-256color", true},    {"TERM", "/tmp/terminfo/x", false}, {"TZ", "Europe/Berlin", true},
        {"TZ", "CET-1CEST,M3.5.0,M10.5.0/3", true}, {"TZ", ":/home/u/zone", false}, {"TZ", "/tmp/zone", false},
        {"TZ", "../../../tmp/zone", false}, {"SUDO_UID", "1000", true}, {"SUDO_UID", "0 ", false},
        {"http_proxy", "http://127.0.0.1:3128", true},
        {"https_proxy", "http://user:p%40ss@proxy.example.org:8080/", true},
        {"HTTPS_PROXY", "[::1]:3128", true},
        {"all_proxy", "socks5h://proxy.example.org:1080", true},
        {"no_proxy", "localhost,127.0.0.1,.example.org,10.0.0.0/8", true},
        {"NO_PROXY", "*", true},
        // libcurl ignores it; so do we
        {"HTTP_PROXY", "http://127.0.0.1:3128", false},
        // a Unix socket, a file, a scheme libcurl may read otherwise
        {"all_proxy", "socks5h://localhost/run/docker.sock", false},
        {"https_proxy", "http://proxy/../../etc", false},
        {"http_proxy", "file:///etc/shadow", false},
        {"http_proxy", "", false},
        {"http_proxy", "http://a b:1", false},
        {"no_proxy", "host\nX=1", false},
    };
    for (const auto &c : cases) {
        setenv(c.name, c.value, 1);
        pqpm_sanitize_environment();
        const char *now = std::getenv(c.name);
        EXPECT_EQ(now != nullptr, c.kept) << c.name << "=" << c.value;
        if (now && c.kept) {
            EXPECT_STREQ(now, c.value);
        }
        unsetenv(c.name);
    }
    setenv("PATH", saved_path.c_str(), 1);
}
