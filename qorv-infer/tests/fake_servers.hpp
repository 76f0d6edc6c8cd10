// Loopback servers for the HTTP tests: a fake hub on libmicrohttpd that answers exactly as told (its own 206,
// a 200 to a range request, endless and stalled bodies), an HTTPS server on cpp-httplib with a certificate
// made for the test, and the certificate maker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <vector>

struct MHD_Daemon;
namespace httplib {
class SSLServer;
}

namespace qorv::infer::testing {

// A request as the fake hub saw it; header names in lower case.
struct Seen {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;

    // A header's value, or "" when absent.
    std::string header(const std::string& lower_name) const;
};

// How the fake hub answers one request.
struct Answer {
    enum class Then { End, Endless, Stall };

    Answer(unsigned status_ = 200, std::vector<std::pair<std::string, std::string>> headers_ = {},
           std::string body_ = "", Then then_ = Then::End)
        : status(status_), headers(std::move(headers_)), body(std::move(body_)), then(then_) {}

    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // After the body: the end, bytes without end, or nothing more until the hub is released or stopped.
    Then then;
};

// A plain-http server on 127.0.0.1 that records every request and answers through the handler, which runs
// on the connection's own thread (it may block).
class FakeHub {
public:
    using Handler = std::function<Answer(const Seen&)>;

    explicit FakeHub(Handler handler);
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    // "http://127.0.0.1:{port}".
    std::string base() const;
    std::vector<Seen> seen() const;
    std::size_t count() const;
    // Waits until `n` requests have come: a failure saying how many came when 20 seconds pass first.
    ::testing::AssertionResult wait_count(std::size_t n) const;
    // Ends every stalled body now and any later one at once.
    void release();

    // For the server's callbacks.
    Answer answer(Seen request);
    void wait_released();

private:
    Handler handler_;
    MHD_Daemon* daemon_ = nullptr;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    mutable std::condition_variable seen_cv_;
    bool released_ = false;
    std::vector<Seen> seen_;
};

// A port on 127.0.0.1 that never completes a connection, as a host that drops what is sent to it: a listening
// socket whose queue (of one) is taken by a connection of its own that is never accepted, so the system drops
// the first packet of every later connection and the connecting side waits for an answer that never comes.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    // "http://127.0.0.1:{port}".
    std::string base() const;

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

// A certificate and key for 127.0.0.1 made at run time, written as PEM files into `folder`.
struct TestCertificate {
    std::string cert_file;
    std::string key_file;
};
TestCertificate make_test_certificate(const std::string& folder);

// An HTTPS server on 127.0.0.1 with the given certificate; routes are added before `start`.
class TlsServer {
public:
    explicit TlsServer(const TestCertificate& certificate);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    httplib::SSLServer& server() { return *server_; }
    void start();
    // "https://127.0.0.1:{port}".
    std::string base() const;
    std::size_t count() const { return count_; }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<std::size_t> count_{0};
};

// Sets an environment variable (or unsets it for none) for the guard's life, then restores it.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// `n` bytes of a fixed pattern that differs with the seed.
std::string pattern(std::size_t n, unsigned seed = 7);

// ASCII upper case of a text.
std::string ascii_upper(std::string text);

// Writes a whole file, creating its folder first.
void put_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

}  // namespace qorv::infer::testing
