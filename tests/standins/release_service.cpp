// standin_release_service: a release data service on loopback.
//
// Usage:
//   standin_release_service [--host ADDRESS] [--port N] [--port-file PATH]
//                           [--answer TEXT | --answer-file PATH] [--status CODE]
//                           [--requests-file PATH] [--stall-seconds S]
//                           [--tls-cert PEM --tls-key PEM]
//
//   --host           address to listen on (default 127.0.0.1)
//   --port           port to listen on; 0 (default) lets the system choose
//   --port-file      once listening, the port is written to this file (whole,
//                    so its appearance means the service is ready)
//   --answer         body of every GET /products/releases answer
//                    (default {"QRW":[{"date":"2024-01-01","type":"release","version":"1.0.0"}]})
//   --answer-file    the same, read from a file
//   --status         status code of that answer (default 200)
//   --requests-file  every request's method and target ("GET /products/releases?...")
//                    is appended to this file as one line, before it is answered
//   --stall-seconds  send the first half of the body, then nothing for S
//                    seconds before the rest (a stalled connection)
//   --tls-cert, --tls-key  serve https with this certificate and key
//
// Other paths answer 404. It prints "listening on HOST:PORT" once ready and
// then one line per request, and runs until it is killed.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/tls_option.h"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string port_file;
    std::string answer = R"({"QRW":[{"date":"2024-01-01","type":"release","version":"1.0.0"}]})";
    int status = 200;
    std::string requests_file;
    int stall_seconds = 0;
    std::string tls_cert, tls_key;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "standin_release_service: " << problem << "\n"
              << "usage: standin_release_service [--host ADDRESS] [--port N] [--port-file PATH]\n"
                 "       [--answer TEXT | --answer-file PATH] [--status CODE] [--requests-file PATH]\n"
                 "       [--stall-seconds S] [--tls-cert PEM --tls-key PEM]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) usage("missing value after " + flag);
        const std::string value = argv[++i];
        if (flag == "--host")
            options.host = value;
        else if (flag == "--port")
            options.port = std::stoi(value);
        else if (flag == "--port-file")
            options.port_file = value;
        else if (flag == "--answer")
            options.answer = value;
        else if (flag == "--answer-file") {
            std::ifstream file(value, std::ios::binary);
            if (!file) usage("cannot read " + value);
            std::ostringstream content;
            content << file.rdbuf();
            options.answer = content.str();
        } else if (flag == "--status")
            options.status = std::stoi(value);
        else if (flag == "--requests-file")
            options.requests_file = value;
        else if (flag == "--stall-seconds")
            options.stall_seconds = std::stoi(value);
        else if (flag == "--tls-cert")
            options.tls_cert = value;
        else if (flag == "--tls-key")
            options.tls_key = value;
        else
            usage("unknown option " + flag);
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const auto served = tovik::standin::make_server(options.tls_cert, options.tls_key);
    httplib::Server& server = *served;
    std::mutex record_lock;

    // Recorded before the answer goes out, so that a client that has its
    // answer can rely on the record being there.
    server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response&) {
        const std::string line = request.method + " " + request.target;
        std::lock_guard<std::mutex> guard(record_lock);
        std::cout << "request: " << line << std::endl;
        if (!options.requests_file.empty()) {
            std::ofstream file(options.requests_file, std::ios::binary | std::ios::app);
            file << line << "\n";
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Get("/products/releases", [&](const httplib::Request&, httplib::Response& response) {
        response.status = options.status;
        if (options.stall_seconds <= 0) {
            response.set_content(options.answer, "application/json");
            return;
        }
        const std::string body = options.answer;
        const int stall = options.stall_seconds;
        response.set_content_provider(body.size(), "application/json",
                                      [body, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                          const size_t half = body.size() / 2;
                                          if (offset < half) {
                                              sink.write(body.data(), half);
                                          } else {
                                              std::this_thread::sleep_for(std::chrono::seconds(stall));
                                              sink.write(body.data() + offset, body.size() - offset);
                                          }
                                          return true;
                                      });
    });

    const int port = options.port == 0
                         ? server.bind_to_any_port(options.host)
                         : (server.bind_to_port(options.host, options.port) ? options.port : -1);
    if (port <= 0) {
        std::cerr << "standin_release_service: cannot listen on " << options.host << ":" << options.port
                  << "\n";
        return 1;
    }
    std::cout << "listening on " << options.host << ":" << port << std::endl;
    if (!options.port_file.empty()) {
        const std::string partial = options.port_file + ".partial";
        {
            std::ofstream file(partial, std::ios::binary);
            file << port;
        }
        std::rename(partial.c_str(), options.port_file.c_str());
    }
    return server.listen_after_bind() ? 0 : 1;
}
