// What a user sees when a command fails: the one ERROR line as ever, then
// on standard error the chain of causes that says why (the name that does
// not resolve, the certificate no one trusts, the service's 503, the extra
// certificate file that cannot be read), and advice where there is some.
#include <gtest/gtest.h>

#include "artefact_repository_fixture.h"
#include "dock_fixture.h"
#include "support/files.h"
#include "support/tls_fixtures.h"

namespace tovik::test {
namespace {

using namespace dockfix;

const std::string resolution_failure =
    "failed to resolve latest release version\n\n"
    "              \t- check your network and retry\n\n"
    "              \t- or, specify --version flag instead";

// `launch workspace` with every artefact given, so that only the version
// is resolved, against the release service at `url`.
RunResult resolve_against(const Sandbox& box, const std::string& url,
                          std::map<std::string, std::optional<std::string>> extra = {}) {
    extra["TOVIK_RELEASE_SERVICE_URL"] = url;
    std::vector<std::string> args = {"launch", "-c", box.cache.string(), "workspace"};
    for (const auto& option : box.artefact_options()) args.push_back(option);
    return run(tovik_exe, args, box.options(extra));
}

// The ERROR line exactly as it always was (`error` is the start of its
// error text), and the causes after it.
void expect_failure_with_causes(const RunResult& r, const std::vector<std::string>& causes,
                                const std::string& error = resolution_failure + "\n") {
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string line = plain(r.out);
    EXPECT_NE(line.find(" ERROR tovik: Error while handling launch subcommand error=" + error),
              std::string::npos)
        << line;
    std::size_t at = 0;
    for (const auto& cause : causes) {
        const std::size_t found = r.err.find(cause, at);
        EXPECT_NE(found, std::string::npos) << "missing, in order: " << cause << "\n" << r.err;
        if (found != std::string::npos) at = found + cause.size();
    }
}

TEST(FailureCauses, EachFailureOfTheReleaseServiceSaysWhy) {
    Sandbox box;
    {
        SCOPED_TRACE("a name that does not resolve");
        auto r = resolve_against(box, "http://tovik-nowhere.invalid");
        expect_failure_with_causes(
            r, {"  caused by: http://tovik-nowhere.invalid/products/releases?", ": Dns Failed: ",
                "\n  hint: TOVIK_RELEASE_SERVICE_URL names the release service asked: point it at one that "
                "answers, or give the workspace version with --version\n"});
    }
    {
        // The built-in service (a name that does not resolve, in test builds):
        // the hint names the variable that replaces it, and --version.
        SCOPED_TRACE("the built-in release service");
        std::vector<std::string> args = {"launch", "-c", box.cache.string(), "workspace"};
        for (const auto& option : box.artefact_options()) args.push_back(option);
        auto r = run(tovik_exe, args, box.options({{"TOVIK_RELEASE_SERVICE_URL", std::nullopt}}));
        expect_failure_with_causes(
            r, {"  caused by: ",
                "\n  hint: to ask another release service (a mirror), set "
                "TOVIK_RELEASE_SERVICE_URL to its base URL; or give the workspace version with "
                "--version\n"});
    }
    {
        SCOPED_TRACE("a 503 answer");
        BackgroundProcess service(standin("release_service"),
                                  {"--status", "503", "--port-file", (box.root / "port").string()});
        const std::string port = wait_for_content(box.root / "port");
        auto r = resolve_against(box, "http://127.0.0.1:" + port);
        expect_failure_with_causes(
            r, {"  caused by: http://127.0.0.1:" + port + "/products/releases?", ": status code 503\n"});
    }
    TestAuthority authority = make_test_authority(box.root / "ca");
    TlsServer server(authority, [](httplib::Server&) {});
    const std::string https_url = "https://localhost:" + std::to_string(server.port());
    {
        SCOPED_TRACE("a certificate from an authority no one trusts here");
        auto r = resolve_against(box, https_url);
        expect_failure_with_causes(
            r, {"  caused by: " + https_url + "/products/releases?", ": Connection Failed: ", "certificate",
                "\n  hint: ", "TOVIK_EXTRA_CA_CERTS", "TOVIK_USE_SYSTEM_CA=1"});
    }
    // A broken setting ends the command before the service is asked: the
    // setting is the ERROR line, and the reason follows it.
    const std::string unreadable = "failed to read the certificates named by TOVIK_EXTRA_CA_CERTS: ";
    {
        SCOPED_TRACE("an extra certificate file that does not exist");
        const fs::path missing = box.root / "missing.pem";
        auto r = resolve_against(box, https_url, {{"TOVIK_EXTRA_CA_CERTS", missing.string()}});
        expect_failure_with_causes(r, {"  caused by: " + missing_file_error() + "\n"}, unreadable);
        EXPECT_NE(plain(r.out).find("missing.pem\"\n"), std::string::npos) << r.out;
    }
    {
        SCOPED_TRACE("an extra certificate file with no certificate in it");
        write_file(box.root / "key.pem", read_file(authority.server_key));
        auto r = resolve_against(box, https_url, {{"TOVIK_EXTRA_CA_CERTS", (box.root / "key.pem").string()}});
        expect_failure_with_causes(
            r, {"  caused by: no certificate could be read from it (PEM or DER expected)\n"}, unreadable);
    }
    {
        SCOPED_TRACE("logging off: nothing at all");
        auto r = resolve_against(box, "http://tovik-nowhere.invalid", {{"TOVIK_LOG", "off"}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

// A proxy value ignored with a WARN (invisible at the default level) is
// named when the request, sent directly instead, fails.
TEST(FailureCauses, AnIgnoredProxySettingIsNamedWhenTheRequestFails) {
    Sandbox box;
    struct Case {
        const char* variable;
        std::string value;
        std::string hint;
    };
    const Case cases[] = {
        {"http_proxy", "http://proxy.example:99999",
         "hint: the proxy setting http_proxy was ignored (url parse error: invalid port number), so the "
         "request went out without a proxy"},
        {"all_proxy", "http://:3128", "hint: the proxy setting all_proxy was ignored (url parse error: "},
        {"http_proxy", "proxy\xff.example:3128",
         "hint: the proxy setting http_proxy was ignored (its value is not valid UTF-8)"},
#ifndef _WIN32  // on Windows a variable's name is the same in either case
        {"HTTP_PROXY", "proxy.example:3128",
         "hint: the proxy setting HTTP_PROXY was ignored (the upper-case HTTP_PROXY is never read), so the "
         "request went out without a proxy; if this network needs one, set http_proxy"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable + (" " + c.value));
        auto r = resolve_against(box, "http://tovik-nowhere.invalid", {{c.variable, c.value}});
        expect_failure_with_causes(r, {": Dns Failed: ", "\n  " + c.hint});
        EXPECT_EQ(plain(r.out).find("WARN"), std::string::npos) << r.out;
    }
    // No proxy setting is named where none was ignored (the release
    // resolution's own hint stays).
    auto r =
        resolve_against(box, "http://tovik-nowhere.invalid", {{"https_proxy", "http://proxy.example:99999"}});
    EXPECT_EQ(r.err.find("proxy setting"), std::string::npos) << r.err;
}

// Every refused download names the last answer, its reason and the URL it
// came from (the password masked), and says what to do where that is known.
TEST(FailureCauses, EachRefusedDownloadNamesTheAnswerAndItsUrl) {
    using e2e::ArtefactKind;
    using e2e::ArtefactRepository;
    struct Case {
        std::string version;
        std::string fault;   // "" for none: the file is simply not there
        std::string answer;  // the status and the reason
        std::string hint;    // "" for none
        std::string user_part = "";
        std::string base_path = "/tovik-parts";
    };
    const Case cases[] = {
        {"17.1", "", "404 Not Found", "hint: check that kvx version 17.1 exists"},
        {"17.2", "", "404 Not Found",
         "hint: the repository's base URL http://127.0.0.1:PORT/parts does not end in /tovik-parts", "",
         "/parts"},
        {"17.3", "status:401", "401 Unauthorized",
         "hint: the repository at http://127.0.0.1:PORT asks for credentials"},
        {"17.4", "status:401", "401 Unauthorized",
         "hint: the repository at http://127.0.0.1:PORT did not accept the user name and password",
         "mirror:pa55word@"},
        {"17.5", "status:403", "403 Forbidden",
         "hint: the repository at http://127.0.0.1:PORT asks for credentials"},
        {"17.6", "status:400", "400 Bad Request", ""},
    };
    ArtefactRepository repository;
    std::vector<std::string> faults;
    for (const auto& c : cases) {
        if (c.version != "17.1") repository.publish(ArtefactKind::kvx, c.version, e2e::kvx_archive());
        if (!c.fault.empty())
            faults.push_back(ArtefactRepository::path_of(ArtefactKind::kvx, c.version) + "=" + c.fault);
    }
    repository.start(faults);
    const std::string origin = repository.base_url().substr(0, repository.base_url().rfind("/tovik-parts"));
    const std::string port = origin.substr(origin.rfind(':') + 1);
    e2e::Launcher launcher;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto env = launcher.env(repository, "");
        const std::string base = "http://" + c.user_part + "127.0.0.1:" + port + c.base_path;
        env["TOVIK_ARTEFACT_REPOSITORY_URL"] = base;
        RunOptions options;
        options.env = env;
        auto r = run(tovik_exe, launcher.launch_words(launcher.kvx_only(c.version)), options);
        const std::string url =
            origin + c.base_path + ArtefactRepository::path_of(ArtefactKind::kvx, c.version).substr(12);
        std::string hint = c.hint;
        if (auto at = hint.find("PORT"); at != std::string::npos) hint.replace(at, 4, port);
        std::vector<std::string> causes = {"  caused by: " + c.answer + " from " + url + "\n"};
        if (!hint.empty()) causes.push_back("  " + hint);
        expect_failure_with_causes(r, causes, "Download failed, no more attempts will be made\n");
        if (hint.empty()) {
            EXPECT_EQ(r.err.find("hint:"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("pa55word"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("pa55word"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace tovik::test
