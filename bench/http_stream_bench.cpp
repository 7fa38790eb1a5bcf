// Throughput and memory of the HTTP body stream: downloads a large body
// from a loopback server through build_agent/take_body in the reads the
// artefact download makes, then the same URL with the curl command, and
// prints both rates and the process's peak memory before and after.
//
// Usage: http_stream_bench [MiB]   (default 512)
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "http/http.h"

namespace {

// Reads the kernel's high-water mark for resident memory, which does not fall when memory is
// freed, so a difference between two calls shows only growth past the earlier peak. Gives -1 when
// no such line can be read.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    const std::size_t total = mib * 1024 * 1024;
    const std::string block(1 << 20, 'z');

    httplib::Server server;
    server.Get("/body", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(total, "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // The server asks again with a growing offset until the total
                                     // is delivered. The one shared block caps each piece at 1
                                     // MiB, and the remainder caps the last, so the server side
                                     // holds no full copy of the body.
                                     const size_t n = std::min({length, block.size(), total - offset});
                                     return sink.write(block.data(), n);
                                 });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/body";

    // Warm-up: loads the library and settles the server.
    {
        auto agent = tovik::http::build_agent(url);
        auto response = agent.send(agent.get(url));
        if (!response) {
            std::fprintf(stderr, "%s\n", response.error().message().c_str());
            return 1;
        }
    }
    // Taken after the warm-up's agent and response are gone, so the cost of loading the library is
    // not counted as growth.
    const long rss_before = peak_rss_kib();

    // The clock covers building the agent and connecting too, since the curl time below includes
    // its own start-up.
    auto start = std::chrono::steady_clock::now();
    auto agent = tovik::http::build_agent(url);
    auto response = agent.send(agent.get(url));
    if (!response) return 1;
    auto body = response->take_body();
    std::string buffer(131075, '\0');
    std::size_t received = 0;
    for (;;) {
        auto n = body->read(buffer.data(), buffer.size());
        if (!n) {
            std::fprintf(stderr, "%s\n", n.error().message().c_str());
            return 1;
        }
        // A read of zero bytes marks the end of the body; a failed read was already handled above.
        if (*n == 0) break;
        received += *n;
    }
    const double ours = seconds_since(start);
    const long rss_after = peak_rss_kib();

    start = std::chrono::steady_clock::now();
    // The proxy exclusion keeps proxy variables in the environment from diverting the loopback
    // request.
    const std::string command = "curl -s -o /dev/null --noproxy '*' " + url;
    const int status = std::system(command.c_str());
    const double theirs = seconds_since(start);

    std::printf("body: %zu MiB (received %zu bytes)\n", mib, received);
    // The rate uses the requested size: 512 MiB in 0.50 s prints 1024 MiB/s.
    std::printf("take_body stream: %.2f s, %.0f MiB/s\n", ours, mib / ours);
    std::printf("curl command:     %.2f s, %.0f MiB/s%s\n", theirs, mib / theirs,
                status == 0 ? "" : " (failed)");
    std::printf("peak RSS: %ld KiB before the download, %ld KiB after (growth %ld KiB)\n", rss_before,
                rss_after, rss_after - rss_before);
    // Stopping makes the listening call return; without it the join would wait forever.
    server.stop();
    thread.join();
    return received == total ? 0 : 1;
}
