// `launch workspace` over https, as a user behind TLS meets it: the release
// service and the artefact repository stand-ins serve https with a test
// authority's certificate that the launcher trusts through
// TOVIK_EXTRA_CA_CERTS, directly and through a CONNECT proxy.
#include <gtest/gtest.h>

#include "dock_fixture.h"
#include "platform/host.h"
#include "support/archive.h"
#include "support/connect_proxy.h"
#include "support/skip.h"
#include "support/squid_proxy.h"
#include "support/tls_fixtures.h"

namespace tovik::test {
namespace {

using namespace dockfix;

// The certificates the services present.
enum class Served {
    by_root,                  // signed by the test authority itself
    by_intermediate,          // signed by its intermediate, sent alone
    by_intermediate_with_it,  // the same, followed by the intermediate
};

// The two services over https, publishing version 1.0.0 as the latest.
struct HttpsServices {
    Sandbox box;
    TestAuthority authority = make_test_authority(box.root / "ca");
    fs::path repo = box.root / "repo";
    fs::path repo_log = box.root / "repo.log";
    fs::path release_log = box.root / "release.log";
    std::optional<BackgroundProcess> repository, release;
    std::string repo_port, release_port;

    explicit HttpsServices(Served served = Served::by_root) {
        const std::string os_arch =
            std::string(platform::os_name()) + "_" + std::string(platform::arch_name());
        auto publish = [&](const std::string& segment, const std::string& version,
                           const std::vector<ArchiveEntry>& entries) {
            write_file(repo / "tovik-parts" / segment / os_arch / (segment + "-" + version + ".tar.zst"),
                       make_tar_zst(entries));
        };
        publish("tovik-workspace-server", "1.0.0", {file_entry("argfile.txt", "-cp lib\n")});
        publish("fsdaemon", "1.0.0", {file_entry("fsdaemon-1.0.0", "daemon", 0755)});
        publish("kvx17", "653.14",
                {file_entry("bin/" + std::string(platform::java_executable_name()),
                            read_file(standin("workspace_server")), 0755)});
        const fs::path certificate = served == Served::by_root ? authority.server_certificate
                                     : served == Served::by_intermediate
                                         ? authority.intermediate_server_alone
                                         : authority.intermediate_server_chain;
        const std::vector<std::string> tls = {"--tls-cert", certificate.string(), "--tls-key",
                                              authority.server_key.string()};
        std::vector<std::string> repo_args = {
            "serve", "--root",         repo.string(), "--ready-file", (box.root / "repo.port").string(),
            "--log", repo_log.string()};
        repo_args.insert(repo_args.end(), tls.begin(), tls.end());
        std::vector<std::string> release_args = {"--port-file", (box.root / "release.port").string(),
                                                 "--requests-file", release_log.string()};
        release_args.insert(release_args.end(), tls.begin(), tls.end());
        repository.emplace(standin("artefact_repository"), repo_args);
        release.emplace(standin("release_service"), release_args);
        repo_port = wait_for_content(box.root / "repo.port");
        repo_port = repo_port.substr(0, repo_port.find_first_of("\r\n"));
        release_port = wait_for_content(box.root / "release.port");
    }

    // Both services under `host`, the test authority trusted.
    RunOptions options(const std::string& host,
                       std::map<std::string, std::optional<std::string>> extra = {}) const {
        extra["TOVIK_RELEASE_SERVICE_URL"] = "https://" + host + ":" + release_port;
        extra["TOVIK_ARTEFACT_REPOSITORY_URL"] = "https://" + host + ":" + repo_port + "/tovik-parts";
        extra["TOVIK_EXTRA_CA_CERTS"] = authority.ca_certificate.string();
        return box.options(extra);
    }

    std::string launch(const RunOptions& options) const {
        auto r = run(tovik_exe, {"launch", "-c", box.cache.string(), "workspace"}, options);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return r.out;
    }

    std::string downloads() const {
        std::error_code ec;
        return fs::exists(repo_log, ec) ? read_file(repo_log) : std::string();
    }
};

TEST(HttpsLaunch, ResolvesTheVersionAndFetchesTheArtefactsOverTls) {
    HttpsServices s;
    const std::string out = s.launch(s.options("localhost"));
    EXPECT_NE(out.find("resolved to latest released version '1.0.0'"), std::string::npos) << out;
    EXPECT_EQ(s.box.recorded()["args"][0], "-Dtovik.version=1.0.0");
    EXPECT_EQ(read_file(s.box.cache / "artifacts" / "1.0.0" / "fsdaemon" / "fsdaemon-1.0.0"), "daemon");
    EXPECT_NE(read_file(s.release_log).find("GET /products/releases?"), std::string::npos);
    for (const char* name :
         {"tovik-workspace-server-1.0.0.tar.zst", "kvx17-653.14.tar.zst", "fsdaemon-1.0.0.tar.zst"})
        EXPECT_NE(s.downloads().find(std::string(name) + " 200"), std::string::npos) << s.downloads();
}

// The proxy sees only CONNECT requests; TLS runs inside the tunnels, with
// the certificate checked against the name the launcher asked for.
TEST(HttpsLaunch, ThroughAConnectProxy) {
    HttpsServices s;
    ConnectProxy proxy;
    // A name that is not loopback to the launcher's proxy rule, which only
    // the test proxy resolves; the certificate names it.
    const std::string host = test::proxied_test_host;
    const std::string out = s.launch(s.options(host, {{"https_proxy", proxy.address()}}));
    EXPECT_NE(out.find("resolved to latest released version '1.0.0'"), std::string::npos) << out;
    EXPECT_EQ(s.box.recorded()["args"][0], "-Dtovik.version=1.0.0");
    const auto requests = proxy.requests();
    EXPECT_EQ(requests.size(), 4u);  // the release service and three artefacts
    for (const auto& line : requests)
        EXPECT_TRUE(line == "CONNECT " + host + ":" + s.release_port + " HTTP/1.1" ||
                    line == "CONNECT " + host + ":" + s.repo_port + " HTTP/1.1")
            << line;
}

// A proxy over TLS (an https:// proxy URL) is verified like a server, with
// the same trusted certificates: under a name its certificate does not
// carry, nothing is asked of it.
TEST(HttpsLaunch, ThroughAProxyOverTls) {
    HttpsServices s;
    ConnectProxy proxy(ProxyIdentity{s.authority.server_certificate, s.authority.server_key});
    const std::string host = test::proxied_test_host;
    auto refused = run(tovik_exe, {"launch", "-c", s.box.cache.string(), "workspace"},
                       s.options(host, {{"https_proxy", proxy.url("127.0.0.1")}}));
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_TRUE(proxy.requests().empty());

    s.launch(s.options(host, {{"https_proxy", proxy.url("localhost")}}));
    EXPECT_EQ(s.box.recorded()["args"][0], "-Dtovik.version=1.0.0");
    EXPECT_EQ(proxy.requests().size(), 4u);  // the release service and three artefacts

    // A proxy whose certificate comes from an authority nobody trusts: the
    // failure names the proxy, not the server behind it.
    const TestAuthority other = make_test_authority(s.box.root / "other-ca");
    ConnectProxy untrusted(ProxyIdentity{other.server_certificate, other.server_key});
    auto r = run(tovik_exe, {"launch", "-c", s.box.cache.string(), "workspace", "--version", "1.0.1"},
                 s.options(host, {{"https_proxy", untrusted.url("localhost")}}));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err)
                  .find("Proxy failed to connect: the certificate of the proxy at localhost:" +
                        std::to_string(untrusted.port()) + " was refused (verify result "),
              std::string::npos)
        << r.err;
    EXPECT_NE(
        r.err.find("hint: to trust a company's certificate authority, name a file with its certificate in "
                   "TOVIK_EXTRA_CA_CERTS, or set TOVIK_USE_SYSTEM_CA=1"),
        std::string::npos)
        << r.err;
    EXPECT_TRUE(untrusted.requests().empty());
}

// An untrusted server fails the launch with the transport error, before
// any artefact is asked for.
TEST(HttpsLaunch, AnUntrustedServerFailsTheLaunch) {
    HttpsServices s;
    auto options = s.options("localhost");
    options.env["TOVIK_EXTRA_CA_CERTS"] = std::nullopt;
    auto r =
        run(tovik_exe, {"launch", "-c", s.box.cache.string(), "workspace", "--version", "1.0.0"}, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Connection Failed"), std::string::npos) << r.out;
    EXPECT_EQ(s.downloads(), "");
}

// TOVIK_USE_SYSTEM_CA: the authority that the operating system trusts
// (a company's, put there by its administrators) is trusted only when the
// user asks for it.
#ifdef _WIN32
// The test authority goes into the user's root store through the store API.
TEST(HttpsLaunch, TheSystemsRootStoreIsTrustedOnlyWhenAskedFor) {
    HttpsServices s;
    auto options = s.options("localhost");
    options.env["TOVIK_EXTRA_CA_CERTS"] = std::nullopt;
    const std::string der = s.authority.ca_certificate_der.string();
    const std::vector<std::string> launch = {"launch", "-c", s.box.cache.string(), "workspace"};

    auto refused = run(tovik_exe, launch, options);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("TOVIK_USE_SYSTEM_CA"), std::string::npos) << refused.out << refused.err;

    ASSERT_EQ(run(standin("cert_store"), {"add", "ROOT", der}).exit_code, 0);
    struct Removal {
        std::string der;
        ~Removal() { (void)run(standin("cert_store"), {"remove", "ROOT", der}); }
    } removal{der};
    options.env["TOVIK_USE_SYSTEM_CA"] = "0";
    EXPECT_EQ(run(tovik_exe, launch, options).exit_code, 1);
    options.env["TOVIK_USE_SYSTEM_CA"] = "1";
    s.launch(options);
    EXPECT_EQ(s.box.recorded()["args"][0], "-Dtovik.version=1.0.0");
}

// Certificates put into the user's stores for one test, taken out again.
class StoreEntries {
public:
    void add(const std::string& store, const fs::path& der) {
        ASSERT_EQ(run(standin("cert_store"), {"add", store, der.string()}).exit_code, 0) << store;
        added_.emplace_back(store, der.string());
    }
    ~StoreEntries() {
        for (const auto& [store, der] : added_) (void)run(standin("cert_store"), {"remove", store, der});
    }

private:
    std::vector<std::pair<std::string, std::string>> added_;
};

// A chain must end at a root (of the root store, the built-in bundle or
// the extra file): the intermediate (CA) store, which Windows fills by
// itself and any program may add to, only helps build one; a certificate
// of the Disallowed store fails any chain it stands in, also when the
// system's store was not asked for.
TEST(HttpsLaunch, TheSystemsIntermediatesLeadOnlyToRootsAndItsDisallowedCertificatesToNothing) {
    enum class Which { root, intermediate };
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Which>> stores;
        Served served;
        bool root_in_extra_file;
        bool trusted;
        bool system_ca = true;  // TOVIK_USE_SYSTEM_CA
    };
    const Case cases[] = {
        {"an intermediate of the CA store, no root anywhere",
         {{"CA", Which::intermediate}},
         Served::by_intermediate,
         false,
         false},
        {"the CA store's intermediate leads to the root store's root",
         {{"ROOT", Which::root}, {"CA", Which::intermediate}},
         Served::by_intermediate,
         false,
         true},
        {"the server's intermediate leads to the root store's root",
         {{"ROOT", Which::root}},
         Served::by_intermediate_with_it,
         false,
         true},
        {"a disallowed intermediate, the root in the root store",
         {{"ROOT", Which::root}, {"Disallowed", Which::intermediate}},
         Served::by_intermediate_with_it,
         false,
         false},
        {"a disallowed root, also in the root store",
         {{"ROOT", Which::root}, {"Disallowed", Which::root}},
         Served::by_intermediate_with_it,
         false,
         false},
        {"a disallowed intermediate, the root in the extra file",
         {{"Disallowed", Which::intermediate}},
         Served::by_intermediate_with_it,
         true,
         false},
        // The administrator's distrust holds on every run.
        {"a disallowed intermediate, the root in the extra file, the system's store not asked for",
         {{"Disallowed", Which::intermediate}},
         Served::by_intermediate_with_it,
         true,
         false,
         false},
        {"the root in the extra file, the system's store not asked for",
         {},
         Served::by_intermediate_with_it,
         true,
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpsServices s(c.served);
        StoreEntries entries;
        for (const auto& [store, which] : c.stores)
            entries.add(store,
                        which == Which::root ? s.authority.ca_certificate_der : s.authority.intermediate_der);
        auto options = s.options("localhost", {{"TOVIK_USE_SYSTEM_CA", c.system_ca ? "1" : "0"}});
        if (!c.root_in_extra_file) options.env["TOVIK_EXTRA_CA_CERTS"] = std::nullopt;
        auto r = run(tovik_exe, {"launch", "-c", s.box.cache.string(), "workspace"}, options);
        if (c.trusted) {
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            EXPECT_NE(s.downloads().find("fsdaemon-1.0.0.tar.zst 200"), std::string::npos) << s.downloads();
        } else {
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("Connection Failed"), std::string::npos) << r.out << r.err;
            EXPECT_EQ(s.downloads(), "");
        }
    }
}
#else
// A company proxy that asks for an NTLM sign-in: the launch answers with
// the user of the proxy URL (DOMAIN\user, written DOMAIN%5Cuser); without
// one, a Linux host has no signed-in user for NTLM and the launch fails
// with the proxy's 407.
TEST(HttpsLaunch, ThroughAProxyThatAsksForNtlm) {
    TOVIK_SKIP_IF_MISSING(SquidProxy::missing());
    HttpsServices s;
    SquidProxy squid(s.box.root / "squid");
    const std::string host = test::proxied_test_host;
    const std::vector<std::string> launch = {"launch", "-c", s.box.cache.string(), "workspace"};

    auto refused = run(tovik_exe, launch, s.options(host, {{"https_proxy", "http://" + squid.address()}}));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE((refused.out + refused.err).find("407"), std::string::npos) << refused.out << refused.err;

    s.launch(s.options(host, {{"https_proxy", "http://DOMAIN%5Cuser:pw@" + squid.address()}}));
    EXPECT_EQ(s.box.recorded()["args"][0], "-Dtovik.version=1.0.0");
    const std::string log = squid.access_log();
    std::size_t tunnels = 0;
    for (auto at = log.find("TCP_TUNNEL/200"); at != std::string::npos;
         at = log.find("TCP_TUNNEL/200", at + 1))
        ++tunnels;
    EXPECT_EQ(tunnels, 4u) << log;
}

// A proxy that refuses the sign-in: the first refusal ends the run, and no
// artefact worker tries again (a company directory locks an account after a
// few failed sign-ins). A domain account's password never goes out as Basic
// to a proxy that also offers NTLM; a plain user name is sent as Basic at once.
TEST(HttpsLaunch, ARefusedProxySignInIsTriedOncePerRun) {
    TOVIK_SKIP_IF_MISSING(SquidProxy::missing());
    HttpsServices s;
    struct Case {
        std::string written, user;
        std::size_t ntlm_checks, basic_checks;
    };
    const Case cases[] = {{"CORP%5Calice", "CORP\\alice", 1, 0}, {"alice", "alice", 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        SquidProxy squid(s.box.root / ("squid-" + c.written), SquidProxy::Refusing{});
        auto r = run(tovik_exe, {"launch", "-c", s.box.cache.string(), "workspace", "--version", "1.0.0"},
                     s.options(test::proxied_test_host,
                               {{"https_proxy", "http://" + c.written + ":Wr0ng-pa55@" + squid.address()}}));
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(
            (r.out + r.err).find("the proxy at " + squid.address() + " refused the sign-in of " + c.user),
            std::string::npos)
            << r.out << r.err;
        EXPECT_NE(r.err.find("hint: check the user name and password in https_proxy"), std::string::npos)
            << r.err;
        EXPECT_EQ(squid.ntlm_checks(), c.ntlm_checks) << squid.access_log();
        EXPECT_EQ(squid.basic_checks(), c.basic_checks) << squid.access_log();
        EXPECT_EQ(s.downloads(), "");
    }
}

// A proxy that asks for Negotiate (Kerberos): with no credentials in the
// proxy URL, the launch answers with the user's own ticket; a user who has
// none is refused with the proxy's 407.
TEST(HttpsLaunch, ThroughAProxyThatAsksForNegotiate) {
    TOVIK_SKIP_IF_MISSING(SquidProxy::missing());
    TOVIK_SKIP_IF_MISSING(KerberosRealm::missing());
    HttpsServices s;
    KerberosRealm realm(s.box.root / "realm");
    SquidProxy squid(s.box.root / "squid", &realm);
    const std::string host = test::proxied_test_host;
    const std::vector<std::string> launch = {"launch", "-c", s.box.cache.string(), "workspace"};
    // The service's name is the proxy's host name, as the user wrote it.
    auto env = [&](bool ticket) {
        auto vars = realm.env(ticket);
        vars["https_proxy"] = "http://localhost:" + std::to_string(squid.port());
        return vars;
    };

    // Without a ticket the run says so, with or without a password in the
    // proxy URL (which Kerberos never uses).
    for (const std::string user : {"", "jdoe:jdoe-password@"}) {
        auto vars = env(false);
        vars["https_proxy"] = "http://" + user + "localhost:" + std::to_string(squid.port());
        auto refused = run(tovik_exe, launch, s.options(host, vars));
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(
            refused.err.find("the proxy at localhost:" + std::to_string(squid.port()) +
                             " asks for a Kerberos (Negotiate) sign-in, and no Kerberos ticket was found"),
            std::string::npos)
            << refused.out << refused.err;
        EXPECT_NE(refused.err.find("hint: sign in to the Kerberos realm with kinit"), std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.err.find("Provided proxy credentials are incorrect"), std::string::npos)
            << refused.err;
    }

    s.launch(s.options(host, env(true)));
    EXPECT_EQ(s.box.recorded()["args"][0], "-Dtovik.version=1.0.0");
    EXPECT_NE(squid.access_log().find("jdoe@TOVIK.TEST"), std::string::npos) << squid.access_log();
}

// The test authority goes into the distribution's bundle, as its tools
// would put it there; the launcher alone sees that bundle, bind-mounted
// over the real one in a mount namespace of its own.
TEST(HttpsLaunch, TheSystemsBundleIsTrustedOnlyWhenAskedFor) {
    const fs::path system_bundle = "/etc/ssl/certs/ca-certificates.crt";
    std::error_code missing;
    TOVIK_SKIP_IF_MISSING(fs::is_regular_file(system_bundle, missing)
                              ? ""
                              : "this host has no " + system_bundle.string() + " (Debian's ca-certificates)");
    if (run("/usr/bin/unshare", {"--mount", "/bin/true"}).exit_code != 0)
        GTEST_SKIP() << "cannot make a mount namespace here (needs root)";
    HttpsServices s;
    const fs::path bundle = s.box.root / "ca-certificates.crt";
    write_file(bundle, read_file(system_bundle) + read_file(s.authority.ca_certificate));
    auto launch_seeing_the_bundle = [&](RunOptions options) {
        options.env["TOVIK_EXTRA_CA_CERTS"] = std::nullopt;
        return run(
            "/usr/bin/unshare",
            {"--mount", "--propagation", "private", "/bin/sh", "-c",
             "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", bundle.string(), system_bundle.string(),
             tovik_exe.string(), "launch", "-c", s.box.cache.string(), "workspace"},
            options);
    };

    for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("0")}) {
        auto refused = launch_seeing_the_bundle(s.options("localhost", {{"TOVIK_USE_SYSTEM_CA", value}}));
        EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
        EXPECT_NE(refused.err.find("TOVIK_USE_SYSTEM_CA"), std::string::npos) << refused.out << refused.err;
    }
    auto trusted = launch_seeing_the_bundle(s.options("localhost", {{"TOVIK_USE_SYSTEM_CA", "1"}}));
    EXPECT_EQ(trusted.exit_code, 0) << trusted.out << trusted.err;
    EXPECT_EQ(s.box.recorded()["args"][0], "-Dtovik.version=1.0.0");
    // The real bundle, outside the namespace, never had the test authority.
    EXPECT_EQ(read_file(system_bundle).find(read_file(s.authority.ca_certificate)), std::string::npos);
}
#endif

}  // namespace
}  // namespace tovik::test
