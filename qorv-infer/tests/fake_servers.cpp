// The loopback servers of the HTTP tests and their small file helpers.
#include "fake_servers.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <arpa/inet.h>
#include <httplib.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "testkit/testkit.hpp"

namespace qorv::infer::testing {

namespace {

// The state of one request on the fake hub: its record while the body arrives, then the answer's body.
struct Exchange {
    // Filled in across calls: method, path and the lowercased headers on the first call, then the
    // body as its pieces arrive.
    Seen seen;
    // Set once the answer is queued, so later calls for the same request queue no second response.
    bool answered = false;
};

// Streams an answer's body, then what follows it.
struct BodyStream {
    FakeHub* hub;
    std::string body;
    // Chooses what happens after the body: endless filler, a wait until release, a clean end, or
    // an error ending.
    Answer::Then then;
};

// Called by the daemon for each block of a streamed answer. pos is the offset already sent. With a
// 10-byte body and max 16384, the first call copies all 10 bytes. The next call has pos 10 and
// goes on to the tail that the Then value chooses.
ssize_t stream_body(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
    auto* s = static_cast<BodyStream*>(cls);
    if (pos < s->body.size()) {
        const std::size_t n = std::min<std::size_t>(max, s->body.size() - pos);
        std::memcpy(buf, s->body.data() + pos, n);
        return static_cast<ssize_t>(n);
    }
    if (s->then == Answer::Then::Endless) {
        // Fills every block with 'x', so the client never sees the stream end.
        std::memset(buf, 'x', max);
        return static_cast<ssize_t>(max);
    }
    if (s->then == Answer::Then::Stall)
        s->hub->wait_released();
    // Any tail other than End, including a Stall after release, cuts the stream with an error, so
    // the client sees a broken body.
    return s->then == Answer::Then::End ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
}

// The daemon calls this when it drops the response, so the BodyStream made in on_request lives
// exactly as long as its stream.
void free_stream(void* cls) {
    delete static_cast<BodyStream*>(cls);
}

// Keys are stored lowercased to match Seen::header lookups. A repeated header keeps its last
// value, and a null value becomes the empty string.
MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(cls);
    (*headers)[base::ascii_lower(key)] = value != nullptr ? value : "";
    return MHD_YES;
}

// The daemon calls this several times for one request. The first call, with *state still null,
// only records method, path and headers. Each later call with upload data appends it to the body
// and zeroes *upload_size to mark it consumed. The call with no data left answers.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char* upload_data, std::size_t* upload_size, void** state) {
    auto* hub = static_cast<FakeHub*>(cls);
    if (*state == nullptr) {
        auto* ex = new Exchange;
        ex->seen.method = method;
        ex->seen.path = url;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &ex->seen.headers);
        *state = ex;
        return MHD_YES;
    }
    auto* ex = static_cast<Exchange*>(*state);
    if (*upload_size > 0) {
        ex->seen.body.append(upload_data, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    if (ex->answered)
        return MHD_YES;
    ex->answered = true;
    // Runs the handler on this connection's thread, after the request has been recorded.
    Answer a = hub->answer(ex->seen);
    MHD_Response* response;
    if (a.then == Answer::Then::End) {
        // The answer is a local, so the daemon must copy the bytes before it goes out of scope.
        response = MHD_create_response_from_buffer(a.body.size(), a.body.data(), MHD_RESPMEM_MUST_COPY);
    } else {
        // The size is unknown, so the daemon pulls the body in blocks of up to 16384 bytes from
        // stream_body until it signals an end.
        response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16384, stream_body,
                                                     new BodyStream{hub, a.body, a.then}, free_stream);
    }
    for (const auto& [name, value] : a.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result rc = MHD_queue_response(connection, a.status, response);
    // Queuing keeps its own reference, so dropping ours here does not cancel the answer.
    MHD_destroy_response(response);
    return rc;
}

// Frees the Exchange however the request ended, including when it ended before an answer.
void on_completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*state);
    *state = nullptr;
}

// The request path as written: no decoding of percent escapes.
std::size_t keep_escapes(void*, MHD_Connection*, char* s) {
    // Returning the length unchanged leaves the buffer as received, so "/a%2Fb" reaches the
    // handler as "/a%2Fb".
    return std::strlen(s);
}

}  // namespace

std::string Seen::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    // A missing header and an empty one both give "".
    return it == headers.end() ? "" : it->second;
}

// Port 0 lets the kernel choose a free loopback port. One thread per connection means a stalled
// answer blocks only its own connection.
FakeHub::FakeHub(Handler handler) : handler_(std::move(handler)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0, nullptr, nullptr,
                               on_request, this, MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_NOTIFY_COMPLETED, on_completed,
                               nullptr, MHD_OPTION_UNESCAPE_CALLBACK, keep_escapes, nullptr, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        ADD_FAILURE() << "the fake hub did not start";
        return;
    }
    // Reads back the port the kernel chose, for base().
    port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
}

FakeHub::~FakeHub() {
    // Releasing first lets any stream stalled in wait_released return, so stopping the daemon does
    // not wait up to 60 s on that thread.
    release();
    if (daemon_ != nullptr)
        MHD_stop_daemon(daemon_);
}

std::string FakeHub::base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Accepts nothing. The listener has the smallest backlog, and fillers occupy it, so a client's
// connection or request hangs without an answer.
SilentPort::SilentPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A queue of one: the first connection takes it, and it is never accepted.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "no listening socket: " << std::strerror(errno);
        return;
    }
    port_ = ntohs(addr.sin_port);
    // The first filler completes (the queue was empty); the second, not waited for, keeps it full should the
    // first be counted late.
    for (bool wait : {true, false}) {
        // The second filler is non-blocking, so its connect returns at once with EINPROGRESS
        // instead of waiting on a full queue.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
        if (fd < 0)
            continue;
        fillers_.push_back(fd);
        // Only the first filler must fully connect. For the second, EINPROGRESS is the expected
        // outcome.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 && (wait || errno != EINPROGRESS))
            ADD_FAILURE() << "the queue could not be filled: " << std::strerror(errno);
    }
}

SilentPort::~SilentPort() {
    for (int fd : fillers_)
        ::close(fd);
    if (listener_ >= 0)
        ::close(listener_);
}

std::string SilentPort::base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<Seen> FakeHub::seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

std::size_t FakeHub::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
}

::testing::AssertionResult FakeHub::wait_count(std::size_t n) const {
    // answer() notifies seen_cv_ after each request. The predicate is checked first, so a count
    // that was already reached returns at once.
    std::unique_lock<std::mutex> lock(mutex_);
    if (seen_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= n; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the hub saw " << seen_.size() << " of " << n << " requests in 20 s";
}

// The flag is never reset: after release, every later Stall returns immediately.
void FakeHub::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
}

// The request is recorded before the handler runs, so wait_count may return while the handler is
// still working. The lock is released first, so the handler can call seen() or count() without
// deadlock.
Answer FakeHub::answer(Seen request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(request);
    }
    seen_cv_.notify_all();
    return handler_(request);
}

void FakeHub::wait_released() {
    std::unique_lock<std::mutex> lock(mutex_);
    // After 60 s without release, the stall ends anyway and stream_body ends the stream with an
    // error.
    released_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
}

TestCertificate make_test_certificate(const std::string& folder) {
    TestCertificate out{folder + "/cert.pem", folder + "/key.pem"};
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // Version value 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject of its own extensions, as self-signing needs.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] :
         std::vector<std::pair<int, const char*>>{{NID_subject_alt_name, "IP:127.0.0.1"},
                                                  {NID_basic_constraints, "critical,CA:TRUE"},
                                                  {NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    FILE* f = std::fopen(out.cert_file.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(out.key_file.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

TlsServer::TlsServer(const TestCertificate& certificate)
    : server_(std::make_unique<httplib::SSLServer>(certificate.cert_file.c_str(), certificate.key_file.c_str())) {
    // The logger runs once per handled request, so count_ counts requests.
    server_->set_logger([this](const httplib::Request&, const httplib::Response&) { ++count_; });
}

void TlsServer::start() {
    // Binding before listening gives the port before the thread starts. A failed ASSERT returns
    // from start early, with no thread.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The library tells of its start by no event: its flag is looked at until set, for 20 s at most.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!server_->is_running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(server_->is_running()) << "the HTTPS server did not start in 20 s";
}

TlsServer::~TlsServer() {
    // stop() makes listen_after_bind return, so the join ends. If start failed before the thread,
    // joinable is false.
    server_->stop();
    if (thread_.joinable())
        thread_.join();
}

std::string TlsServer::base() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

// Saves the previous value for the destructor. A null value unsets the variable.
EnvGuard::EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

EnvGuard::~EnvGuard() {
    // Restores the exact earlier state: an earlier empty value comes back empty, and an unset
    // variable is removed again.
    if (had_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// Deterministic bytes: the same n and seed always give the same string. Each byte is the top eight
// bits of a linear congruential step, because the low bits of such a generator repeat quickly.
std::string pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761U + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525U + 1013904223U;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// Changes only a to z and leaves every other byte untouched, whatever the locale.
std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

void put_file(const std::string& path, const std::string& bytes) {
    // Makes missing parent folders first, so tests can write to nested paths directly.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testkit::write_file(path, bytes);
}

bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

}  // namespace qorv::infer::testing
