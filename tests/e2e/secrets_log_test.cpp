// With every log record enabled (TOVIK_LOG=trace), each command runs in a
// way that carries a secret: proxy credentials for the downloads and the
// release query, the dock token for dock start and stop, and the pid-file
// secret for opening a path in a running instance. None of them may appear
// on standard output or standard error, in any of its usual spellings.
#ifndef _WIN32  // the proxy is a POSIX program
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "artefact_repository_fixture.h"
#include "dock_fixture.h"
#include "platform/host.h"
#include "support/http_fixtures.h"
#include "support/http_server.h"

namespace tovik::e2e {
namespace {

// Plants known secrets in the settings, runs the launcher with trace logging and searches both of
// its output streams for them. add_proxy writes the proxy credentials into an environment, and
// expect_no_secret looks for the shared constants below in a finished run. Absence alone would
// prove little, so the tests also check that the secret was in use: the proxy's log, the token
// header, the Authorization header or the message that reached the instance. Two tests work with
// secrets of their own, a one-letter token and a set of passwords with awkward characters, and do
// their own matching.
const std::string proxy_user = "proxy-user-q";
const std::string proxy_password = "pr0xy-Pa55-w0rd";
const std::string dock_token = "dock-T0ken-5581";
const std::string pid_secret = "pid-S3cret-9027";

// Encodes three bytes at a time into four characters of six bits each, padding the last group with
// '='. For "Ma", n is 2 and v is 0x4D6100; its six-bit groups are 19, 22, 4 and 0, which gives
// "TWE=".
std::string base64(const std::string& text) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, text.size() - i);
        std::uint32_t v = 0;
        // Missing bytes count as zero, so v always holds 24 bits. The cast to unsigned char keeps
        // a byte such as 0xC3 from being sign-extended over the bits already gathered.
        for (std::size_t j = 0; j < 3; ++j)
            v = (v << 8) | (j < n ? static_cast<unsigned char>(text[i + j]) : 0);
        // n bytes fill n + 1 characters, hence j <= n; the positions after them get '='.
        for (std::size_t j = 0; j < 4; ++j) out += j <= n ? alphabet[(v >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

// Looks for the four spellings in either stream, whichever of them the run used. The Base64 form
// is what a Basic authorization header carries, so a header printed in full would be found though
// the password is not readable in it. The proxy's user name alone is not treated as a secret.
// `what` names the run in the failure message.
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
    // An exemption list inherited from the machine could lead requests past the proxy, so both
    // spellings are set to no value.
    env["no_proxy"] = std::nullopt;
    env["NO_PROXY"] = std::nullopt;
    env["TOVIK_LOG"] = "trace";
}

// A full launch with the release query and the downloads going through the proxy, first with
// credentials it accepts and then with ones it refuses, since success and failure print different
// things.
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
    // The version it answers is the one published above. No --version is passed to the launcher,
    // so the release query has to take place, and through the proxy as well.
    test::BackgroundProcess release_service(
        fs::path(TOVIK_STANDIN_DIR) / "standin_release_service",
        {"--port-file", (dir / "release.port").string(), "--answer",
         R"({"QRW":[{"date":"2026-01-01","type":"release","version":"2026.1"}]})"});
    ASSERT_TRUE(test::wait_for_file(dir / "release.port", std::chrono::seconds(10)));

    test::RunOptions options;
    options.env = launcher.env(repository, "trace");
    // Must follow the assignment from launcher.env, which replaces the whole map and would drop
    // the proxy settings.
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
    // Without this line in the proxy's log, a missing password in the output would say nothing.
    EXPECT_NE(proxy.log().find("CONNECT " + proxied), std::string::npos) << "the proxy was not used\n"
                                                                         << proxy.log();
    EXPECT_EQ(repository.requests(ArtefactKind::kvx, "17.5"), 1u);
    expect_no_secret(r, "launch workspace");

    // A proxy that refuses the credentials: the error names the failure,
    // not the password.
    test::TestProxy strict(dir / "strict", std::make_pair(proxy_user, std::string("another-one")));
    add_proxy(options.env, strict);
    // With the archives still in the cache, the second run would have less to fetch through the
    // refusing proxy.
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
    // Both POST requests are refused with a 500 first and accepted second, so a command can exit
    // with 0 only by trying again. That brings the handling of a refusal into the searched output
    // too.
    ScriptedDock dock(box.cache, R"({
        "GET /ships": [{"status": 200, "body": "[]"}],
        "POST /ships/launch": [{"status": 500, "body": "no"}, {"status": 200}],
        "GET /ships/s-1": [{"status": 200, "body": "{\"workspaceHost\":\"h\",\"workspacePort\":1}"}],
        "POST /ships/s-1/shutdown": [{"status": 500, "body": "busy"}, {"status": 200}]})",
                      dock_token);
    auto env = box.options().env;
    add_proxy(env, proxy);

    test::RunOptions start_options = box.options(env);
    // The ship id given on standard input is the one the scripted paths and the stop command below
    // use.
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
    // Two answers are scripted for the launch and two for the shutdown, which makes 4 requests
    // with the token.
    EXPECT_EQ(with_token, 4u);
}

// A secret is masked where it stands as a whole token in the field values:
// a one-letter token must not eat the timestamp, colours or field names of
// the one ERROR line a user sees, nor the letters of its fixed text.
TEST(SecretsLog, AOneLetterTokenLeavesTheLineWhole) {
    using namespace test::dockfix;
    Sandbox box;
    // The "m" standing alone in the body must be masked. The same letter in "command" and at the
    // end of colour sequences such as ESC[2m must stay.
    ScriptedDock dock(box.cache, R"({"POST /ships/s/shutdown": [{"status": 500, "body": "busy m"}]})", "m");
    auto r =
        test::run(tovik_exe, {"dock", "-c", box.cache.string(), "stop", "--ship-id", "s"}, box.options());
    EXPECT_EQ(r.exit_code, 1);
    static const std::regex line(
        R"(\x1b\[2m\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z\x1b\[0m \x1b\[31mERROR\x1b\[0m \x1b\[2mtovik:\x1b\[0m )"
        R"(Error while handling dock subcommand \x1b\[3merror\x1b\[0m\x1b\[2m=\x1b\[0m)"
        R"(Failed to shutdown ship\. Response status: 500, text: busy \*\*\*\n)");
    // regex_match covers the whole output, so an additional line or a changed colour fails as
    // well.
    EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
}

// Undoes percent encoding in one pass, so that an encoded password shows up in a plain search:
// "Zq9%40x7Kp" becomes "Zq9@x7Kp". Upper and lower case hex digits both count. A '%' without two
// hex digits after it, as in "%zz" or at the end of the text, is copied unchanged.
std::string percent_decoded(const std::string& text) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            // Skips the two digits; the loop's own step skips the '%'.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A password in a configured URL (the release service, the artefact
// repository, a proxy) leaves it where the setting is read: the library
// gets it by its own options, so no URL the launcher or the library prints
// holds it. Through each way a request fails, at every level, neither the
// password (as written or as meant) nor any percent-encoded form of it, in
// either hex case, nor its Base64 reaches either stream.
TEST(SecretsLog, PasswordsInTheConfiguredUrls) {
    const std::string proxied = test::proxied_loopback_name();
    // `written` is the password as it stands in the URL, `meant` the one the server should
    // receive. They differ only in the "%40" entry added after the loop.
    struct Password {
        std::string written, meant;
    };
    std::vector<Password> passwords;
    // Characters that delimit parts of a URL, a '%' that starts no valid escape, a two-byte UTF-8
    // letter and a space. The letters around them make each password distinctive enough that a
    // match in the output is no coincidence.
    for (const char* c : {"#", "/", "?", "@", ":", "!", ";", "=", ",", "[", "%zz", "\xc3\xa9", " "})
        passwords.push_back({std::string("Zq9") + c + "x7Kp", std::string("Zq9") + c + "x7Kp"});
    passwords.push_back({"Zq9%40x7Kp", "Zq9@x7Kp"});

    std::string authorization;  // as the release service last received it
    // The handler writes to `authorization` by reference, so that string is declared first and
    // outlives the server.
    test::LoopbackHttpServer server([&](httplib::Server& s) {
        // The redirect gives the client a second URL to follow and log before the 503 makes the
        // run fail.
        s.Get("/svc/products/releases", [&](const httplib::Request& req, httplib::Response& res) {
            authorization = req.get_header_value("Authorization");
            res.set_redirect("/svc/again");
        });
        s.Get("/svc/again", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    });
    test::TempDir dir;
    // Expects a password that is not in the list, so each one tried is refused.
    test::TestProxy proxy(dir / "proxy",
                          std::make_pair(std::string("proxy-user"), std::string("another-one")));
    const std::string port = std::to_string(server.port());

    struct Kind {
        const char* name;
        // Turns "user:password" into the variables that put it in one configured URL.
        std::function<std::map<std::string, std::optional<std::string>>(const std::string& user_info)> env;
        bool version_given;  // the artefact repository is asked, not the release service
    };
    // Five ways to fail, each at another stage. The 404 comes about because the server has no
    // handler under /tovik-parts, the ".invalid" domain is reserved and does not resolve, and the
    // https case speaks TLS to a server that knows plain HTTP only. The names are more than
    // labels: the loop below looks for "proxy" and for "redirect then 503" in them, so renaming a
    // kind changes what is checked.
    const Kind kinds[] = {
        {"redirect then 503",
         [&](const std::string& u) -> std::map<std::string, std::optional<std::string>> {
             return {{"TOVIK_RELEASE_SERVICE_URL", "http://" + u + "@127.0.0.1:" + port + "/svc"}};
         },
         false},
        {"404 of the repository",
         [&](const std::string& u) -> std::map<std::string, std::optional<std::string>> {
             return {
                 {"TOVIK_ARTEFACT_REPOSITORY_URL", "http://" + u + "@127.0.0.1:" + port + "/tovik-parts"}};
         },
         true},
        {"name that does not resolve",
         [&](const std::string& u) -> std::map<std::string, std::optional<std::string>> {
             return {{"TOVIK_RELEASE_SERVICE_URL", "http://" + u + "@tovik-nowhere.invalid"}};
         },
         false},
        {"TLS handshake with a plain server",
         [&](const std::string& u) -> std::map<std::string, std::optional<std::string>> {
             return {{"TOVIK_RELEASE_SERVICE_URL", "https://" + u + "@127.0.0.1:" + port + "/svc"}};
         },
         false},
        {"proxy refusing with 407",
         [&](const std::string& u) -> std::map<std::string, std::optional<std::string>> {
             return {{"TOVIK_RELEASE_SERVICE_URL", "http://" + proxied + ":" + port + "/svc"},
                     {"http_proxy", "http://proxy-" + u + "@" + proxy.address()}};
         },
         false},
    };
    // Five kinds with 14 passwords make 70 runs of the launcher, or 56 where the host name cannot
    // be used for the proxy.
    for (const auto& kind : kinds) {
        if (proxied.empty() && std::string(kind.name).find("proxy") != std::string::npos) continue;
        for (const auto& [written, meant] : passwords) {
            SCOPED_TRACE(std::string(kind.name) + ", password " + written);
            test::RunOptions options;
            options.env = {{"HOME", (dir / "home").string()},
                           {"LOCALAPPDATA", (dir / "local").string()},
                           {"TOVIK_LOG", "trace"}};
            // Comes before the kind's own variables, because the last kind sets http_proxy and
            // clearing it afterwards would undo that.
            for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                     "no_proxy", "NO_PROXY"})
                options.env[name] = std::nullopt;
            for (auto& [name, value] : kind.env("user:" + written)) options.env[name] = value;
            std::vector<std::string> words = {"launch", "-c", (dir / "cache").string(), "workspace"};
            // With both versions given the release service is not needed, so the run gets as far
            // as the artefact repository.
            if (kind.version_given)
                words.insert(words.end(), {"--version", "2026.1", "--kvx-version", "17.5"});
            // Keeps the header of an earlier run from satisfying the check at the end.
            authorization.clear();
            auto r = test::run(TOVIK_EXE, words, options);
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            // The run must have got as far as printing its error chain, where a URL is likely to
            // be quoted.
            EXPECT_NE(r.err.find("caused by: "), std::string::npos) << r.err;
            // The proxy kind puts "proxy-" before "user:", so its Base64 form has to be built with
            // that name.
            const std::string user =
                std::string(kind.name).find("proxy") != std::string::npos ? "proxy-user" : "user";
            for (const std::string& stream : {r.out, r.err}) {
                // Each stream is searched as printed and once more decoded, which finds a password
                // whichever of its characters were encoded.
                const std::string decoded = percent_decoded(stream);
                for (const auto& secret : {written, meant, base64(meant), base64(user + ":" + meant)}) {
                    EXPECT_EQ(stream.find(secret), std::string::npos) << secret << " in\n" << stream;
                    EXPECT_EQ(decoded.find(secret), std::string::npos) << secret << " encoded in\n" << stream;
                }
            }
            // The credentials were handed to the library, which sent them.
            if (std::string(kind.name) == "redirect then 503") {
                // Built from `meant`: for "Zq9%40x7Kp" the header has to carry "Zq9@x7Kp", so the
                // escape was decoded before sending.
                EXPECT_EQ(authorization, "Basic " + base64("user:" + meant));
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
    // The instance and the launcher get the same directories through these options; otherwise the
    // launcher would not find the instance's pid file.
    options.env = {{"HOME", (dir / "home").string()},
                   {"LOCALAPPDATA", (dir / "local").string()},
                   {"TOVIK_STANDIN_EDITOR_RECORD", (dir / "started.json").string()}};
    add_proxy(options.env, proxy);
    options.cwd = dir.path();
    test::BackgroundProcess instance(
        editor, {"--instance", "--secret", pid_secret, "--messages", (dir / "messages").string()}, options);
    // The file is named after the instance's process id. Launching before it exists could start a
    // second editor instead of reaching this one.
    ASSERT_TRUE(test::wait_for_file(dir / "local/Ostrevane/Tovik/proc" / std::to_string(instance.pid()),
                                    std::chrono::seconds(10)));

    auto r = test::run(launcher, {"notes.txt"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The message file shows that the path reached the instance, and with it that the secret was
    // used.
    EXPECT_TRUE(test::wait_for_file(dir / "messages", std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(dir / "started.json")) << "the instance should have taken the path";
    expect_no_secret(r, "open");
}

}  // namespace
}  // namespace tovik::e2e
#endif
