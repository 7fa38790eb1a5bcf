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

}  // namespace

std::string SquidProxy::missing() {
    std::error_code ec;
    for (const auto& path : {squid_program, ntlm_helper})
        if (!std::filesystem::exists(path, ec)) return path.string() + " is not installed (Debian's squid)";
    return "";
}

SquidProxy::SquidProxy(const std::filesystem::path& dir) : dir_(dir), port_(free_port()) {
    static std::atomic<int> started{0};
    name_ = "tovik" + std::to_string(::getpid()) + "n" + std::to_string(started++);
    std::filesystem::create_directories(dir_);
    // Squid started as root works as another user: its logs must stay writable.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    write_file(dir_ / "hosts", "127.0.0.1 " + std::string(proxied_test_host) + "\n");
    std::string config;
    if (::geteuid() == 0) config += "cache_effective_user nobody\n";
    config += "http_port 127.0.0.1:" + std::to_string(port_) + "\n";
    config += "pid_filename " + (dir_ / "squid.pid").string() + "\n";
    config += "cache_log " + (dir_ / "cache.log").string() + "\n";
    config += "access_log stdio:" + (dir_ / "access.log").string() + "\n";
    config += "coredump_dir " + dir_.string() + "\n";
    config += "hosts_file " + (dir_ / "hosts").string() + "\n";
    config += "cache deny all\n";
    config += "auth_param ntlm program " + ntlm_helper.string() + "\n";
    config += "auth_param ntlm children 2 startup=1\n";
    config += "acl signed_in proxy_auth REQUIRED\n";
    config += "http_access allow signed_in\n";
    config += "http_access deny all\n";
    config += "shutdown_lifetime 0 seconds\n";
    write_file(dir_ / "squid.conf", config);
    process_ = std::make_unique<BackgroundProcess>(
        squid_program, std::vector<std::string>{"-N", "-n", name_, "-f", (dir_ / "squid.conf").string()});
    if (!wait_for_port(port_, std::chrono::seconds(20))) throw std::runtime_error("squid did not start");
}

SquidProxy::~SquidProxy() {
    process_.reset();
    // A squid that had to be killed leaves its shared memory behind.
    std::error_code ec;
    for (const char* segment : {"metadata", "queues", "readers"})
        std::filesystem::remove("/dev/shm/" + name_ + "-cf__" + segment + ".shm", ec);
}

std::string SquidProxy::access_log() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "access.log", ec)) return {};
    return read_file(dir_ / "access.log");
}

}  // namespace tovik::test
