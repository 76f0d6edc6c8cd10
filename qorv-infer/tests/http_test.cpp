// The HTTP client against a loopback fake: methods, headers and bodies, the head before the body, stopping,
// collected bodies with a limit, and its failures.
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_servers.hpp"
#include "qorv/infer/http.hpp"

namespace qorv::infer::http {
namespace {

using namespace testing;

// Environment variables set (or, with nullptr, unset) for the life of the object, then put back.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A request of a method for a URL, with headers and a body.
Request request(std::string url, Method method = Method::Get, std::vector<Header> headers = {}, std::string body = "") {
    Request r;
    r.method = method;
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

// Echoes the request: the method and body in the body, the headers in "X-Seen-*" answer headers.
FakeHub::Handler echo() {
    return [](const Seen& s) {
        Answer a{201, {{"X-Method", s.method}, {"X-Seen-Type", s.header("content-type")}}, s.method + ":" + s.body};
        a.headers.push_back({"X-Twice", "first"});
        a.headers.push_back({"x-twice", "second"});
        return a;
    };
}

TEST(HttpClient, MethodsHeadersAndBodies) {
    FakeHub hub(echo());
    ClientOptions options;
    options.user_agent = "test-agent/1";
    Client client(options);
    auto post =
        client.fetch(request(hub.base() + "/judge/classify", Method::Post,
                             {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}}, R"({"a":1})"),
                     1024);
    ASSERT_TRUE(post) << post.error().message;
    EXPECT_EQ(post->head.status, 201);
    EXPECT_EQ(post->body, R"(POST:{"a":1})");
    EXPECT_EQ(post->head.header("x-seen-type"), "application/json");
    EXPECT_EQ(post->head.header("X-TWICE"), "second");  // the last of a repeated header
    EXPECT_EQ(post->head.header("missing"), std::nullopt);
    const Seen seen = hub.seen().at(0);
    EXPECT_EQ(seen.path, "/judge/classify");
    EXPECT_EQ(seen.header("authorization"), "Bearer t");
    EXPECT_EQ(seen.header("user-agent"), "test-agent/1");
    EXPECT_EQ(seen.header("expect"), "");

    auto head = client.fetch(request(hub.base() + "/x", Method::Head), 1024);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->head.header("x-method"), "HEAD");

    auto get = client.fetch(request(hub.base() + "/x"), 1024);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body, "GET:");
}

TEST(HttpClient, HeadFirstThenTheBodyAndStopping) {
    const std::string body = pattern(300000);
    FakeHub hub([&](const Seen&) { return Answer{200, {{"X-A", "1"}}, body}; });
    Client client(ClientOptions{});
    std::string order;
    std::string got;
    Receiver whole{[&](const Head& h) {
                       order += "head";
                       EXPECT_EQ(h.status, 200);
                       EXPECT_EQ(h.header("x-a"), "1");
                       return true;
                   },
                   [&](std::string_view piece) {
                       if (order.back() != '+')
                           order += "+";
                       got.append(piece);
                       return true;
                   }};
    auto done = client.send(request(hub.base() + "/b"), whole);
    ASSERT_TRUE(done);
    EXPECT_EQ(order, "head+");
    EXPECT_EQ(got, body);

    // A receiver may stop at the head or inside the body.
    auto at_head = client.send(request(hub.base() + "/b"), Receiver{[](const Head&) { return false; }, nullptr});
    ASSERT_FALSE(at_head);
    EXPECT_EQ(at_head.error().kind, Error::Kind::Stopped);
    std::size_t pieces = 0;
    auto in_body =
        client.send(request(hub.base() + "/b"), Receiver{nullptr, [&](std::string_view) { return ++pieces < 2; }});
    ASSERT_FALSE(in_body);
    EXPECT_EQ(in_body.error().kind, Error::Kind::Stopped);
    EXPECT_EQ(pieces, 2U);

    auto too_large = client.fetch(request(hub.base() + "/b"), body.size() - 1);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind, Error::Kind::TooLarge);
    EXPECT_TRUE(client.fetch(request(hub.base() + "/b"), body.size()));
}

TEST(HttpClient, Failures) {
    ClientOptions options;
    options.total_timeout = std::chrono::milliseconds(300);
    Client client(options);
    // A closed port: no connection, told apart from a failure once connected, with the address that refused.
    FakeHub* gone = new FakeHub(echo());
    const std::string closed = gone->base();
    delete gone;
    auto refused = client.fetch(request(closed + "/x"), 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Refused);
    EXPECT_EQ(refused.error().peer, "127.0.0.1");
    EXPECT_FALSE(refused.error().proxy);
    EXPECT_FALSE(refused.error().message.empty());
    // The same port as the proxy that the environment names (a documentation address behind it, never reached):
    // the proxy refused, and it is named with its port, not taken for the server.
    {
        const std::string port = closed.substr(closed.rfind(':') + 1);
        const ScopedEnv proxy({{"http_proxy", closed.c_str()}, {"no_proxy", nullptr}, {"NO_PROXY", nullptr}});
        auto through = client.fetch(request("http://192.0.2.1/x"), 10);
        ASSERT_FALSE(through);
        EXPECT_EQ(through.error().kind, Error::Kind::Refused) << through.error().message;
        EXPECT_TRUE(through.error().proxy);
        EXPECT_EQ(through.error().peer, "127.0.0.1:" + port);
    }

    // Only http and https; a header line cannot smuggle another one in.
    auto file = client.fetch(request("file:///etc/passwd"), 1 << 20);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, Error::Kind::Transport);
    FakeHub hub([](const Seen& s) {
        if (s.path == "/slow")
            return Answer{200, {}, "a", Answer::Then::Stall};
        if (s.path == "/wait")
            return Answer{200, {}, "", Answer::Then::Stall};
        return Answer{302, {{"Location", "/elsewhere"}}, ""};
    });
    auto injected = client.fetch(request(hub.base() + "/x", Method::Get, {{"X-A", "1\r\nX-B: 2"}}), 10);
    ASSERT_FALSE(injected);
    EXPECT_EQ(hub.count(), 0U);

    // Redirects are off unless asked for; an http target is then refused.
    auto redirect = client.fetch(request(hub.base() + "/x"), 10);
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->head.status, 302);
    Request follow = request(hub.base() + "/x");
    follow.follow_redirects = true;
    auto followed = client.fetch(follow, 10);
    ASSERT_FALSE(followed);
    EXPECT_EQ(hub.count(), 2U);

    // The overall limit.
    auto slow = client.fetch(request(hub.base() + "/slow"), 10);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, Error::Kind::Transport);  // connected: not a connection that was not made

    // The head reaches the receiver when it arrives, though the body then keeps its first byte back.
    long status = 0;
    auto waiting = client.send(request(hub.base() + "/wait"), Receiver{[&](const Head& h) {
                                                                           status = h.status;
                                                                           return true;
                                                                       },
                                                                       nullptr});
    hub.release();
    ASSERT_FALSE(waiting);
    EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace qorv::infer::http
