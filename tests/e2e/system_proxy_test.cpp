// The user's proxy setting of the system, used by the Windows launcher when
// no proxy variable is set: a fixed proxy with its bypass list, and an
// auto-config script served by the artefact repository stand-in. The
// repository is addressed by a name only the test proxy resolves (to
// 127.0.0.1), so a request that goes direct cannot resolve it.
// The setting is the user's own for the whole Wine prefix, so these tests
// run alone (tests/CMakeLists.txt).
#ifdef _WIN32  // the setting exists on Windows only; elsewhere nothing is asked
#include <gtest/gtest.h>

#include "dock_fixture.h"
#include "platform/host.h"
#include "support/archive.h"
#include "support/connect_proxy.h"
#include "support/system_proxy_setting.h"
#include "support/tls_fixtures.h"

namespace tovik::test {
namespace {

using namespace dockfix;

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The artefact repository over http with version 1.0.0 of the three
// artefacts, and any auto-config script at its root.
struct Repository {
    Sandbox box;
    fs::path root = box.root / "repo";
    fs::path log = box.root / "repo.log";
    std::optional<BackgroundProcess> server;
    std::string port;

    Repository() {
        const std::string os_arch =
            std::string(platform::os_name()) + "_" + std::string(platform::arch_name());
        auto publish = [&](const std::string& segment, const std::string& version,
                           const std::vector<ArchiveEntry>& entries) {
            write_file(root / "tovik-parts" / segment / os_arch / (segment + "-" + version + ".tar.zst"),
                       make_tar_zst(entries));
        };
        publish("tovik-workspace-server", "1.0.0", {file_entry("argfile.txt", "-cp lib\n")});
        publish("fsdaemon", "1.0.0", {file_entry("fsdaemon-1.0.0", "daemon", 0755)});
        publish("kvx17", "653.14",
                {file_entry("bin/" + std::string(platform::java_executable_name()),
                            read_file(standin("workspace_server")), 0755)});
        server.emplace(standin("artefact_repository"),
                       std::vector<std::string>{"serve", "--root", root.string(), "--ready-file",
                                                (box.root / "repo.port").string(), "--log", log.string()});
        port = wait_for_content(box.root / "repo.port");
        port = port.substr(0, port.find_first_of("\r\n"));
    }

    std::string script_url() const { return "http://127.0.0.1:" + port + "/proxy.pac"; }

    // `launch workspace --version 1.0.0` with the repository under the
    // proxied name and no proxy variable set.
    RunResult launch(std::map<std::string, std::optional<std::string>> extra = {}) const {
        extra["TOVIK_ARTEFACT_REPOSITORY_URL"] =
            "http://" + std::string(proxied_test_host) + ":" + port + "/tovik-parts";
        extra["ftp_proxy"] = extra["FTP_PROXY"] = std::nullopt;
        auto options = box.options(extra);
        return run(tovik_exe, {"launch", "-c", box.cache.string(), "workspace", "--version", "1.0.0"},
                   options);
    }

    std::string requests() const {
        std::error_code ec;
        return fs::exists(log, ec) ? read_file(log) : std::string();
    }
};

std::string tunnel_to(const Repository& repo) {
    return "CONNECT " + std::string(proxied_test_host) + ":" + repo.port + " HTTP/1.1";
}

void expect_launched_through(const Repository& repo, const RunResult& r, const ConnectProxy& proxy) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_file(repo.box.cache / "artifacts" / "1.0.0" / "fsdaemon" / "fsdaemon-1.0.0"), "daemon");
    const auto requests = proxy.requests();
    EXPECT_EQ(requests.size(), 3u);  // the three artefacts
    for (const auto& line : requests) EXPECT_EQ(line, tunnel_to(repo));
}

// Direct: the name cannot be resolved, and the proxy saw nothing.
void expect_went_direct(const Repository& repo, const RunResult& r, const ConnectProxy& proxy) {
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(": Dns Failed"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(repo.requests().find("tovik-parts"), std::string::npos) << repo.requests();
}

TEST(SystemProxy, AFixedProxyUnlessTheBypassListNamesTheHost) {
    ConnectProxy proxy;
    {
        Repository repo;
        ScopedSystemProxySetting setting({false, proxy.address(), "other.test;<local>", ""});
        expect_launched_through(repo, repo.launch(), proxy);
    }
    for (const std::string& bypass : {std::string("*.invalid"), std::string(proxied_test_host)}) {
        SCOPED_TRACE(bypass);
        Repository repo;
        ConnectProxy unused;
        ScopedSystemProxySetting setting({false, unused.address(), "a.test;" + bypass, ""});
        expect_went_direct(repo, repo.launch(), unused);
    }
    {
        // A proxy variable wins over the system's setting.
        Repository repo;
        ConnectProxy chosen;
        ScopedSystemProxySetting setting({false, proxy.address(), "", ""});
        const auto before = proxy.requests().size();
        expect_launched_through(repo, repo.launch({{"http_proxy", chosen.address()}}), chosen);
        EXPECT_EQ(proxy.requests().size(), before);
    }
}

TEST(SystemProxy, AnAutoConfigScriptChoosesTheProxyPerUrl) {
    ConnectProxy proxy;
    Repository repo;
    write_file(repo.root / "proxy.pac",
               "function FindProxyForURL(url, host) {\n"
               "  if (host == \"" +
                   std::string(proxied_test_host) +
                   "\" && shExpMatch(url, \"*/tovik-parts/*\"))\n"
                   "    return \"PROXY " +
                   proxy.address() +
                   "; DIRECT\";\n"
                   "  return \"DIRECT\";\n"
                   "}\n");
    ScopedSystemProxySetting setting({false, "", "", repo.script_url()});
    expect_launched_through(repo, repo.launch(), proxy);
    EXPECT_NE(repo.requests().find("/proxy.pac 200"), std::string::npos) << repo.requests();
}

TEST(SystemProxy, AScriptThatCannotBeFetchedMeansDirectWithOneWarning) {
    ConnectProxy proxy;
    Repository repo;
    // Nothing listens there. The fixed proxy is no fallback for a failed script.
    const HeldPort nobody;
    const std::string script_url = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/proxy.pac";
    ScopedSystemProxySetting setting({false, proxy.address(), "", script_url});
    const auto r = repo.launch({{"TOVIK_LOG", "warn"}});
    expect_went_direct(repo, r, proxy);
    EXPECT_EQ(count(r.out + r.err, "not using the system's proxy setting: the proxy auto-config script " +
                                       script_url + " failed"),
              1u)
        << r.out << r.err;
}

}  // namespace
}  // namespace tovik::test
#endif
