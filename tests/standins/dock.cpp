// Stand-in for a workspace server's dock with scripted answers.
//
// Usage:
//   standin_dock --dir DIR [--token TEXT] [--script JSON] [--log FILE]
//       Listens on 127.0.0.1 (any free port) and publishes DIR/dock.address
//       ("127.0.0.1:PORT") and, with --token, DIR/dock.csrftoken (TEXT
//       exactly); both are written whole and renamed into place, the token
//       first, so a waiter on dock.address finds both.
//       JSON maps "METHOD TARGET" (the raw request target, e.g.
//       "POST /ships/a%20b/shutdown") or "METHOD *" to a list of answers
//       {"status": N, "body": TEXT}, given in order; the last one repeats.
//       An exact target wins over "*"; unscripted requests get 404.
//       With --log, every request is appended to FILE as a JSON line
//       (method, target, headers, body) before it is answered.
//       Runs until it is killed.
#include <httplib.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/dock_support.h"

namespace {

struct Answer {
    int status = 404;
    std::string body = "not found";
};

struct Script {
    std::mutex lock;
    std::map<std::string, std::vector<Answer>> answers;
    std::map<std::string, std::size_t> used;

    Answer next(const std::string& key) {
        std::lock_guard<std::mutex> guard(lock);
        auto found = answers.find(key);
        if (found == answers.end() || found->second.empty()) return Answer{};
        std::size_t& n = used[key];
        const Answer& answer = found->second[std::min(n, found->second.size() - 1)];
        ++n;
        return answer;
    }
    bool has(const std::string& key) {
        std::lock_guard<std::mutex> guard(lock);
        return answers.count(key) != 0;
    }
};

int usage() {
    std::fprintf(stderr, "usage: standin_dock --dir DIR [--token TEXT] [--script JSON] [--log FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path dir, log;
    std::optional<std::string> token;
    Script script;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--dir")
            dir = value;
        else if (option == "--token")
            token = value;
        else if (option == "--log")
            log = value;
        else if (option == "--script") {
            const auto parsed = nlohmann::json::parse(value);
            for (const auto& [key, list] : parsed.items())
                for (const auto& item : list)
                    script.answers[key].push_back(
                        Answer{item.value("status", 200), item.value("body", std::string())});
        } else
            return usage();
    }
    if (dir.empty() || argc % 2 == 0) return usage();

    httplib::Server server;
    const auto handle = [&](const httplib::Request& request, httplib::Response& response) {
        if (!log.empty()) tovik::standin::log_request(log, request);
        std::string key = request.method + " " + request.target;
        if (!script.has(key)) key = request.method + " *";
        const Answer answer = script.next(key);
        response.status = answer.status;
        response.set_content(answer.body, "application/json");
    };
    // Method handlers (not the pre-routing hook) so that bodies are read.
    server.Get(".*", handle);
    server.Post(".*", handle);
    server.Put(".*", handle);
    server.Delete(".*", handle);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "standin_dock: cannot listen\n");
        return 1;
    }
    if (token) tovik::standin::publish_file(dir / "dock.csrftoken", *token);
    tovik::standin::publish_file(dir / "dock.address", "127.0.0.1:" + std::to_string(port));
    server.listen_after_bind();
    return 0;
}
