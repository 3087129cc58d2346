/*
 * Checks the version query, the telemetry requests and the panic hook through real HTTP exchanges
 * with a LoopbackServer, and the text helpers for versions, locales and fault messages directly. A
 * network test starts a server, hands its base_url() and a timeout to the code under test, then
 * compares the result and the recorded requests. The panic hook takes no address, so its test
 * reaches the local server through proxy variables instead. Those variables and the hook belong to
 * the whole process, so that test puts them back before it ends.
 */
#include "console/src/service.hpp"
#include "console/src/telemetry.hpp"
#include "console/src/version_check.hpp"
#include "loopback_server.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace vashtralen;
using namespace std::chrono_literals;

namespace {

// Loopback traffic must not go through a proxy from the environment.
struct NoProxy : testing::Environment {
    void SetUp() override {
        for (const char* v :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(v);
        ::setenv("kNoProxy", "127.0.0.1", 1);
        http_global_init();
    }
};
// Registered during static initialisation, so SetUp runs before the first test. GoogleTest takes
// ownership of the object, which is why nothing deletes it.
const auto* const kNoProxy = testing::AddGlobalTestEnvironment(new NoProxy);

// Each call gets its own server and port, and the server is joined and closed on return, so no
// case sees another's reply.
bool check(int status, const std::string& body, std::chrono::milliseconds timeout = 2000ms) {
    LoopbackServer server(status, body);
    return newer_version_available(server.base_url(), timeout);
}

} // namespace

TEST(VersionCheck, ReplyTable) {
    struct Case {
        std::string reply;
        bool newer;
    };
    // The running version is 0.8.0. Parts compare as numbers, so 0.10.0 is newer, and a missing
    // third part counts as zero, so 0.8 is equal and not newer. One part alone is no version. Text
    // after a third dot is ignored (0.9.0.beta), but text inside the third part spoils it
    // (0.9.0-beta). White space is trimmed at the ends only, U+2003 included. 4294967295 is the
    // largest 32-bit value; one more is refused, not wrapped.
    std::vector<Case> cases{
        {"0.9.0\n", true},
        {"0.8.0", false},
        {"0.7.9", false},
        {"0.10.0", true},
        {"1.0", true},
        {"0.8", false},
        {"1", false},
        {"0.8.1.7", true},
        {"0.9.0.beta", true},
        {"0.9.0-beta", false},
        {"v1.0.0", false},
        {"1. 0.0", false},
        {"0..9", false},
        {"<html>1.0.0</html>", false},
        {"{\"v\":\"1.0.0\"}", false},
        {"+1.0.0", true},
        {"-1.0.0", false},
        {"4294967296.0.0", false},
        {"4294967295.0.0", true},
        {"\t\r\n 1.0.0 \xe2\x80\x83\n", true},
        {"", false},
        {"1.0.0\xff", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(200, c.reply), c.newer) << c.reply;
}

TEST(VersionCheck, ErrorStatusesAndSilence) {
    EXPECT_FALSE(check(404, "9.9.9"));
    EXPECT_FALSE(check(500, "9.9.9"));
    // This server accepts and records the request but sends nothing, so only the 300 ms timeout
    // can end the call.
    LoopbackServer silent(200, "9.9.9", /*answer=*/false);
    auto start = std::chrono::steady_clock::now();
    auto [tx, rx] = unbounded_channel<bool>();
    check_version(std::move(tx), silent.base_url(), 300ms);
    // Three seconds is ten times the timeout: loose enough for a slow machine, yet it still
    // catches a call that waits without a limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // A failed check must still send false, and the value must be there when check_version
    // returns, because try_recv does not wait.
    EXPECT_EQ(rx.try_recv(), std::optional<bool>(false));
    EXPECT_EQ(rx.try_recv(), std::nullopt); // sent once
    ASSERT_EQ(silent.requests().size(), 1u);
    EXPECT_EQ(silent.requests()[0].head.substr(0, 13), "GET /version ");
    EXPECT_NE(silent.requests()[0].header("User-Agent").find("libcurl/"), std::string::npos);
    // Nothing listening: false as well.
    std::string closed;
    {
        // The destructor at the end of this block closes the port, which leaves a well-formed
        // address with no listener.
        LoopbackServer gone(200, "");
        closed = gone.base_url();
    }
    EXPECT_FALSE(newer_version_available(closed, 1000ms));
}

// Leading zeros are accepted and a missing third part becomes 0. Anything after the third part is
// ignored, while an empty part, as in "1." or "+.1", makes the whole text invalid.
TEST(VersionCheck, ParseVersion) {
    EXPECT_EQ(parse_version("0.8.0"), (VersionNumber{0, 8, 0}));
    EXPECT_EQ(parse_version("007.1"), (VersionNumber{7, 1, 0}));
    EXPECT_EQ(parse_version("1.2.3.x.y"), (VersionNumber{1, 2, 3}));
    EXPECT_EQ(parse_version(""), std::nullopt);
    EXPECT_EQ(parse_version("1."), std::nullopt);
    EXPECT_EQ(parse_version("+.1"), std::nullopt);
}

TEST(Telemetry, StartEventBytesAndHeaders) {
    const std::string expected =
        "{\n  \"version\": \"0.8.0\",\n  \"event\": \"run\",\n  \"os\": \"linux\"\n}";
    // The size pins the layout as well as the content: two-space indents, and no newline after the
    // closing brace.
    EXPECT_EQ(expected.size(), 59u);
    LoopbackServer server(200, "ok");
    auto r = send_start_event("en-US,en-US;q=0.9", server.base_url(), 2000ms);
    EXPECT_TRUE(r) << r.error();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head.substr(0, 16), "POST /telemetry ");
    EXPECT_EQ(reqs[0].body, expected);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reqs[0].header("Accept-Language"), "en-US,en-US;q=0.9");
    const std::string ua =
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/91.0.4472.124 Safari/537.36";
    // Guards the expected text itself, which is joined from two literals, against a lost or
    // doubled space.
    EXPECT_EQ(ua.size(), 115u);
    EXPECT_EQ(reqs[0].header("User-Agent"), ua);
}

// A tab may stand inside the header value. A newline would end the header line early, so that text
// and the one with DEL (0x7f) must fail before a request is made.
TEST(Telemetry, AcceptLanguageControlBytes) {
    LoopbackServer server(200, "");
    EXPECT_TRUE(send_start_event("de-CH,\tde;q=0.9", server.base_url(), 2000ms));
    EXPECT_FALSE(send_start_event("de-CH\nX-Evil: 1", server.base_url(), 2000ms));
    EXPECT_FALSE(send_start_event(std::string("a\x7f"), server.base_url(), 2000ms));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u); // the bad texts sent nothing at all
    EXPECT_EQ(reqs[0].header("Accept-Language"), "de-CH,\tde;q=0.9");
}

TEST(Telemetry, FaultReportEscapes) {
    LoopbackServer server(500, "");
    std::string message = "Application panic: line\nquote\" back\\slash C:\\media\\a.jpg "
                          "\x01\x1b\x7f/é\xff";
    EXPECT_FALSE(send_fault_report(message, server.base_url(), 2000ms)); // 500 fails the exchange
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Accept-Language"), "<absent>");
    EXPECT_EQ(reqs[0].body,
              "{\n  \"version\": \"0.8.0\",\n  \"event\": \"error\",\n  \"os\": \"linux\",\n"
              "  \"error\": \"Application panic: line\\nquote\\\" back\\\\slash "
              "C:\\\\media\\\\a.jpg \\u0001\\u001b\x7f/é\xEF\xBF\xBD\"\n}");
    TelemetryEvent e{"0.8.0", "error", "linux", std::string("\b\t\f\r")};
    EXPECT_NE(telemetry_body(e).find("\"\\b\\t\\f\\r\""), std::string::npos);
}

// With a message, the location is followed by a colon, a newline and the text; without one, the
// line stops after the column number.
TEST(Telemetry, FaultMessageText) {
    PanicInfo with;
    with.location = PanicLocation{"src/console/src/main.cpp", 98, 42};
    with.message = "boom";
    EXPECT_EQ(fault_message(with),
              "Application panic: panicked at src/console/src/main.cpp:98:42:\nboom");
    PanicInfo without;
    without.location = PanicLocation{"src/console/src/main.cpp", 7, 1};
    EXPECT_EQ(fault_message(without),
              "Application panic: panicked at src/console/src/main.cpp:7:1");
}

TEST(Telemetry, LocaleTag) {
    EXPECT_EQ(locale_tag("en_US.UTF-8"), "en-US");
    EXPECT_EQ(locale_tag("de_CH@euro"), "de-CH");
    EXPECT_EQ(locale_tag("de-CH"), "de-CH");
    // Everything from the first '.' or '@' is dropped, so a codeset and a modifier together still
    // leave only language and region.
    EXPECT_EQ(locale_tag("sr_RS.UTF-8@latin"), "sr-RS");
    struct Case {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        std::string expected;
    };
    // LC_ALL wins over LC_MESSAGES, which wins over LANG. An empty value counts as unset, so the
    // third case falls through to de_CH. C, POSIX, C.UTF-8 and no setting at all give en-US.
    std::vector<Case> cases{{nullptr, nullptr, "en_US.UTF-8", "en-US,en-US;q=0.9"},
                            {"fr_FR", "de_DE", "en_US", "fr-FR,fr-FR;q=0.9"},
                            {"", "de_CH", "en_US", "de-CH,de-CH;q=0.9"},
                            {nullptr, nullptr, nullptr, "en-US,en-US;q=0.9"},
                            {"C", nullptr, nullptr, "en-US,en-US;q=0.9"},
                            {nullptr, nullptr, "POSIX", "en-US,en-US;q=0.9"},
                            {"C.UTF-8", nullptr, nullptr, "en-US,en-US;q=0.9"}};
    for (const Case& c : cases) {
        // Null removes the variable while "" sets it to empty, and the cases need both. All three
        // are written each time, so nothing carries over from the machine or the previous case.
        auto set = [](const char* name, const char* v) {
            if (v)
                ::setenv(name, v, 1);
            else
                ::unsetenv(name);
        };
        set("LC_ALL", c.lc_all);
        set("LC_MESSAGES", c.lc_messages);
        set("LANG", c.lang);
        EXPECT_EQ(accept_language_from_env(), c.expected);
    }
}

TEST(Telemetry, PanicHookReportsInTheBackgroundAndPrintsNothing) {
    // The report goes to the built-in service address; a proxy on this machine takes it.
    LoopbackServer proxy(403, "");
    ::setenv("https_proxy", proxy.base_url().c_str(), 1);
    ::setenv("http_proxy", proxy.base_url().c_str(), 1);
    // The hook is shared by the whole process. It is put back before the first check, so a failed
    // assertion cannot leave it in place for later tests.
    auto saved = take_panic_hook();
    set_panic_hook(PanicHook(panic_hook));
    testing::internal::CaptureStderr();
    auto r = catch_panic([] { panic("boom"); });
    std::string err = testing::internal::GetCapturedStderr();
    set_panic_hook(saved);
    EXPECT_FALSE(r);
    EXPECT_EQ(err, "");
    // The report is sent from another thread after the panic has been caught, so the test polls
    // for up to ten seconds instead of expecting the request at once.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (proxy.requests().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(proxy.requests().size(), 1u);
    std::string host = service_base_url();
    host = host.substr(host.find("://") + 3);
    host = host.substr(0, host.find('/'));
    EXPECT_NE(proxy.requests()[0].head.find(host), std::string::npos) << proxy.requests()[0].head;
    std::this_thread::sleep_for(200ms); // let the reporting thread see the refusal and end
    ::unsetenv("https_proxy");
    ::unsetenv("http_proxy");
}
