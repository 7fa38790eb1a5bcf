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
//       Every request is logged as "PATH STATUS" (and " RANGE" when the
//       request had one) on a line of its own to --log (or standard output).
//       Answers carry a strong "ETag" and a "Last-Modified" date, and a
//       "Range: bytes=N-" (or N-M) request gets 206 with "Content-Range",
//       unless an "If-Range" names another validator (then 200, the whole).
//       --from-memory: every file is read into memory at start, and bodies
//       are written in one go, as fast as the socket takes them (otherwise
//       in 256 KiB pieces read from the file). With --tls-cert and
//       --tls-key it serves https.
//       Faults, per request path (--faults FILE: one "PATH SPEC" per line;
//       several faults for one path add up):
//         status:CODE      always answer CODE with no body (404, 204, 503...)
//         status:CODExN    answer CODE to the first N requests, then serve
//         status:CODE@I,J  answer CODE to the I-th and J-th requests only
//         cut:K[,K2...]    the first answer (then the second...) declares its
//                          full length, sends the file up to byte K, closes
//         stall:K:S        the first answer sends up to byte K, then nothing
//                          for S seconds, then the rest
//         no-length        send the body without a content-length (chunked)
//         slow:B           send B bytes per second
//         no-validator     send neither "ETag" nor "Last-Modified"
//         no-etag          send only "Last-Modified"
//         no-validator-after:N, no-etag-after:N
//                          the same, from the request after the N-th on
//         changed-after:N  after N requests the validators are new ones, as
//                          if the archive had been replaced
//         replaced-after:N after N requests the file DIR/PATH.new is served
//                          in its place, with new validators: the archive
//                          really was replaced
//         ignore-range     answer every request with 200 and the whole file
//         ignore-if-range  answer a range whatever "If-Range" names, as a
//                          cache that honours Range but not If-Range does
//         retry-after:TEXT send "Retry-After: TEXT" with the status fault
//
//   standin_artefact_repository pack DIR OUT
//       Writes the tree below DIR (files, directories, symbolic links) as
//       the .tar.zst archive OUT.
//
//   standin_artefact_repository generate OUT MEBIBYTES
//       Writes a .tar.zst archive holding MEBIBYTES MiB of generated files.
#include <httplib.h>

#include <algorithm>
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
    enum class Kind {
        status,
        cut,
        stall,
        no_length,
        slow,
        no_validator,
        no_etag,
        changed_after,
        replaced_after,
        ignore_range,
        ignore_if_range,
        retry_after
    } kind;
    int code = 0;
    long long times = 0;              // status: 0 means always; changed-after: after this many
    std::vector<long long> which;     // status: only these requests (1 = the first)
    std::vector<std::uint64_t> cuts;  // cut: the byte at which each answer ends
    std::uint64_t bytes = 0;
    double seconds = 0;
    std::string text;  // retry-after
};

template <typename T>
std::vector<T> numbers(const std::string& text) {
    std::vector<T> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(static_cast<T>(std::stoull(item)));
    if (out.empty()) throw std::invalid_argument("empty list");
    return out;
}

std::optional<Fault> parse_fault(const std::string& spec) {
    Fault f{};
    auto arg = [&](std::size_t from) { return spec.substr(from); };
    try {
        if (spec.rfind("status:", 0) == 0) {
            f.kind = Fault::Kind::status;
            std::string rest = arg(7);
            auto x = rest.find_first_of("x@");
            f.code = std::stoi(rest.substr(0, x));
            if (x != std::string::npos && rest[x] == 'x') f.times = std::stoll(rest.substr(x + 1));
            if (x != std::string::npos && rest[x] == '@') f.which = numbers<long long>(rest.substr(x + 1));
        } else if (spec.rfind("cut:", 0) == 0) {
            f.kind = Fault::Kind::cut;
            f.cuts = numbers<std::uint64_t>(arg(4));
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
        } else if (spec == "no-validator") {
            f.kind = Fault::Kind::no_validator;
        } else if (spec == "no-etag") {
            f.kind = Fault::Kind::no_etag;
        } else if (spec.rfind("no-validator-after:", 0) == 0) {
            f.kind = Fault::Kind::no_validator;
            f.times = std::stoll(arg(19));
        } else if (spec.rfind("no-etag-after:", 0) == 0) {
            f.kind = Fault::Kind::no_etag;
            f.times = std::stoll(arg(14));
        } else if (spec == "ignore-if-range") {
            f.kind = Fault::Kind::ignore_if_range;
        } else if (spec.rfind("retry-after:", 0) == 0) {
            f.kind = Fault::Kind::retry_after;
            f.text = arg(12);
        } else if (spec.rfind("changed-after:", 0) == 0) {
            f.kind = Fault::Kind::changed_after;
            f.times = std::stoll(arg(14));
        } else if (spec.rfind("replaced-after:", 0) == 0) {
            f.kind = Fault::Kind::replaced_after;
            f.times = std::stoll(arg(15));
        } else if (spec == "ignore-range") {
            f.kind = Fault::Kind::ignore_range;
        } else {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return f;
}

using Faults = std::map<std::string, std::vector<Fault>>;

bool add_fault(Faults& faults, const std::string& path, const std::string& spec) {
    auto fault = parse_fault(spec);
    if (!fault) {
        std::cerr << "bad fault " << spec << " for " << path << "\n";
        return false;
    }
    faults[path].push_back(*fault);
    return true;
}

int usage() {
    std::cerr
        << "usage: standin_artefact_repository serve --root DIR [--port N] [--ready-file FILE] [--log FILE]"
           " [--from-memory] [--fault PATH=SPEC]... [--faults FILE] [--tls-cert PEM --tls-key PEM]\n"
           "       standin_artefact_repository pack DIR OUT\n"
           "       standin_artefact_repository generate OUT MEBIBYTES\n";
    return 2;
}

class RequestLog {
public:
    explicit RequestLog(std::optional<fs::path> file) {
        if (file) file_.open(*file, std::ios::binary | std::ios::app);
    }
    void record(const std::string& path, int status, const std::string& range = "") {
        std::lock_guard guard(lock_);
        std::string line = path + " " + std::to_string(status) + (range.empty() ? "" : " " + range) + "\n";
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

// What a request asks for with "Range: bytes=FIRST-" or "bytes=FIRST-LAST".
struct Range {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

std::optional<Range> parse_range(const std::string& value) {
    if (value.rfind("bytes=", 0) != 0) return std::nullopt;
    std::string spec = value.substr(6);
    auto dash = spec.find('-');
    if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return std::nullopt;
    try {
        Range range{std::stoull(spec.substr(0, dash)), std::nullopt};
        if (dash + 1 < spec.size()) range.last = std::stoull(spec.substr(dash + 1));
        return range;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The validators of a file: the replaced archive (after changed-after) gets
// other ones.
std::string etag_of(std::uint64_t size, std::int64_t stamp, bool replaced) {
    std::ostringstream out;
    out << '"' << std::hex << size << '-' << stamp << (replaced ? "-new" : "") << '"';
    return out.str();
}
std::string last_modified_of(bool replaced) {
    return replaced ? "Fri, 02 Jan 2026 10:00:00 GMT" : "Thu, 01 Jan 2026 10:00:00 GMT";
}

int serve(int argc, char** argv) {
    std::optional<fs::path> root, ready_file, log_file;
    std::string tls_cert, tls_key;
    int port = 0;
    bool from_memory = false;
    Faults faults;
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
        else if (a == "--from-memory")
            from_memory = true;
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

    // Read once, before the first request: reading a large file for each
    // request would make the sender the slow side.
    std::map<fs::path, std::shared_ptr<const std::string>> loaded;
    if (from_memory) {
        for (const auto& entry : fs::recursive_directory_iterator(*root)) {
            if (!entry.is_regular_file()) continue;
            auto bytes = std::make_shared<std::string>(entry.file_size(), '\0');
            std::ifstream(entry.path(), std::ios::binary)
                .read(bytes->data(), static_cast<std::streamsize>(bytes->size()));
            loaded[entry.path().lexically_normal()] = std::move(bytes);
        }
    }

    RequestLog log(log_file);
    std::mutex counts_lock;
    std::map<std::string, long long> counts, bodies;
    constexpr std::size_t piece = 256 * 1024;

    const auto served = tovik::standin::make_server(tls_cert, tls_key);
    httplib::Server& server = *served;
    server.Get(R"(/.*)", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string path = request.path;
        const std::string range_header = request.get_header_value("Range");
        // Ranges are answered here, with this repository's own rules; the
        // server library must not cut the answer a second time.
        const_cast<httplib::Request&>(request).ranges.clear();
        long long count;
        {
            std::lock_guard guard(counts_lock);
            count = ++counts[path];
        }
        std::vector<Fault> active;
        if (auto it = faults.find(path); it != faults.end()) active = it->second;
        auto find = [&](Fault::Kind kind) -> const Fault* {
            for (const auto& f : active)
                if (f.kind == kind) return &f;
            return nullptr;
        };
        if (const Fault* f = find(Fault::Kind::status)) {
            bool hit = f->which.empty()
                           ? (f->times == 0 || count <= f->times)
                           : std::find(f->which.begin(), f->which.end(), count) != f->which.end();
            if (hit) {
                response.status = f->code;
                if (const Fault* after = find(Fault::Kind::retry_after))
                    response.set_header("Retry-After", after->text);
                log.record(path, f->code, range_header);
                return;
            }
        }
        fs::path relative = fs::path(path).relative_path();
        bool inside = true;
        for (const auto& part : relative)
            if (part == "..") inside = false;
        fs::path file = *root / relative;
        const Fault* replacement = find(Fault::Kind::replaced_after);
        const bool swapped = replacement != nullptr && count > replacement->times;
        if (swapped) file += ".new";
        std::error_code code;
        if (!inside || !fs::is_regular_file(file, code)) {
            response.status = 404;
            log.record(path, 404, range_header);
            return;
        }
        const std::uint64_t size = fs::file_size(file);

        const Fault* changed = find(Fault::Kind::changed_after);
        const bool replaced = swapped || (changed != nullptr && count > changed->times);
        const auto stamp = fs::last_write_time(file).time_since_epoch().count();
        const std::string etag = etag_of(size, static_cast<std::int64_t>(stamp), replaced);
        const std::string modified = last_modified_of(replaced);
        // A fault "after N" holds from the request after the N-th on.
        auto holds = [&](Fault::Kind kind) {
            const Fault* f = find(kind);
            return f != nullptr && count > f->times;
        };
        const bool send_etag = !holds(Fault::Kind::no_validator) && !holds(Fault::Kind::no_etag);
        const bool send_modified = !holds(Fault::Kind::no_validator);
        if (send_etag) response.set_header("ETag", etag);
        if (send_modified) response.set_header("Last-Modified", modified);

        // The part of the file this answer carries: [start, end).
        std::uint64_t start = 0, end = size;
        int status = 200;
        auto range = parse_range(range_header);
        if (range && !find(Fault::Kind::ignore_range)) {
            const std::string if_range = request.get_header_value("If-Range");
            const bool current = if_range.empty() || find(Fault::Kind::ignore_if_range) ||
                                 (send_etag && if_range == etag) ||
                                 (!send_etag && send_modified && if_range == modified);
            if (current) {
                if (range->first >= size) {
                    response.status = 416;
                    response.set_header("Content-Range", "bytes */" + std::to_string(size));
                    log.record(path, 416, range_header);
                    return;
                }
                start = range->first;
                if (range->last && *range->last + 1 < size) end = *range->last + 1;
                status = 206;
                response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                         std::to_string(end - 1) + "/" +
                                                         std::to_string(size));
            }
        }
        response.status = status;
        long long answer;
        {
            std::lock_guard guard(counts_lock);
            answer = ++bodies[path];  // 1 for the first answer with a body
        }
        log.record(path, status, range_header);

        auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
        std::shared_ptr<const std::string> whole;
        if (from_memory) {
            auto it = loaded.find(file.lexically_normal());
            if (it != loaded.end() && it->second->size() == size) whole = it->second;
        }
        auto buffer = std::make_shared<std::vector<char>>(whole ? 0 : piece);
        // Copies of the response's faults, each bound to this answer.
        std::optional<std::uint64_t> cut_at;
        if (const Fault* f = find(Fault::Kind::cut); f && answer <= static_cast<long long>(f->cuts.size()))
            cut_at = f->cuts[static_cast<std::size_t>(answer - 1)];
        std::optional<Fault> stall, slow;
        if (const Fault* f = find(Fault::Kind::stall); f && answer == 1) stall = *f;
        if (const Fault* f = find(Fault::Kind::slow)) slow = *f;
        auto stalled = std::make_shared<bool>(false);
        // Up to `want` bytes of the file from absolute offset `at`, to the sink.
        auto send = [in, whole, buffer](std::uint64_t at, std::size_t want, httplib::DataSink& sink) {
            if (whole) {
                want = static_cast<std::size_t>(std::min<std::uint64_t>(
                    want, whole->size() - std::min<std::uint64_t>(at, whole->size())));
                if (want == 0) return false;
                return sink.write(whole->data() + at, want);
            }
            std::size_t n = read_piece(*in, at, buffer->data(), std::min(want, buffer->size()));
            if (n == 0) return false;
            return sink.write(buffer->data(), n);
        };

        if (find(Fault::Kind::no_length)) {
            response.set_chunked_content_provider(
                "application/zstd", [send, start, end](std::size_t offset, httplib::DataSink& sink) {
                    const std::uint64_t at = start + offset;
                    if (at >= end) {
                        sink.done();
                        return true;
                    }
                    return send(at, static_cast<std::size_t>(end - at), sink);
                });
            return;
        }
        response.set_content_provider(
            end - start, "application/zstd",
            [send, start, cut_at, stall, slow, stalled](std::size_t offset, std::size_t length,
                                                        httplib::DataSink& sink) {
                const std::uint64_t at = start + offset;
                std::uint64_t want = length;
                if (cut_at) {
                    if (at >= *cut_at) return false;  // closes the connection mid-body
                    want = std::min<std::uint64_t>(want, *cut_at - at);
                }
                if (stall && !*stalled) {
                    if (at >= stall->bytes) {
                        *stalled = true;
                        std::this_thread::sleep_for(std::chrono::duration<double>(stall->seconds));
                    } else {
                        want = std::min<std::uint64_t>(want, stall->bytes - at);
                    }
                }
                if (slow) {
                    want = std::min<std::uint64_t>(want, std::max<std::uint64_t>(1, slow->bytes / 10));
                    std::this_thread::sleep_for(
                        std::chrono::duration<double>(static_cast<double>(want) / slow->bytes));
                }
                return send(at, static_cast<std::size_t>(want), sink);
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
