// standin_artefact_repository: a small artefact repository for tests, the
// demo and the benchmarks.
//
//   standin_artefact_repository serve --root DIR [--port N] [--ready-file FILE]
//                                     [--log FILE] [--fault PATH=SPEC]... [--faults FILE]
//                                     [--tls-cert PEM --tls-key PEM]
//       Serves GET PATH from the file DIR/PATH, so DIR holds the layout
//       tovik-parts/SEGMENT/OS_ARCH/SEGMENT-VERSION.tar.zst (and
//       tovik-parts/latest/...). Listens on 127.0.0.1 (port 0: any free
//       port); writes the port to --ready-file once it accepts requests.
//       Every request is logged as "PATH STATUS" on a line of its own to
//       --log (and to standard output). With --tls-cert and --tls-key it
//       serves https.
//       Faults, per request path (--faults FILE: one "PATH SPEC" per line):
//         status:CODE      always answer CODE with no body (404, 204, 503...)
//         status:CODExN    answer CODE to the first N requests, then serve
//         cut:K            declare the full length, send K bytes, then close
//         stall:K:S        send K bytes, then nothing for S seconds, then the rest
//         no-length        send the body without a content-length (chunked)
//         slow:B           send B bytes per second
//
//   standin_artefact_repository pack DIR OUT
//       Writes the tree below DIR (files, directories, symbolic links) as
//       the .tar.zst archive OUT.
//
//   standin_artefact_repository generate OUT MEBIBYTES
//       Writes a .tar.zst archive holding MEBIBYTES MiB of generated files.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "../support/archive.h"
#include "common/tls_option.h"

namespace fs = std::filesystem;

namespace {

struct Fault {
    enum class Kind { status, cut, stall, no_length, slow } kind;
    int code = 0;
    long long times = 0;  // status: 0 means always
    std::uint64_t bytes = 0;
    double seconds = 0;
};

std::optional<Fault> parse_fault(const std::string& spec) {
    Fault f{};
    auto arg = [&](std::size_t from) { return spec.substr(from); };
    try {
        if (spec.rfind("status:", 0) == 0) {
            f.kind = Fault::Kind::status;
            std::string rest = arg(7);
            auto x = rest.find('x');
            f.code = std::stoi(rest.substr(0, x));
            if (x != std::string::npos) f.times = std::stoll(rest.substr(x + 1));
        } else if (spec.rfind("cut:", 0) == 0) {
            f.kind = Fault::Kind::cut;
            f.bytes = std::stoull(arg(4));
        } else if (spec.rfind("stall:", 0) == 0) {
            f.kind = Fault::Kind::stall;
            std::string rest = arg(6);
            auto colon = rest.find(':');
            if (colon == std::string::npos) return std::nullopt;
            f.bytes = std::stoull(rest.substr(0, colon));
            f.seconds = std::stod(rest.substr(colon + 1));
        } else if (spec == "no-length") {
            f.kind = Fault::Kind::no_length;
        } else if (spec.rfind("slow:", 0) == 0) {
            f.kind = Fault::Kind::slow;
            f.bytes = std::stoull(arg(5));
            if (f.bytes == 0) return std::nullopt;
        } else {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return f;
}

bool add_fault(std::map<std::string, Fault>& faults, const std::string& path, const std::string& spec) {
    auto fault = parse_fault(spec);
    if (!fault) {
        std::cerr << "bad fault " << spec << " for " << path << "\n";
        return false;
    }
    faults[path] = *fault;
    return true;
}

int usage() {
    std::cerr
        << "usage: standin_artefact_repository serve --root DIR [--port N] [--ready-file FILE] [--log FILE]"
           " [--fault PATH=SPEC]... [--faults FILE] [--tls-cert PEM --tls-key PEM]\n"
           "       standin_artefact_repository pack DIR OUT\n"
           "       standin_artefact_repository generate OUT MEBIBYTES\n";
    return 2;
}

class RequestLog {
public:
    explicit RequestLog(std::optional<fs::path> file) {
        if (file) file_.open(*file, std::ios::binary | std::ios::app);
    }
    void record(const std::string& path, int status) {
        std::lock_guard guard(lock_);
        std::string line = path + " " + std::to_string(status) + "\n";
        if (file_.is_open())
            file_ << line << std::flush;
        else
            std::cout << line << std::flush;
    }

private:
    std::mutex lock_;
    std::ofstream file_;
};

// Pieces of the file from `offset`, as much as `limit` allows.
std::size_t read_piece(std::ifstream& in, std::uint64_t offset, char* buffer, std::size_t size) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(buffer, static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount());
}

int serve(int argc, char** argv) {
    std::optional<fs::path> root, ready_file, log_file;
    std::string tls_cert, tls_key;
    int port = 0;
    std::map<std::string, Fault> faults;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
            return argv[++i];
        };
        if (a == "--root")
            root = value();
        else if (a == "--port")
            port = std::stoi(value());
        else if (a == "--ready-file")
            ready_file = value();
        else if (a == "--log")
            log_file = value();
        else if (a == "--tls-cert")
            tls_cert = value();
        else if (a == "--tls-key")
            tls_key = value();
        else if (a == "--fault") {
            std::string v = value();
            auto eq = v.rfind('=');
            if (eq == std::string::npos || !add_fault(faults, v.substr(0, eq), v.substr(eq + 1)))
                return usage();
        } else if (a == "--faults") {
            std::ifstream in(value());
            std::string path, spec;
            while (in >> path >> spec)
                if (!add_fault(faults, path, spec)) return usage();
        } else {
            return usage();
        }
    }
    if (!root) return usage();

    RequestLog log(log_file);
    std::mutex counts_lock;
    std::map<std::string, long long> counts;
    constexpr std::size_t piece = 256 * 1024;

    const auto served = tovik::standin::make_server(tls_cert, tls_key);
    httplib::Server& server = *served;
    server.Get(R"(/.*)", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string path = request.path;
        long long count;
        {
            std::lock_guard guard(counts_lock);
            count = ++counts[path];
        }
        std::optional<Fault> fault;
        if (auto it = faults.find(path); it != faults.end()) fault = it->second;
        if (fault && fault->kind == Fault::Kind::status && (fault->times == 0 || count <= fault->times)) {
            response.status = fault->code;
            log.record(path, fault->code);
            return;
        }
        fs::path relative = fs::path(path).relative_path();
        bool inside = true;
        for (const auto& part : relative)
            if (part == "..") inside = false;
        fs::path file = *root / relative;
        std::error_code code;
        if (!inside || !fs::is_regular_file(file, code)) {
            response.status = 404;
            log.record(path, 404);
            return;
        }
        const std::uint64_t size = fs::file_size(file);
        auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
        auto buffer = std::make_shared<std::vector<char>>(piece);
        log.record(path, 200);

        if (fault && fault->kind == Fault::Kind::no_length) {
            response.set_chunked_content_provider(
                "application/zstd", [in, buffer](std::size_t offset, httplib::DataSink& sink) {
                    std::size_t n = read_piece(*in, offset, buffer->data(), buffer->size());
                    if (n == 0)
                        sink.done();
                    else
                        sink.write(buffer->data(), n);
                    return true;
                });
            return;
        }
        std::optional<Fault> f = fault;
        response.set_content_provider(
            size, "application/zstd",
            [in, buffer, f](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::size_t want = std::min(length, buffer->size());
                if (f && f->kind == Fault::Kind::cut) {
                    if (offset >= f->bytes) return false;  // closes the connection mid-body
                    want = std::min<std::uint64_t>(want, f->bytes - offset);
                }
                if (f && f->kind == Fault::Kind::stall) {
                    if (offset == f->bytes)
                        std::this_thread::sleep_for(std::chrono::duration<double>(f->seconds));
                    else if (offset < f->bytes)
                        want = std::min<std::uint64_t>(want, f->bytes - offset);
                }
                if (f && f->kind == Fault::Kind::slow) {
                    want = std::min<std::uint64_t>(want, std::max<std::uint64_t>(1, f->bytes / 10));
                    std::this_thread::sleep_for(
                        std::chrono::duration<double>(static_cast<double>(want) / f->bytes));
                }
                std::size_t n = read_piece(*in, offset, buffer->data(), want);
                if (n == 0) return false;
                return sink.write(buffer->data(), n);
            });
    });

    int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                          : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << "listening on 127.0.0.1:" << bound << std::endl;
    std::thread announce([&] {
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (ready_file) {
            fs::path temp = *ready_file;
            temp += ".tmp";
            std::ofstream(temp, std::ios::binary) << bound << "\n";
            fs::rename(temp, *ready_file);
        }
    });
    bool ok = server.listen_after_bind();
    announce.join();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    try {
        if (command == "serve") return serve(argc, argv);
        if (command == "pack" && argc == 4) {
            tovik::test::pack_directory(argv[2], argv[3]);
            return 0;
        }
        if (command == "generate" && argc == 4) {
            tovik::test::generate_archive(argv[2], std::stoull(argv[3]) << 20);
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "standin_artefact_repository: " << e.what() << "\n";
        return 1;
    }
    return usage();
}
