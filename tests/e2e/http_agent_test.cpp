// The HTTP agent against real servers on loopback: requests and responses,
// redirects, time limits, body streaming.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/http.h"
#include "http/transfer.h"
#include "settings/url_credentials.h"
#include "support/connect_proxy.h"
#include "support/fault_server.h"
#include "support/http_fixtures.h"
#include "support/http_server.h"
#include "support/tls_fixtures.h"

namespace tovik::http {
namespace {

using test::LoopbackHttpServer;
using test::ScopedEnv;

Result<std::string> read_all(ByteStream& stream, std::size_t chunk) {
    std::string out;
    std::string buffer(chunk, '\0');
    for (;;) {
        auto n = stream.read(buffer.data(), buffer.size());
        if (!n) return n.error();
        if (*n == 0) return out;
        out.append(buffer.data(), *n);
    }
}

std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
    return out;
}

class HttpRequests : public ::testing::Test {
protected:
    ScopedEnv env_{test::no_proxy_variables()};
};

TEST_F(HttpRequests, SendsRequestsAndReadsResponses) {
    std::string seen_agent, seen_accept, seen_custom, seen_query, seen_body, seen_method, seen_type;
    bool had_type = true;
    LoopbackHttpServer server([&](httplib::Server& s) {
        s.Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
            seen_agent = req.get_header_value("User-Agent");
            seen_accept = req.get_header_value("Accept");
            seen_custom = req.get_header_value("X-Custom");
            seen_query = req.target;
            res.status = 203;
            res.set_header("X-Answer", "forty-two");
            res.set_content("hello \xff world", "text/plain");
        });
        s.Post("/submit", [&](const httplib::Request& req, httplib::Response& res) {
            seen_method = req.method;
            seen_body = req.body;
            had_type = req.has_header("Content-Type");
            seen_accept = req.get_header_value("Accept");
            res.set_content("{\"ok\": [1, 2]}  \n", "application/json");
        });
    });

    const std::string url = server.url("/hello");
    HttpAgent agent = build_agent(url);
    Request request = agent.get_request(url);
    request.set_header("X-Custom", "first");
    request.set_header("x-custom", "second");  // replaces, whatever the case
    request.add_query("q", "a b&c");
    auto response = agent.send(request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, 203);
    EXPECT_EQ(response->status_text, "Non-Authoritative Information");
    EXPECT_EQ(response->header("x-answer"), "forty-two");
    EXPECT_EQ(response->header("CONTENT-LENGTH"), "13");
    EXPECT_FALSE(response->header("X-Missing"));
    EXPECT_FALSE(response->redirected);
    auto text = response->text();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "hello \xEF\xBF\xBD world");  // lossy UTF-8
    EXPECT_EQ(seen_agent, "tovik/" TOVIK_VERSION);
    EXPECT_EQ(seen_accept, "*/*");
    EXPECT_EQ(seen_custom, "second");
    EXPECT_EQ(seen_query, "/hello?q=a+b%26c");

    const std::string post_url = server.url("/submit");
    HttpAgent post_agent = build_agent(post_url);
    Request post = post_agent.post_request(post_url);
    post.set_header("Accept", "application/json");
    auto posted = post_agent.send_text(post, "{\"name\":\"value\"}");
    ASSERT_TRUE(posted.ok()) << posted.error().message();
    EXPECT_EQ(seen_method, "POST");
    EXPECT_EQ(seen_body, "{\"name\":\"value\"}");
    EXPECT_EQ(seen_accept, "application/json");
    EXPECT_FALSE(had_type);  // no content type of the client's own choosing

    // Nor on a POST without a body (the dock's shutdown request).
    had_type = true;
    seen_body = "unset";
    auto bodiless = post_agent.send(post_agent.post_request(post_url));
    ASSERT_TRUE(bodiless.ok()) << bodiless.error().message();
    EXPECT_EQ(seen_body, "");
    EXPECT_FALSE(had_type);
    auto json = posted->json();
    ASSERT_TRUE(json.ok()) << json.error().message();
    EXPECT_EQ((*json)["ok"][1], 2);
}

// A header value with a line break would split the request head: it is
// refused, naming the header but never its value, and nothing is sent.
TEST_F(HttpRequests, HeaderValuesWithLineBreaksAreRefused) {
    int requests = 0;
    LoopbackHttpServer server([&](httplib::Server& s) {
        s.Post("/submit", [&](const httplib::Request&, httplib::Response&) { ++requests; });
    });
    const std::string url = server.url("/submit");
    HttpAgent agent = build_agent(url);
    for (const char* value : {"secret-token\r\nX-Injected: 1", "secret-token\nX-Injected: 1"}) {
        SCOPED_TRACE(value);
        Request split = agent.post_request(url);
        split.set_header("Tovik-CSRF-Token", value);
        auto refused = agent.send_text(split, "{}");
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().message().find("Bad Header"), std::string::npos);
        EXPECT_NE(refused.error().message().find("Tovik-CSRF-Token"), std::string::npos);
        EXPECT_EQ(refused.error().message().find("secret-token"), std::string::npos);
    }
    EXPECT_EQ(requests, 0);
}

TEST_F(HttpRequests, StatusErrorsAndRedirects) {
    LoopbackHttpServer server([](httplib::Server& s) {
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int left = std::stoi(req.matches[1]);
            res.status = left % 2 == 0 ? 302 : 307;
            res.set_header("Location", left == 1 ? "/end" : "/hop/" + std::to_string(left - 1));
            res.set_content("moved", "text/plain");  // never part of the final body
        });
        s.Get("/end",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("end", "text/plain"); });
        s.Get("/to-missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 301;
            res.set_header("Location", "/missing");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such thing", "text/plain");
        });
    });

    // Five redirects in a row are followed (each request going out is told,
    // a sign of life for a launcher waiting on this one); the sixth is refused.
    Request hops{"GET", server.url("/hop/5"), {}};
    int requests_out = 0;
    hops.on_request_out = [&] { ++requests_out; };
    auto five = build_agent(server.url("/hop/5")).send(hops);
    ASSERT_TRUE(five.ok()) << five.error().message();
    EXPECT_EQ(requests_out, 6);
    EXPECT_EQ(five->status, 200);
    EXPECT_TRUE(five->redirected);
    EXPECT_EQ(five->url, server.url("/end"));
    EXPECT_EQ(five->text().value(), "end");

    auto six = build_agent(server.url("/hop/6")).send(Request{"GET", server.url("/hop/6"), {}});
    ASSERT_FALSE(six.ok());
    EXPECT_NE(six.error().message().find("Too Many Redirects"), std::string::npos) << six.error().message();

    // A 404 is a response; its status error names the final and first URLs.
    auto missing = build_agent(server.url("/missing")).send(Request{"GET", server.url("/missing"), {}});
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(status_error(*missing).message(), server.url("/missing") + ": status code 404");
    EXPECT_EQ(missing->text().value(), "no such thing");  // the whole response stays readable

    auto redirected =
        build_agent(server.url("/to-missing")).send(Request{"GET", server.url("/to-missing"), {}});
    ASSERT_TRUE(redirected.ok());
    EXPECT_EQ(
        status_error(*redirected).message(),
        server.url("/missing") + ": status code 404 (redirected from " + server.url("/to-missing") + ")");
}

TEST_F(HttpRequests, TransportErrorsNameTheUrlAndKind) {
    const test::HeldPort closed;  // held, so nothing listens there
    const int closed_port = closed.port();
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
    struct Case {
        std::string url;
        std::string expected_prefix;
    };
    const Case cases[] = {
        {refused, refused + ": Connection Failed: "},
        {"http://exa mple.com/", "http://exa mple.com/: Bad URL: "},
        {"nonsense", "nonsense: Bad URL: "},
        {"ftp://127.0.0.1/file", "ftp://127.0.0.1/file: Unknown Scheme: "},
    };
    for (const auto& c : cases) {
        auto response = build_agent(c.url).send(Request{"GET", c.url, {}});
        ASSERT_FALSE(response.ok()) << c.url;
        EXPECT_EQ(response.error().message().rfind(c.expected_prefix, 0), 0u) << response.error().message();
    }

#ifndef _WIN32  // the misbehaving peer is a POSIX socket server
    // Answers whose first line is no status line.
    using test::FaultAnswer;
    for (const char* first_line : {"HELLO", "HTTP/1.1 abc", "HTTP/1.1 20 OK", "HTTP/1.1 2000 OK",
                                   "HTTP/9 200 OK", "HTTP/1.1 4294967496 OK", "HTTP/1.1 -404 OK"}) {
        test::FaultServer peer([first_line](const std::string&, int) {
            return FaultAnswer{FaultAnswer::Kind::raw, 0,
                               std::string(first_line) + "\r\nContent-Length: 0\r\n\r\n"};
        });
        const std::string url = "http://" + peer.address() + "/s";
        auto response = build_agent(url).send(Request{"GET", url, {}});
        ASSERT_FALSE(response.ok()) << first_line;
        EXPECT_EQ(response.error().message().rfind(url + ": Bad Status: ", 0), 0u)
            << response.error().message();
    }
#endif
}

#ifndef _WIN32  // the peer is a POSIX socket server
// The status is the library's reading of the status line, and the reason
// phrase that of the final response: a header line that looks like a
// status line is a header like any other.
TEST_F(HttpRequests, TheStatusComesFromTheFinalStatusLineOnly) {
    struct Row {
        const char* name;
        std::string answer;
        int status;
        std::string reason;
        std::string body;
    };
    const Row rows[] = {
        {"a later header line looking like a 200",
         "HTTP/1.1 404 Not Found\r\nHTTP/1.1 200: OK\r\nContent-Length: 4\r\n\r\ngone", 404, "Not Found",
         "gone"},
        {"an interim answer before the real one",
         "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Made It\r\nContent-Length: 2\r\n\r\nok",
         201, "Made It", "ok"},
        {"no reason phrase", "HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n", 503, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::FaultServer peer([&row](const std::string&, int) {
            return test::FaultAnswer{test::FaultAnswer::Kind::raw, 0, row.answer};
        });
        const std::string url = "http://" + peer.address() + "/s";
        auto response = build_agent(url).send(Request{"GET", url, {}});
        ASSERT_TRUE(response.ok()) << response.error().message();
        EXPECT_EQ(response->status, row.status);
        EXPECT_EQ(response->status_text, row.reason);
        EXPECT_FALSE(response->header("X-Interim"));
        EXPECT_EQ(response->text().value(), row.body);
    }
}
#endif

TEST_F(HttpRequests, StreamsLargeBodiesInPiecesOfAnySize) {
    const std::string body = pattern(6 * 1024 * 1024 + 7);
    LoopbackHttpServer server([&](httplib::Server& s) {
        s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/octet-stream");
        });
    });
    for (std::size_t chunk : {std::size_t{1000}, std::size_t{131075}, std::size_t{1} << 20}) {
        SCOPED_TRACE(chunk);
        auto response = build_agent(server.url("/big")).send(Request{"GET", server.url("/big"), {}});
        ASSERT_TRUE(response.ok());
        auto stream = response->take_body();
        auto got = read_all(*stream, chunk);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_TRUE(*got == body);
        // The stream stays at its end; the body cannot be taken twice.
        char byte;
        EXPECT_EQ(stream->read(&byte, 1).value(), 0u);
        EXPECT_FALSE(response->take_body()->read(&byte, 1).ok());
    }
}

// The artefact workers each use their own agent at the same time; the
// library is loaded by whichever thread comes first.
TEST_F(HttpRequests, AgentsOnSeveralThreadsAtOnce) {
    const std::string body = pattern(3 * 1024 * 1024);
    LoopbackHttpServer server([&](httplib::Server& s) {
        s.Get("/part", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/octet-stream");
        });
    });
    std::vector<std::string> results(3);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < results.size(); ++i) {
        workers.emplace_back([&, i] {
            const std::string url = server.url("/part?worker=" + std::to_string(i));
            auto response = build_agent(url).send(Request{"GET", url, {}});
            if (!response) {
                results[i] = response.error().message();
                return;
            }
            auto got = read_all(*response->take_body(), 131075);
            results[i] = got ? std::move(got.value()) : got.error().message();
        });
    }
    for (auto& worker : workers) worker.join();
    for (const auto& result : results) EXPECT_TRUE(result == body) << result.substr(0, 200);
}

TEST_F(HttpRequests, TextAndJsonLimits) {
    const std::size_t limit = 10 * 1024 * 1024;
    auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    };
    LoopbackHttpServer server([&](httplib::Server& s) {
        s.Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(limit, 'a'), "text/plain");
        });
        s.Get("/over", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(limit + 1, 'a'), "text/plain");
        });
        s.Get("/deep128", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(nested(128), "application/json");
        });
        s.Get("/deep129", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(nested(129), "application/json");
        });
        s.Get("/trailing", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content("{} {}", "application/json");
        });
    });
    auto get = [&](const std::string& path) {
        auto response = build_agent(server.url(path)).send(Request{"GET", server.url(path), {}});
        EXPECT_TRUE(response.ok());
        return std::move(response.value());
    };
    EXPECT_EQ(get("/exact").text().value().size(), limit);
    EXPECT_FALSE(get("/over").text().ok());
    EXPECT_TRUE(get("/deep128").json().ok());
    for (const char* path : {"/deep129", "/trailing"}) {
        auto json = get(path).json();
        ASSERT_FALSE(json.ok()) << path;
        EXPECT_EQ(json.error().message().rfind("Failed to read JSON: ", 0), 0u) << json.error().message();
    }
}

// Takes about 5 s: a body that stops half-way fails the read that waits.
TEST_F(HttpRequests, ABodyThatStallsFailsTheReadAfterFiveSeconds) {
    LoopbackHttpServer server([](httplib::Server& s) {
        s.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(2000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0) return sink.write(std::string(1000, 'x').data(), 1000);
                std::this_thread::sleep_for(std::chrono::seconds(6));
                return false;
            });
        });
    });
    auto response = build_agent(server.url("/stall")).send(Request{"GET", server.url("/stall"), {}});
    ASSERT_TRUE(response.ok());
    auto stream = response->take_body();
    char buffer[4096];
    std::size_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto n = stream->read(buffer, sizeof buffer);
        if (!n) {
            EXPECT_TRUE(n.error().has_kind(ErrorKind::timeout)) << n.error().message();
            EXPECT_NE(n.error().message().find("timed out reading response"), std::string::npos);
            break;
        }
        ASSERT_NE(*n, 0u) << "the stalled body ended instead of failing";
        received += *n;
    }
    EXPECT_EQ(received, 1000u);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
}

// Takes about 8 s: a transfer that keeps moving has no overall deadline,
// even when a reader pauses longer than the read timeout between reads.
TEST_F(HttpRequests, ASlowButSteadyBodyNeverTimesOut) {
    LoopbackHttpServer server([](httplib::Server& s) {
        s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                if (offset >= 8) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::seconds(1));
                return sink.write("s", 1);
            });
        });
    });
    auto response = build_agent(server.url("/slow")).send(Request{"GET", server.url("/slow"), {}});
    ASSERT_TRUE(response.ok());
    auto stream = response->take_body();
    char buffer[16];
    auto first = stream->read(buffer, sizeof buffer);
    ASSERT_TRUE(first.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));  // the reader is busy elsewhere
    auto rest = read_all(*stream, 16);
    ASSERT_TRUE(rest.ok()) << rest.error().message();
    EXPECT_EQ(*first + rest->size(), 8u);
}

// Takes about 7 s: the answer of a service may begin late (a proxy that
// scans a download holds it back until it is done), on loopback too, where
// a company's endpoint agent runs its proxy. The wait is told as it grows,
// from the fifth second on, and said to be over once the answer began.
TEST_F(HttpRequests, AServicesAnswerMayBeginAfterFiveSecondsEvenOnLoopback) {
    LoopbackHttpServer server([](httplib::Server& s) {
        s.Get("/held", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::seconds(7));
            res.set_content("scanned and clean", "text/plain");
        });
    });
    const std::string url = server.url("/held");
    std::vector<std::optional<long long>> told;
    Request request{"GET", url, {}};
    request.late_answer = [&told](std::optional<std::chrono::seconds> waited) {
        told.push_back(waited ? std::optional<long long>(waited->count()) : std::nullopt);
    };
    auto response = build_agent(url).send(request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    auto body = response->text();
    ASSERT_TRUE(body.ok()) << body.error().message();
    EXPECT_EQ(*body, "scanned and clean");
    EXPECT_EQ(told, (std::vector<std::optional<long long>>{5, 6, std::nullopt}));
}

#ifndef _WIN32  // the misbehaving peer is a POSIX socket server
// Takes about 5 s: every read of an exchange, not only the final body, has
// the 5-second inactivity limit; so has the wait for a local peer's answer
// (the dock's, not a service's), and its whole head. The rows run at once,
// each against its own misbehaving peer, with the shipped limit.
TEST_F(HttpRequests, EveryStalledReadFailsAfterFiveSeconds) {
    using test::FaultAnswer;
    using test::FaultServer;
    using Kind = FaultAnswer::Kind;
    struct Row {
        const char* name;
        FaultAnswer answer;
        std::string url;  // "PORT" stands for the peer's port
        std::string expected;
        AnswerWait wait = AnswerWait::may_be_held;
    };
    const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 100\r\n\r\npart";
    const Row rows[] = {
        {"redirect body stalls",
         {Kind::raw_then_silent, 0, redirect},
         "http://127.0.0.1:PORT/a",
         ": Network Error: timed out reading response"},
        {"response head stalls",
         {Kind::raw_then_silent, 0, "HTTP/1.1 200 OK\r\nContent-"},
         "http://127.0.0.1:PORT/a",
         ": Network Error: timed out reading response"},
        {"remote response head stalls",
         {Kind::raw_then_silent, 0, "HTTP/1.1 200 OK\r\nContent-"},
         "http://tovik-test.invalid:PORT/a",
         ": Network Error: timed out reading response"},
        {"local peer never answers",
         {Kind::silent},
         "http://127.0.0.1:PORT/a",
         ": Network Error: timed out reading response: no answer began within 5 seconds",
         AnswerWait::prompt},
        // The silence never lasts 5 s, but the whole head must come in 5.
        {"local peer's head trickles in",
         {Kind::trickled_head, 0, "", std::chrono::milliseconds(4000)},
         "http://127.0.0.1:PORT/a",
         ": Network Error: timed out reading response: the answer's status line and headers did not all "
         "arrive within 5 seconds of the request",
         AnswerWait::prompt},
        {"TLS handshake stalls",
         {Kind::silent},
         "https://127.0.0.1:PORT/a",
         ": Connection Failed: timed out during the TLS handshake"},
    };
    struct Outcome {
        std::string error;
        std::chrono::steady_clock::duration waited;
    };
    // Futures first: the peers go away before the futures are waited for,
    // so a row that hangs ends when its peer closes.
    // A remote peer (tovik-test.invalid) is reached through this tunnel;
    // for tovik.invalid the peer is the proxy itself.
    test::ConnectProxy tunnel;
    std::vector<std::future<Outcome>> outcomes;
    std::vector<std::unique_ptr<FaultServer>> peers;
    for (const Row& row : rows)
        peers.push_back(
            std::make_unique<FaultServer>([answer = row.answer](const std::string&, int) { return answer; }));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        std::string url = rows[i].url;
        if (auto at = url.find("PORT"); at != std::string::npos)
            url.replace(at, 4, std::to_string(peers[i]->port()));
        std::map<std::string, std::optional<std::string>> proxy;
        if (url.find("tovik.invalid") != std::string::npos)
            proxy[url.starts_with("https") ? "https_proxy" : "http_proxy"] = peers[i]->address();
        else if (url.find(test::proxied_test_host) != std::string::npos)
            proxy["http_proxy"] = tunnel.address();
        ScopedEnv proxy_env(proxy);
        // The agent is built here: the proxy variables are read at once.
        Request request{"GET", url, {}};
        request.answer = rows[i].wait;
        outcomes.push_back(std::async(std::launch::async, [request, agent = build_agent(url)] {
            const auto start = std::chrono::steady_clock::now();
            auto response = agent.send(request);
            Outcome outcome{response ? "no error" : response.error().message(), {}};
            if (!response && !response.error().has_kind(ErrorKind::timeout))
                outcome.error += " (not a time-out)";
            outcome.waited = std::chrono::steady_clock::now() - start;
            return outcome;
        }));
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        if (outcomes[i].wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
            ADD_FAILURE() << "no time limit";
            continue;
        }
        const Outcome outcome = outcomes[i].get();
        EXPECT_NE(outcome.error.find(rows[i].expected), std::string::npos) << outcome.error;
        EXPECT_EQ(outcome.error.find("not a time-out"), std::string::npos) << outcome.error;
        EXPECT_GE(outcome.waited, std::chrono::milliseconds(4900));
        EXPECT_LT(outcome.waited, std::chrono::milliseconds(7000));
    }
    // The redirect was never followed: its body did not end.
    EXPECT_EQ(peers[0]->requests(), std::vector<std::string>{"GET /a HTTP/1.1"});
}

// A proxy answers CONNECT only once it reached the origin: its answer has
// the connect allowance (shortened here to 2 s), not the inactivity limit,
// whether nothing comes or the answer stops half-way.
TEST_F(HttpRequests, TheAnswerToConnectHasTheConnectAllowance) {
    using test::FaultAnswer;
    using Kind = FaultAnswer::Kind;
    for (const FaultAnswer& answer :
         {FaultAnswer{Kind::silent}, FaultAnswer{Kind::raw_then_silent, 0, "HTTP/1.1 200 Connection es"}}) {
        test::FaultServer proxy([answer](const std::string&, int) { return answer; });
        TransferSettings settings;
        settings.method = "GET";
        settings.url = "http://tovik.invalid/a";
        settings.proxy_url = "http://" + proxy.address();
        settings.connect_timeout = std::chrono::seconds(2);
        const auto start = std::chrono::steady_clock::now();
        auto started = Transfer::start(settings);
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(
            started.error().message(),
            "http://tovik.invalid/a: Proxy failed to connect: timed out waiting for the proxy's answer: "
            "no answer within 2 seconds of the connect");
        EXPECT_TRUE(started.error().has_kind(ErrorKind::timeout));
        EXPECT_GE(waited, std::chrono::milliseconds(1900));
        EXPECT_LT(waited, std::chrono::milliseconds(4000));
    }
}
#endif

// The user and password of a configured base URL go to its host by the
// library's own options, and stay there when a redirect leads elsewhere.
TEST(HttpCredentials, GoToTheConfiguredHostOnly) {
    std::string port, at_base, elsewhere = "not asked";
    LoopbackHttpServer server([&](httplib::Server& s) {
        s.Get("/base/a", [&](const httplib::Request& req, httplib::Response& res) {
            at_base = req.get_header_value("Authorization");
            res.set_redirect("http://localhost:" + port + "/b");
        });
        s.Get("/b", [&](const httplib::Request& req, httplib::Response& res) {
            elsewhere = req.get_header_value("Authorization");
            res.set_content("here", "text/plain");
        });
    });
    port = std::to_string(server.port());
    ScopedEnv env(test::no_proxy_variables());
    const std::string base = settings::configured_base_url("http://u:p%40ss@127.0.0.1:" + port + "/base");
    EXPECT_EQ(base, "http://127.0.0.1:" + port + "/base");
    auto response = build_agent(base + "/a").send(Request{"GET", base + "/a", {}});
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->text().value(), "here");
    EXPECT_EQ(at_base, "Basic dTpwQHNz");  // u:p@ss
    EXPECT_EQ(elsewhere, "");
}

}  // namespace
}  // namespace tovik::http
