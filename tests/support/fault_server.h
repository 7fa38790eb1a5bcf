// A loopback HTTP peer that misbehaves on purpose: it resets connections,
// keeps them open without answering, sends a body or a header line that
// never ends (or trickles in line by line), or sends bytes of the test's own making and then stalls. Each
// request's line picks its behaviour, so one server can answer some
// requests properly and spoil others. POSIX only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovik::test {

struct FaultAnswer {
    enum class Kind {
        answer,           // `status` with `body`, then close
        reset,            // read the request, then close with a reset
        silent,           // read the request, then say nothing until stopped
        endless_body,     // a 200 head, then `body` repeated without end
        endless_header,   // a status line, then one header line without end
        raw,              // `body` as it is, then close
        raw_then_silent,  // `body` as it is, then say nothing more until stopped
        trickled_head,    // a status line, then one header line every `pause`, without end
    } kind = Kind::answer;
    int status = 200;
    std::string body = {};
    std::chrono::milliseconds pause{0};
};

class FaultServer {
public:
    // `choose` gets each request line ("GET /path HTTP/1.1") and the
    // number of requests before it.
    using Choose = std::function<FaultAnswer(const std::string& request_line, int index)>;

    explicit FaultServer(Choose choose);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The request lines received so far.
    std::vector<std::string> requests() const;

private:
    void accept_loop();
    void serve(int connection);

    Choose choose_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace tovik::test
