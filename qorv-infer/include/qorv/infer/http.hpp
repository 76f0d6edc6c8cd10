// The library's one HTTP client, over libcurl: GET, HEAD and POST with headers and a body; the status and
// headers first, then the body as it arrives, stoppable by the receiver. Certificates are always verified
// (the system's bundle, plus an extra one only when the options name it), only http and https are spoken,
// redirects are off or followed to https addresses only, at most 10 of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace qorv::infer::http {

enum class Method : std::uint8_t { Get, Head, Post };

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;           // sent as given, after the client's User-Agent
    std::string body;                      // the POST body
    std::optional<bool> follow_redirects;  // none: the client's setting
};

// The status and headers of the final response (after any redirect that was followed).
struct Head {
    long status = 0;
    std::vector<Header> headers;  // in arrival order, names as the server wrote them

    // The last value of a header, its name compared ignoring ASCII case; none when absent.
    std::optional<std::string_view> header(std::string_view name) const;
};

// A collected response.
struct Response {
    Head head;
    std::string body;
};

// A request that did not complete: the transport's description (TLS, the overall time limit, a refused
// redirect, a connection lost), no connection made (the host not found or not reached: `Unreachable`; the
// server refusing it: `Refused`; no answer within the time to connect: `TimedOut`), nothing received for the
// stall time (`Stalled`), the receiver's stop, or a collected body over its limit.
struct Error {
    enum class Kind : std::uint8_t { Transport, Unreachable, Refused, TimedOut, Stalled, Stopped, TooLarge };
    Kind kind = Kind::Transport;
    std::string message;
    std::string peer{};  // for `Refused`: the address that refused (a proxy's, when one is used); else ""
    bool proxy = false;  // for `Refused`: the refusing address is the proxy's ("{host}:{port}" in `peer`)
};

struct ClientOptions {
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{30000};  // time to connect, TLS included; 0 for libcurl's own
    std::chrono::milliseconds total_timeout{0};        // the whole request; 0 for no limit
    // The low-speed limit: a request that receives nothing at all for this long ends; 0 for no limit.
    std::chrono::milliseconds stall_timeout{0};
    bool follow_redirects = false;  // when on: to https addresses only, at most 10
    std::string extra_ca_file;      // a PEM file of certificates trusted besides the system's; "" for none
};

// What the caller does with a response as it arrives. `on_head` sees the final head once, as soon as it has
// arrived and before any of the body; `on_body` sees each piece of the body in order. Either returns false to stop the
// request there.
struct Receiver {
    std::function<bool(const Head&)> on_head;
    std::function<bool(std::string_view)> on_body;
};

class Client {
public:
    explicit Client(ClientOptions options);

    const ClientOptions& options() const { return options_; }

    // Sends the request and hands the response to the receiver. The head when the request completed; a
    // receiver that stopped it gives `Stopped`. Safe to call from several threads at once.
    tl::expected<Head, Error> send(const Request& request, const Receiver& receiver) const;

    // Sends the request and collects the body; a body longer than `max_body` bytes gives `TooLarge`.
    tl::expected<Response, Error> fetch(const Request& request, std::size_t max_body) const;

private:
    ClientOptions options_;
};

// A duration as the text of an error: whole seconds when it is whole ("60 s"), else milliseconds ("300 ms").
std::string duration_text(std::chrono::milliseconds d);

// Whether `origin` ("scheme://host[:port]", nothing after it) may be sent a secret: https to a host written
// plainly, or plain http only to this machine (127.0.0.1, [::1], localhost). A user name, a path or any other
// spelling of an address is refused.
bool secret_origin_allowed(std::string_view origin);

}  // namespace qorv::infer::http
