// With every log record enabled (TOVIK_LOG=trace), each command runs in a
// way that carries a secret: proxy credentials for the downloads and the
// release query, the dock token for dock start and stop, and the pid-file
// secret for opening a path in a running instance. None of them may appear
// on standard output or standard error, in any of its usual spellings.
#ifndef _WIN32  // the proxy is a POSIX program
#include <gtest/gtest.h>

#include <regex>

#include "artefact_repository_fixture.h"
#include "dock_fixture.h"
#include "platform/host.h"
#include "support/http_fixtures.h"

namespace tovik::e2e {
namespace {

const std::string proxy_user = "proxy-user-q";
const std::string proxy_password = "pr0xy-Pa55-w0rd";
const std::string dock_token = "dock-T0ken-5581";
const std::string pid_secret = "pid-S3cret-9027";

std::string base64(const std::string& text) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, text.size() - i);
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 3; ++j)
            v = (v << 8) | (j < n ? static_cast<unsigned char>(text[i + j]) : 0);
        for (std::size_t j = 0; j < 4; ++j) out += j <= n ? alphabet[(v >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

void expect_no_secret(const test::RunResult& r, const std::string& what) {
    const std::string spellings[] = {proxy_password, base64(proxy_user + ":" + proxy_password), dock_token,
                                     pid_secret};
    for (const auto& secret : spellings) {
        EXPECT_EQ(r.out.find(secret), std::string::npos) << what << ": " << secret << " on standard output\n"
                                                         << r.out;
        EXPECT_EQ(r.err.find(secret), std::string::npos) << what << ": " << secret << " on standard error\n"
                                                         << r.err;
    }
}

// Every proxy variable names the proxy with its credentials.
void add_proxy(std::map<std::string, std::optional<std::string>>& env, const test::TestProxy& proxy) {
    const std::string url = "http://" + proxy_user + ":" + proxy_password + "@" + proxy.address();
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"})
        env[name] = url;
    env["no_proxy"] = std::nullopt;
    env["NO_PROXY"] = std::nullopt;
    env["TOVIK_LOG"] = "trace";
}

TEST(SecretsLog, LaunchThroughAProxyWithCredentials) {
    // Loopback spellings are never proxied: the listeners are reached by
    // this machine's host name, which the proxy resolves to 127.0.0.1.
    const std::string proxied = test::proxied_loopback_name();
    if (proxied.empty()) GTEST_SKIP() << "this machine's host name does not resolve to 127.0.0.1";
    ArtefactRepository repository;
    repository.publish(ArtefactKind::workspace, "2026.1", workspace_archive());
    repository.publish(ArtefactKind::kvx, "17.5", kvx_archive());
    repository.publish(ArtefactKind::fsdaemon, "2026.1", fsdaemon_archive());
    repository.start();
    Launcher launcher;
    test::TempDir dir;
    test::TestProxy proxy(dir / "proxy", std::make_pair(proxy_user, proxy_password));
    test::BackgroundProcess release_service(
        fs::path(TOVIK_STANDIN_DIR) / "standin_release_service",
        {"--port-file", (dir / "release.port").string(), "--answer",
         R"({"QRW":[{"date":"2026-01-01","type":"release","version":"2026.1"}]})"});
    ASSERT_TRUE(test::wait_for_file(dir / "release.port", std::chrono::seconds(10)));

    test::RunOptions options;
    options.env = launcher.env(repository, "trace");
    add_proxy(options.env, proxy);
    std::string repository_url = repository.base_url();
    repository_url.replace(repository_url.find("127.0.0.1"), 9, proxied);
    options.env["TOVIK_ARTEFACT_REPOSITORY_URL"] = repository_url;
    options.env["TOVIK_RELEASE_SERVICE_URL"] =
        "http://" + proxied + ":" + test::read_file(dir / "release.port");
    options.timeout = std::chrono::seconds(60);
    auto r =
        test::run(TOVIK_EXE,
                  {"launch", "-c", launcher.cache().string(), "workspace", "--kvx-version", "17.5"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(proxy.log().find("CONNECT " + proxied), std::string::npos) << "the proxy was not used\n"
                                                                         << proxy.log();
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.5"), 1u);
    expect_no_secret(r, "launch workspace");

    // A proxy that refuses the credentials: the error names the failure,
    // not the password.
    test::TestProxy strict(dir / "strict", std::make_pair(proxy_user, std::string("another-one")));
    add_proxy(options.env, strict);
    fs::remove_all(launcher.cache());
    auto refused =
        test::run(TOVIK_EXE,
                  {"launch", "-c", launcher.cache().string(), "workspace", "--kvx-version", "17.5"}, options);
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    expect_no_secret(refused, "launch workspace, credentials refused");
}

TEST(SecretsLog, DockStartAndStopCarryTheToken) {
    using namespace test::dockfix;
    Sandbox box;
    test::TestProxy proxy(box.root / "proxy", std::make_pair(proxy_user, proxy_password));
    ScriptedDock dock(box.cache, R"({
        "GET /ships": [{"status": 200, "body": "[]"}],
        "POST /ships/launch": [{"status": 500, "body": "no"}, {"status": 200}],
        "GET /ships/s-1": [{"status": 200, "body": "{\"workspaceHost\":\"h\",\"workspacePort\":1}"}],
        "POST /ships/s-1/shutdown": [{"status": 500, "body": "busy"}, {"status": 200}]})",
                      dock_token);
    auto env = box.options().env;
    add_proxy(env, proxy);

    test::RunOptions start_options = box.options(env);
    start_options.stdin_data = R"({"shipId":"s-1"})";
    std::vector<std::string> words = {"dock", "-c", box.cache.string(), "start", "--version", "3.0"};
    for (const auto& w : box.artefact_options()) words.push_back(w);
    auto started = test::run(tovik_exe, words, start_options);
    EXPECT_EQ(started.exit_code, 0) << started.out;
    expect_no_secret(started, "dock start");

    auto stopped = test::run(tovik_exe, {"dock", "-c", box.cache.string(), "stop", "--ship-id", "s-1"},
                             box.options(env));
    EXPECT_EQ(stopped.exit_code, 0) << stopped.out;
    expect_no_secret(stopped, "dock stop");

    // Every request that needs it carried the token, so it was really used.
    std::size_t with_token = 0;
    for (const auto& request : dock.requests())
        if (header(request, "Tovik-CSRF-Token") == dock_token) ++with_token;
    EXPECT_EQ(with_token, 4u);
}

// A secret is masked where it stands as a whole token in the field values:
// a one-letter token must not eat the timestamp, colours or field names of
// the one ERROR line a user sees, nor the letters of its fixed text.
TEST(SecretsLog, AOneLetterTokenLeavesTheLineWhole) {
    using namespace test::dockfix;
    Sandbox box;
    ScriptedDock dock(box.cache, R"({"POST /ships/s/shutdown": [{"status": 500, "body": "busy m"}]})", "m");
    auto r =
        test::run(tovik_exe, {"dock", "-c", box.cache.string(), "stop", "--ship-id", "s"}, box.options());
    EXPECT_EQ(r.exit_code, 1);
    static const std::regex line(
        R"(\x1b\[2m\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z\x1b\[0m \x1b\[31mERROR\x1b\[0m \x1b\[2mtovik:\x1b\[0m )"
        R"(Error while handling dock subcommand \x1b\[3merror\x1b\[0m\x1b\[2m=\x1b\[0m)"
        R"(Failed to shutdown ship\. Response status: 500, text: busy \*\*\*\n)");
    EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
}

// A password in a configured base URL is the user's secret: neither as
// written nor percent-decoded may it appear, at any level, also when the
// request fails and the error names the URL, or when a "#" or "?" in it
// makes a URL that does not parse at all.
TEST(SecretsLog, PasswordsInTheConfiguredUrls) {
    struct Password {
        std::string written, decoded;
    };
    const Password passwords[] = {
        {"m1rr0r-p%40ss", "m1rr0r-p@ss"},
        {"m1rr0r-pa#ss", "m1rr0r-pa#ss"},
        {"m1rr0r-pa?ss", "m1rr0r-pa?ss"},
    };
    test::TempDir dir;
    const test::HeldPort nobody;  // held, so nothing listens there
    for (const auto& [written, decoded] : passwords) {
        const std::string closed =
            "http://mirror-user:" + written + "@127.0.0.1:" + std::to_string(nobody.port());
        test::RunOptions options;
        options.env = {{"HOME", (dir / "home").string()},
                       {"LOCALAPPDATA", (dir / "local").string()},
                       {"TOVIK_LOG", "trace"},
                       {"TOVIK_RELEASE_SERVICE_URL", closed},
                       {"TOVIK_ARTEFACT_REPOSITORY_URL", closed + "/tovik-parts"}};
        const std::vector<std::vector<std::string>> runs = {
            {"launch", "-c", (dir / "cache").string(), "workspace"},
            {"launch", "-c", (dir / "cache").string(), "workspace", "--version", "2026.1", "--kvx-version",
             "17.5"},
        };
        for (const auto& words : runs) {
            SCOPED_TRACE(written + " " + std::to_string(words.size()));
            auto r = test::run(TOVIK_EXE, words, options);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_NE(r.out.find("ERROR"), std::string::npos) << r.out;
            EXPECT_NE((r.out + r.err).find("mirror-user:***@127.0.0.1"), std::string::npos)
                << "the URL is not shown\n"
                << r.out << r.err;
            for (const auto& secret : {written, decoded}) {
                EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " on standard output\n"
                                                                 << r.out;
                EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " on standard error\n" << r.err;
            }
        }
    }
}

TEST(SecretsLog, OpeningInARunningInstanceCarriesThePidFileSecret) {
    test::TempDir dir;
    const fs::path root = dir / "install";
    const fs::path launcher = root / "app/bin/tovik";
    const fs::path editor = root / platform::editor_executable_name();
    test::copy_program(TOVIK_EXE, launcher);
    test::copy_program(fs::path(TOVIK_STANDIN_DIR) / "standin_editor", editor);
    test::TestProxy proxy(dir / "proxy", std::make_pair(proxy_user, proxy_password));
    fs::create_directories(dir / "home");

    test::RunOptions options;
    options.env = {{"HOME", (dir / "home").string()},
                   {"LOCALAPPDATA", (dir / "local").string()},
                   {"TOVIK_STANDIN_EDITOR_RECORD", (dir / "started.json").string()}};
    add_proxy(options.env, proxy);
    options.cwd = dir.path();
    test::BackgroundProcess instance(
        editor, {"--instance", "--secret", pid_secret, "--messages", (dir / "messages").string()}, options);
    ASSERT_TRUE(test::wait_for_file(dir / "local/Ostrevane/Tovik/proc" / std::to_string(instance.pid()),
                                    std::chrono::seconds(10)));

    auto r = test::run(launcher, {"notes.txt"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(test::wait_for_file(dir / "messages", std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(dir / "started.json")) << "the instance should have taken the path";
    expect_no_secret(r, "open");
}

}  // namespace
}  // namespace tovik::e2e
#endif
