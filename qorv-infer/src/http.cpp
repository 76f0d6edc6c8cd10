// The HTTP client over libcurl's easy interface: one handle per request, its callbacks feeding the receiver.
#include "qorv/infer/http.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/text.hpp"

namespace qorv::infer::http {

namespace {

// Whether a character may stand in a host name: a letter, a digit, a dot or a hyphen.
bool host_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Whether a character may stand in a bracketed IPv6 literal: a hexadecimal digit, a colon or a dot.
bool ipv6_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Whether a text is not empty and made only of characters that pass the test.
bool only_of(std::string_view text, bool (*allowed)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}

// Whether a text is a port number, 1 to 65535.
bool port_number(std::string_view port) {
    if (port.empty() || port.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

using Clock = std::chrono::steady_clock;

// libcurl's global start, once per process, before the first handle.
void start_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one request, shared by its callbacks.
struct Transfer {
    const Receiver* receiver = nullptr;
    CURL* curl = nullptr;
    Head head;
    bool head_delivered = false;
    bool stopped = false;  // the receiver stopped the request
    bool stalled = false;  // nothing arrived for the stall time
    bool follow = false;   // redirects are followed
    std::chrono::milliseconds stall_timeout{0};
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;

    // Gives the receiver the final head, once; false when it stops the request.
    bool deliver_head() {
        if (head_delivered)
            return !stopped;
        head_delivered = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        head.status = status;
        if (receiver->on_head && !receiver->on_head(head))
            stopped = true;
        return !stopped;
    }
};

// One header line: a status line starts a new response (after a redirect or an interim 1xx); a name and
// value is kept; a line that starts with white space continues the previous value.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->last_activity = Clock::now();
    if (t->head_delivered)
        return n;  // trailers of a chunked body
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.empty()) {
        // The end of a head: a final one goes to the receiver at once, before any of the body, since a stream
        // may keep its first byte back for long. Interim 1xx heads and redirects about to be followed are not
        // final.
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        const bool redirected = t->follow && status >= 300 && status < 400 && t->head.header("location");
        if (status >= 200 && !redirected)
            return t->deliver_head() ? n : 0;
    } else if (line.substr(0, 5) == "HTTP/") {
        t->head.headers.clear();
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        if (!t->head.headers.empty())
            t->head.headers.back().value += " " + std::string(base::trim_white_space(line));
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        t->head.headers.push_back(
            Header{std::string(line.substr(0, colon)), std::string(base::trim_white_space(line.substr(colon + 1)))});
    }
    return n;
}

// A piece of the final response's body: the head goes first, then the piece, unless the receiver stops.
std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->last_activity = Clock::now();
    if (!t->deliver_head())
        return CURL_WRITEFUNC_ERROR;
    if (n > 0 && t->receiver->on_body && !t->receiver->on_body(std::string_view(data, n))) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Called often while data moves and about once a second when it does not: ends a request that received
// (or sent) nothing for the stall time.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (down != t->last_down || up != t->last_up) {
        t->last_down = down;
        t->last_up = up;
        t->last_activity = now;
    }
    if (t->stall_timeout.count() > 0 && now - t->last_activity >= t->stall_timeout) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

// Adds the certificates of the extra bundle to the connection's trust store, beside the system's.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* file = static_cast<const std::string*>(user);
    BIO* bio = BIO_new_file(file->c_str(), "r");
    if (bio == nullptr)
        return CURLE_SSL_CACERT_BADFILE;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1)
            ++added;
        X509_free(cert);
    }
    BIO_free(bio);
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The kind of a failed transfer: no connection made (the host not found, or not reached, or refusing it, or
// not answering within the time to connect: a host that drops what is sent to it), told apart from a failure
// once connected.
Error::Kind transport_kind(CURL* c, CURLcode rc) {
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY)
        return Error::Kind::Unreachable;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t connected = 0;
        const bool known = curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK;
        return known && connected == 0 ? Error::Kind::TimedOut : Error::Kind::Transport;
    }
    if (rc != CURLE_COULDNT_CONNECT)
        return Error::Kind::Transport;
    long err = 0;
    if (curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &err) == CURLE_OK && err == ECONNREFUSED)
        return Error::Kind::Refused;
    return Error::Kind::Unreachable;
}

// The address that refused a connection: the one libcurl last tried, else the one its message names ("Failed to
// connect to {host} port {n} ..."), which is a proxy's when one is used; "" when neither is known.
std::string refusing_peer(CURL* c, std::string_view message) {
    char* ip = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0')
        return ip;
    constexpr std::string_view kLead = "Failed to connect to ";
    const std::size_t start = message.find(kLead);
    if (start == std::string_view::npos)
        return {};
    const std::string_view rest = message.substr(start + kLead.size());
    return std::string(rest.substr(0, rest.find(" port ")));
}

// The proxy that refused a connection, as "{host}:{port}", or "" when the refused address was the server's.
// libcurl takes a proxy from the environment (http_proxy, https_proxy, ALL_PROXY, unless no_proxy exempts the
// host) and names in its message the address it tried ("Failed to connect to {host} port {n} ..."): the proxy's
// when one is used. It is a proxy when that address is not the host and port of the URL being fetched.
std::string refusing_proxy(CURL* c, std::string_view message) {
    constexpr std::string_view kLead = "Failed to connect to ";
    constexpr std::string_view kPort = " port ";
    const std::size_t start = message.find(kLead);
    if (start == std::string_view::npos)
        return {};
    const std::string_view rest = message.substr(start + kLead.size());
    const std::size_t at = rest.find(kPort);
    if (at == std::string_view::npos)
        return {};
    const std::string_view host = rest.substr(0, at);
    std::string_view port = rest.substr(at + kPort.size());
    port = port.substr(0, std::min(port.size(), port.find_first_not_of("0123456789")));
    char* effective = nullptr;
    if (host.empty() || port.empty() || curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK ||
        effective == nullptr)
        return {};
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, effective, 0) != CURLUE_OK)
        return {};
    char* url_host = nullptr;
    char* url_port = nullptr;
    bool same = false;
    if (curl_url_get(url.get(), CURLUPART_HOST, &url_host, 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_PORT, &url_port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string_view h = url_host;
        // An IPv6 literal is bracketed in a URL, bare in the message.
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
            h = h.substr(1, h.size() - 2);
        same = base::ascii_iequals(h, host) && port == std::string_view(url_port);
    }
    curl_free(url_host);
    curl_free(url_port);
    if (same)
        return {};
    return fmt::format("{}:{}", host, port);
}

}  // namespace

std::optional<std::string_view> Head::header(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (base::ascii_iequals(it->name, name))
            return std::string_view(it->value);
    return std::nullopt;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
    start_curl();
}

tl::expected<Head, Error> Client::send(const Request& request, const Receiver& receiver) const {
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle)
        return tl::unexpected(Error{Error::Kind::Transport, "could not start an HTTP request"});
    CURL* c = handle.get();
    Transfer t;
    t.receiver = &receiver;
    t.curl = c;
    t.stall_timeout = options_.stall_timeout;
    char error_text[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Larger reads than libcurl's 16 KiB: fewer system calls and callbacks on a fast link.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A proxy's answer to CONNECT is not the server's head.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Certificates and host names are always checked; the options can only add trust, never remove it.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.extra_ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the store is changed per connection
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &options_.extra_ca_file);
    }
    t.follow = request.follow_redirects.value_or(options_.follow_redirects);
    if (t.follow) {
        // A redirect may never lead from https down to plain http, nor anywhere but https.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    if (options_.connect_timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    if (options_.total_timeout.count() > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_piece);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (!options_.user_agent.empty())
        curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());

    switch (request.method) {
        case Method::Get:
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Head:
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
            break;
        case Method::Post:
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
            break;
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const Header& h : request.headers) {
        // A header line never carries a line break: it could add headers or a request of its own.
        if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
            return tl::unexpected(Error{Error::Kind::Transport, fmt::format("invalid header {}", h.name)});
        curl_slist* next = curl_slist_append(headers.get(), fmt::format("{}: {}", h.name, h.value).c_str());
        if (next == nullptr)
            return tl::unexpected(Error{Error::Kind::Transport, "could not build the request headers"});
        headers.release();
        headers.reset(next);
    }
    if (request.method == Method::Post) {
        curl_slist* next = curl_slist_append(headers.get(), "Expect:");  // no 100-continue round trip
        if (next != nullptr) {
            headers.release();
            headers.reset(next);
        }
    }
    if (headers)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = curl_easy_perform(c);
    if (t.stopped)
        return tl::unexpected(Error{Error::Kind::Stopped, "stopped by the receiver"});
    if (t.stalled)
        return tl::unexpected(
            Error{Error::Kind::Stalled, fmt::format("nothing received for {}", duration_text(t.stall_timeout))});
    if (rc != CURLE_OK) {
        std::string message = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
        Error error{transport_kind(c, rc), std::move(message), {}};
        if (error.kind == Error::Kind::Refused) {
            error.peer = refusing_proxy(c, error.message);
            error.proxy = !error.peer.empty();
            if (!error.proxy)
                error.peer = refusing_peer(c, error.message);
        }
        return tl::unexpected(std::move(error));
    }
    if (!t.deliver_head())
        return tl::unexpected(Error{Error::Kind::Stopped, "stopped by the receiver"});
    return std::move(t.head);
}

tl::expected<Response, Error> Client::fetch(const Request& request, std::size_t max_body) const {
    Response out;
    bool too_large = false;
    Receiver receiver;
    receiver.on_body = [&](std::string_view piece) {
        if (piece.size() > max_body - out.body.size()) {
            too_large = true;
            return false;
        }
        out.body.append(piece);
        return true;
    };
    auto head = send(request, receiver);
    if (too_large)
        return tl::unexpected(Error{Error::Kind::TooLarge, fmt::format("the body is longer than {} bytes", max_body)});
    if (!head)
        return tl::unexpected(std::move(head.error()));
    out.head = std::move(*head);
    return out;
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

bool secret_origin_allowed(std::string_view origin) {
    const std::size_t separator = origin.find("://");
    if (separator == std::string_view::npos)
        return false;
    const std::string scheme = base::ascii_lower(origin.substr(0, separator));
    if (scheme != "https" && scheme != "http")
        return false;
    const std::string_view rest = origin.substr(separator + 3);
    std::string_view host;
    std::string_view after_host;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || !only_of(rest.substr(1, close - 1), ipv6_char))
            return false;
        host = rest.substr(0, close + 1);
        after_host = rest.substr(close + 1);
    } else {
        const std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        after_host = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
        if (!only_of(host, host_name_char))
            return false;
    }
    // Nothing may follow the host but a port: no path, query, fragment or user name.
    if (!after_host.empty() && (after_host.front() != ':' || !port_number(after_host.substr(1))))
        return false;
    if (scheme == "https")
        return true;
    // Plain http only where the secret cannot leave the machine.
    const std::string lower = base::ascii_lower(host);
    return lower == "127.0.0.1" || lower == "[::1]" || lower == "localhost";
}

}  // namespace qorv::infer::http
