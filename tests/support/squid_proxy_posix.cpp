/*
 * Sets up real servers from files: each constructor writes configuration into its directory,
 * starts the server in the background on a held port and throws unless the port answers within 20
 * seconds. A realm has to be complete before a proxy uses it, since the proxy takes the keytab
 * path and the environment from it. The two proxy constructors differ in the sign-in lines they
 * hand to start(), which writes the rest and launches squid. What happened is read back from files
 * in the proxy's directory: squid's access log, and the record the refusing helpers append to.
 */
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "support/http_fixtures.h"
#include "support/squid_proxy.h"
#include "support/temp_dir.h"
#include "support/tls_fixtures.h"

namespace tovik::test {
namespace {

const std::filesystem::path squid_program = "/usr/sbin/squid";
const std::filesystem::path ntlm_helper = "/usr/lib/squid/ntlm_fake_auth";

const std::filesystem::path kdc_program = "/usr/sbin/krb5kdc";
const std::filesystem::path kdb_program = "/usr/sbin/kdb5_util";
const std::filesystem::path kadmin_program = "/usr/sbin/kadmin.local";
const std::filesystem::path kinit_program = "/usr/bin/kinit";
const std::filesystem::path negotiate_helper = "/usr/lib/squid/negotiate_kerberos_auth";

// A non-zero exit becomes an exception carrying both output streams, so set-up stops at the first
// step that fails.
void must_run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const RunOptions& options) {
    const RunResult r = run(program, args, options);
    if (r.exit_code != 0) throw std::runtime_error(program.string() + " failed: " + r.out + r.err);
}

}  // namespace

// Names the first program not found. Squid's Negotiate helper is looked for here and not in
// SquidProxy::missing(), so a test of a proxy with a realm has to ask both.
std::string KerberosRealm::missing() {
    std::error_code ec;
    for (const auto& path : {kdc_program, kdb_program, kadmin_program, kinit_program, negotiate_helper})
        if (!std::filesystem::exists(path, ec))
            return path.string() +
                   " is not installed (Debian's krb5-kdc, krb5-admin-server, krb5-user and squid; "
                   "scripts/install-deps.sh installs them)";
    return "";
}

// The order matters: the KDC needs the database, and kinit needs a KDC that already answers.
KerberosRealm::KerberosRealm(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    // The keytab lies in here, and squid's user must be able to enter the directory to open it.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    const std::string port = std::to_string(port_.port());
    // With DNS look-ups and canonical names off, a client asks for HTTP/localhost exactly as
    // written, which is the principal created below.
    write_file(dir_ / "krb5.conf",
               "[libdefaults]\n default_realm = TOVIK.TEST\n dns_lookup_kdc = false\n"
               " dns_lookup_realm = false\n dns_canonicalize_hostname = false\n rdns = false\n"
               // Clients speak TCP: the UDP port is only held for the KDC, and a
               // datagram could reach the holding socket instead.
               " udp_preference_limit = 1\n"
               "[realms]\n TOVIK.TEST = {\n  kdc = 127.0.0.1:" +
                   port + "\n }\n[domain_realm]\n localhost = TOVIK.TEST\n");
    write_file(dir_ / "kdc.conf",
               "[kdcdefaults]\n kdc_listen = 127.0.0.1:" + port + "\n kdc_tcp_listen = 127.0.0.1:" + port +
                   "\n[realms]\n TOVIK.TEST = {\n  database_name = " + (dir_ / "principal").string() +
                   "\n  key_stash_file = " + (dir_ / "stash").string() +
                   "\n  acl_file = " + (dir_ / "kadm5.acl").string() + "\n }\n");
    // Shared by kdb5_util, kadmin.local and the KDC, so that all three work on the database in
    // dir_ and not on one the machine may have.
    RunOptions options;
    options.env = env(false);
    options.env["KRB5_KDC_PROFILE"] = (dir_ / "kdc.conf").string();
    // -s stashes the master key in a file, which lets kadmin.local and the KDC open the database
    // without a prompt.
    must_run(kdb_program, {"create", "-s", "-r", "TOVIK.TEST", "-P", "master-of-the-test-realm"}, options);
    // ktadd needs the principal to exist, and gives it a new key while exporting it. Running it
    // again later would make tickets already issued for the service useless with the new keytab
    // entry.
    for (const std::string& query :
         {std::string("addprinc -pw jdoe-password jdoe"), std::string("addprinc -randkey HTTP/localhost"),
          "ktadd -k " + keytab().string() + " HTTP/localhost"})
        must_run(kadmin_program, {"-r", "TOVIK.TEST", "-q", query}, options);
    // The proxy's helper reads it as the user squid works as.
    std::filesystem::permissions(keytab(), std::filesystem::perms::owner_read |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
    // -n keeps the KDC in the foreground, so kdc_ holds the server itself and not a parent that
    // exits at once.
    kdc_ = std::make_unique<BackgroundProcess>(kdc_program, std::vector<std::string>{"-n"}, options);
    if (!wait_for_port(std::stoi(port), std::chrono::seconds(20)))
        throw std::runtime_error("the KDC did not start");
    // kinit takes the password from standard input here. The ticket lands in the cache that
    // env(true) names to clients afterwards.
    RunOptions sign_in;
    sign_in.env = env(true);
    sign_in.stdin_data = "jdoe-password\n";
    must_run(kinit_program, {"jdoe"}, sign_in);
}

// Members go in reverse order of declaration: kdc_ first, then the port held for it.
KerberosRealm::~KerberosRealm() = default;

// The constructor signs in only to `ticket`, so a program given `no-ticket` finds the realm but no
// credentials. Setting the cache in both cases also keeps a developer's own tickets out of the
// test.
std::map<std::string, std::optional<std::string>> KerberosRealm::env(bool ticket) const {
    return {{"KRB5_CONFIG", (dir_ / "krb5.conf").string()},
            {"KRB5CCNAME", "FILE:" + (dir_ / (ticket ? "ticket" : "no-ticket")).string()}};
}

std::string SquidProxy::missing() {
    std::error_code ec;
    for (const auto& path : {squid_program, ntlm_helper})
        if (!std::filesystem::exists(path, ec)) return path.string() + " is not installed (Debian's squid)";
    return "";
}

// The realm pointer is not kept, but the helper opens the keytab by its path, so the realm's
// directory must outlast the proxy.
SquidProxy::SquidProxy(const std::filesystem::path& dir, const KerberosRealm* realm) : dir_(dir) {
    std::string sign_in;
    if (realm) {
        // The name after -s must be that of a key in the keytab, here the one ktadd exported.
        sign_in += "auth_param negotiate program " + negotiate_helper.string() + " -k " +
                   realm->keytab().string() + " -s " + KerberosRealm::service + "\n";
        sign_in += "auth_param negotiate children 2 startup=1\n";
    } else {
        sign_in += "auth_param ntlm program " + ntlm_helper.string() + "\n";
        sign_in += "auth_param ntlm children 2 startup=1\n";
    }
    start(sign_in, realm);
}

// An NTLM sign-in sends its helper two lines: `YR`, passed on to the fake helper for a challenge,
// then `KK`, recorded and refused. One full attempt therefore counts once.
SquidProxy::SquidProxy(const std::filesystem::path& dir, Refusing) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    // The helpers run as the user squid works as: the record is anyone's to append to.
    write_file(dir_ / "checks", "");
    std::filesystem::permissions(dir_ / "checks", std::filesystem::perms::all);
    // Both scripts take this path inside single quotes, so it must hold no quote or backslash.
    const std::string checks = (dir_ / "checks").string();
    // NTLM: the fake helper makes the challenge; every answer to it is
    // refused. Basic: every user and password is refused.
    write_file(dir_ / "ntlm_refusing",
               "#!/usr/bin/python3\nimport subprocess, sys\n"
               "fake = subprocess.Popen(['" +
                   ntlm_helper.string() +
                   "'], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)\n"
                   "for line in sys.stdin:\n"
                   "    if line.startswith('KK'):\n"
                   "        open('" +
                   checks +
                   "', 'a').write('ntlm\\n')\n"
                   "        print('NA refused', flush=True)\n"
                   "    else:\n"
                   "        fake.stdin.write(line); fake.stdin.flush()\n"
                   "        print(fake.stdout.readline().rstrip('\\n'), flush=True)\n");
    // The check is recorded before the answer is printed, so a client that sees the refusal is
    // already counted. Without the flush the answer would sit in the pipe's buffer while squid
    // waits.
    write_file(dir_ / "basic_refusing",
               "#!/usr/bin/python3\nimport sys\nfor line in sys.stdin:\n"
               "    open('" +
                   checks +
                   "', 'a').write('basic\\n')\n"
                   "    print('ERR', flush=True)\n");
    // Squid executes the scripts directly, which needs the execute bit that write_file() does not
    // set.
    for (const char* helper : {"ntlm_refusing", "basic_refusing"})
        std::filesystem::permissions(dir_ / helper, std::filesystem::perms::all);
    start("auth_param ntlm program " + (dir_ / "ntlm_refusing").string() +
              "\nauth_param ntlm children 2 startup=1\n"
              "auth_param basic program " +
              (dir_ / "basic_refusing").string() + "\nauth_param basic children 2 startup=1\n",
          nullptr);
}

// Counts whole lines by their ending: a record of "ntlm\nbasic\nntlm\n" gives 2 for ntlm and 1 for
// basic. Only a refusing proxy has the record; for another, read_file() throws.
std::size_t SquidProxy::checks(const std::string& scheme) const {
    const std::string record = read_file(dir_ / "checks");
    std::size_t n = 0;
    for (auto at = record.find(scheme + "\n"); at != std::string::npos;
         at = record.find(scheme + "\n", at + 1))
        ++n;
    return n;
}

void SquidProxy::start(const std::string& sign_in, const KerberosRealm* realm) {
    // The process id separates test programs running side by side, the counter the proxies within
    // one: the second proxy of process 4711 is "tovik4711n1".
    static std::atomic<int> started{0};
    name_ = "tovik" + std::to_string(::getpid()) + "n" + std::to_string(started++);
    std::filesystem::create_directories(dir_);
    // Squid started as root works as another user: its logs must stay writable.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    // Squid resolves the test host from this file, so the name needs no DNS entry.
    write_file(dir_ / "hosts", "127.0.0.1 " + std::string(proxied_test_host) + "\n");
    std::string config;
    if (::geteuid() == 0) config += "cache_effective_user nobody\n";
    config += "http_port 127.0.0.1:" + std::to_string(port()) + "\n";
    config += "pid_filename " + (dir_ / "squid.pid").string() + "\n";
    config += "cache_log " + (dir_ / "cache.log").string() + "\n";
    config += "access_log stdio:" + (dir_ / "access.log").string() + "\n";
    config += "coredump_dir " + dir_.string() + "\n";
    config += "hosts_file " + (dir_ / "hosts").string() + "\n";
    config += "cache deny all\n";
    // The schemes must come before the proxy_auth line, which squid rejects while none is
    // configured.
    config += sign_in;
    config += "acl signed_in proxy_auth REQUIRED\n";
    // The first matching rule decides, so the allow must stand before the deny.
    config += "http_access allow signed_in\n";
    config += "http_access deny all\n";
    // By default squid gives open connections time to finish, which would hold up the destructor.
    config += "shutdown_lifetime 0 seconds\n";
    write_file(dir_ / "squid.conf", config);
    RunOptions options;
    // The helper needs the realm's configuration but proves itself by the keytab, so it gets no
    // user ticket.
    if (realm) options.env = realm->env(false);
    // -N keeps squid from detaching, so process_ holds the server itself.
    process_ = std::make_unique<BackgroundProcess>(
        squid_program, std::vector<std::string>{"-N", "-n", name_, "-f", (dir_ / "squid.conf").string()},
        options);
    if (!wait_for_port(port(), std::chrono::seconds(20))) throw std::runtime_error("squid did not start");
}

SquidProxy::~SquidProxy() {
    // Squid must be gone before its segments are removed.
    process_.reset();
    // A squid that had to be killed leaves its shared memory behind.
    std::error_code ec;
    for (const char* segment : {"metadata", "queues", "readers"})
        std::filesystem::remove("/dev/shm/" + name_ + "-cf__" + segment + ".shm", ec);
}

// Squid may not have created the log yet; that reads as empty, where read_file() would throw.
std::string SquidProxy::access_log() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "access.log", ec)) return {};
    return read_file(dir_ / "access.log");
}

}  // namespace tovik::test
