// The judge server client against a loopback fake: the requests as sent, the option scores and judgements read
// from its replies, and its failures.
#include <gtest/gtest.h>

#include <cmath>

#include "base/json.hpp"
#include "fake_servers.hpp"
#include "qorv/infer/judge.hpp"

namespace qorv::infer {
namespace {

using namespace testing;
using Json = base::Json;

// A server judge at `base`, with a token or none.
JudgeServer server_at(std::string base, std::optional<std::string> token = std::nullopt) {
    // The agent is built from a 10000 ms value; every judge in these tests shares it, so a fake
    // that never answers ends the call rather than the run.
    return JudgeServer{std::move(base), std::move(token), judge_server_agent(std::chrono::milliseconds(10000))};
}

// Two options, the second without a description.
std::vector<JudgeOption> two_options() {
    // The second option has no description, which the classify body must send as a JSON null
    // rather than leave out.
    return {{"YES", "It holds."}, {"NO", std::nullopt}};
}

TEST(JudgeServer, ClassifyRequestAndScores) {
    // The five entries are a proper pair, a zero probability, a bare number, a pair without a
    // value and a pair whose value is a string; only the first yields a real score.
    FakeHub hub([](const Seen&) { return Answer{200, {}, R"({"probs":[["A",0.5],["B",0],7,["C"],["D","x"]]})"}; });
    // A base that ends in "/" gives a doubled one: paths are appended as they stand.
    auto scores = option_logprobs(server_at(hub.base() + "/"), " task ", "\ncontent\n", two_options());
    ASSERT_TRUE(scores) << scores.error().to_string();
    // The floor is log(1e-12), about -27.631021; pinning it here makes any change to the floor
    // visible.
    const float floor = std::log(1e-12F);
    EXPECT_FLOAT_EQ(floor, -27.631021F);
    // One value per entry of `probs`, whatever the number of options.
    EXPECT_EQ(*scores, (std::vector<float>{std::log(0.5F), floor, floor, floor, floor}));

    // One call, one request: a retry or a preflight would make this count 2.
    ASSERT_EQ(hub.count(), 1U);
    const Seen s = hub.seen()[0];
    EXPECT_EQ(s.method, "POST");
    // The base ends in "/" and the client appends "/judge/classify" unchanged, which gives the
    // doubled slash.
    EXPECT_EQ(s.path, "//judge/classify");
    EXPECT_EQ(s.header("content-type"), "application/json");
    // Without a token no authorization header is sent; `header` gives "" when the header is
    // absent.
    EXPECT_EQ(s.header("authorization"), "");
    // The expected body goes through parse and dump, so the comparison is against compact JSON
    // with members in this order; task and content are sent untrimmed.
    const Json expected = Json::parse(R"({"instruction":" task ","content":"\ncontent\n","labels":[)"
                                      R"({"name":"YES","description":"It holds."},{"name":"NO","description":null}]})");
    EXPECT_EQ(s.body, expected.dump());  // compact, members in order, `description` null rather than missing

    // With a token, the bearer header.
    ASSERT_TRUE(option_logprobs(server_at(hub.base(), "t-1"), "t", "c", two_options()));
    // The second request, with the base as given, has a single slash.
    EXPECT_EQ(hub.seen().at(1).path, "/judge/classify");
    EXPECT_EQ(hub.seen().at(1).header("authorization"), "Bearer t-1");
}

// The reply uses the key "probabilities", not "probs", so a call that passes the option check
// still fails.
TEST(JudgeServer, OptionCountsAndMissingProbs) {
    FakeHub hub([](const Seen&) { return Answer{200, {}, R"({"probabilities":[]})"}; });
    const JudgeServer judge = server_at(hub.base());
    // 0 and 27 sit just outside the allowed range of 1 to 26, one label per letter A to Z.
    for (std::size_t n : {0U, 27U}) {
        auto r = option_logprobs(judge, "t", "c", std::vector<JudgeOption>(n, JudgeOption{"X", std::nullopt}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "bad input: between 1 and 26 labels");
    }
    // Both rejected calls failed before sending anything.
    EXPECT_EQ(hub.count(), 0U);
    auto none = option_logprobs(judge, "t", "c", two_options());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "inference failed: judge server: no probs");
}

TEST(JudgeServer, SupportRequestAndJudgements) {
    // The handler captures `reply` by reference, so setting it before each call changes what the
    // hub answers next.
    std::string reply;
    FakeHub hub([&](const Seen&) { return Answer{200, {}, reply}; });
    const JudgeServer judge = server_at(hub.base());
    struct Case {
        std::string reply;
        std::vector<std::pair<Relation, float>> scores;
        Relation relation;
        float supported;
    };
    // The cases are traced here. In the first, "contexto", "OTRA", 5, ["CONTRADICCION"] and
    // [7,0.99] are skipped; the two 0.2 scores tie and the later one, APOYO_DIRECTO, wins. In the
    // second, the duplicate labels are both kept and a string "supported" reads as 0. An empty
    // object or a top-level array gives no scores, the default Contexto and 0. A "probs" object is
    // ignored, while an integer "supported" of 1 reads as 1.0. Unlike classify, a missing probs is
    // no error here.
    const std::vector<Case> cases = {
        // Equal greatest values: the later pair wins; lower-case and unknown labels are skipped however high.
        {R"({"probs":[["CONTEXTO",0.2],["contexto",0.9],["APOYO_DIRECTO",0.2],["OTRA",0.95],5,["CONTRADICCION"],)"
         R"([7,0.99]],"supported":0.8})",
         {{Relation::Contexto, 0.2F}, {Relation::ApoyoDirecto, 0.2F}},
         Relation::ApoyoDirecto,
         0.8F},
        {R"({"probs":[["CONTRADICCION",0.1],["CONTRADICCION",0.7]],"supported":"0.9"})",
         {{Relation::Contradiccion, 0.1F}, {Relation::Contradiccion, 0.7F}},
         Relation::Contradiccion,
         0.0F},
        {R"({})", {}, Relation::Contexto, 0.0F},
        {R"([["APOYO_DIRECTO",1]])", {}, Relation::Contexto, 0.0F},
        {R"({"probs":{"APOYO_DIRECTO":1},"supported":1})", {}, Relation::Contexto, 1.0F},
    };
    // Each case is one request; the failure messages carry the reply so the case that failed can
    // be found.
    for (const Case& c : cases) {
        reply = c.reply;
        auto j = judge_citation(judge, " claim ", "passage\n", std::nullopt);
        ASSERT_TRUE(j) << c.reply << ": " << j.error().to_string();
        EXPECT_EQ(j->scores, c.scores) << c.reply;
        EXPECT_EQ(j->relation, c.relation) << c.reply;
        EXPECT_EQ(j->supported, c.supported) << c.reply;
    }
    // The first request shows the support path, claim and passage sent untrimmed, and a missing
    // source sent as null.
    EXPECT_EQ(hub.seen().at(0).path, "/judge/support");
    EXPECT_EQ(hub.seen().at(0).body, R"({"claim":" claim ","passage":"passage\n","source":null})");

    reply = "{}";
    // A source with an author, no title and a negative year: the title is sent as null and the
    // year as a signed integer.
    ASSERT_TRUE(judge_citation(judge, "c", "p", CitationSource{"Livio", std::nullopt, -44}));
    EXPECT_EQ(hub.seen().back().body,
              R"({"claim":"c","passage":"p","source":{"author":"Livio","title":null,"year":-44}})");
}

TEST(JudgeServer, Failures) {
    // This hub is only the redirect target; its count shows whether a redirect was followed.
    FakeHub elsewhere([](const Seen&) { return Answer{200, {}, "{}"}; });
    // 11 MiB of spaces inside brackets would parse as an empty array, so the only reason for
    // failing is the 10 MiB reply limit.
    const std::string big = "[" + std::string(11U << 20, ' ') + "]";
    // The hub picks its answer from the path prefix that `judge_at` puts before "/judge/support".
    FakeHub hub([&](const Seen& s) {
        if (s.path == "/big/judge/support")
            return Answer{200, {}, big};
        if (s.path == "/text/judge/support")
            return Answer{200, {}, "{} x"};
        if (s.path == "/spaces/judge/support")
            return Answer{200, {}, "{} \n\t "};
        if (s.path == "/error/judge/support")
            return Answer{500, {}, R"({"probs":[["APOYO_DIRECTO",1]]})"};
        // Any other prefix, "/moved" among them, gets a 302 that points at the other hub.
        return Answer{302, {{"Location", elsewhere.base() + "/judge/support"}}, ""};
    });
    // The prefix is appended to the base, so a request goes to prefix + "/judge/support".
    const auto judge_at = [&](const std::string& prefix) {
        return judge_citation(server_at(hub.base() + prefix), "c", "p", std::nullopt);
    };
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"/big", "inference failed: judge server: reply larger than 10 MiB"},
        {"/error", "inference failed: judge server: HTTP status 500"},
        {"/moved", "inference failed: judge server: HTTP status 302"},
    };
    for (const auto& [prefix, text] : failures) {
        auto r = judge_at(prefix);
        ASSERT_FALSE(r) << prefix;
        EXPECT_EQ(r.error().to_string(), text);
    }
    // A followed redirect would have reached `elsewhere`; the 302 is instead reported as a status
    // failure.
    EXPECT_EQ(elsewhere.count(), 0U);  // the redirect was not followed

    // "{} x" has text after the value, so parsing fails with the Json kind rather than Inference.
    auto not_json = judge_at("/text");
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().kind(), InferError::Kind::Json);
    EXPECT_TRUE(judge_at("/spaces"));  // white space after the value is allowed

    // A token that is no header value, and a closed port.
    const std::size_t before = hub.count();
    // A token with CR LF cannot be a header value and is refused before any request is made.
    auto bad_token = judge_citation(server_at(hub.base(), "t\r\nX-Other: 1"), "c", "p", std::nullopt);
    ASSERT_FALSE(bad_token);
    EXPECT_EQ(bad_token.error().kind(), InferError::Kind::Inference);
    // The message must not contain the token, so looking for part of it must find nothing.
    EXPECT_EQ(bad_token.error().to_string().find("X-Other"), std::string::npos);  // the token is never shown
    // The hub's count is unchanged, so nothing was sent with the bad token.
    EXPECT_EQ(hub.count(), before);
    // Starting a hub and deleting it leaves a port with no listener.
    auto* gone = new FakeHub([](const Seen&) { return Answer{}; });
    const std::string closed = gone->base();
    delete gone;
    auto refused = judge_citation(server_at(closed), "c", "p", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), InferError::Kind::Inference);
    // Only the prefix is checked; the rest of the text comes from the HTTP client's refusal.
    EXPECT_TRUE(refused.error().to_string().starts_with("inference failed: judge server: "));
}

// The token travels over https, or over plain http to this machine only: every other base is refused before
// anything is sent, also the ones that would reach the loopback fake by another spelling.
TEST(JudgeServer, OriginRule) {
    FakeHub hub([](const Seen&) { return Answer{200, {}, "{}"}; });
    // The port is the text after the last ':' of the base, so the same fake can be named by other
    // spellings.
    const std::string port = hub.base().substr(hub.base().rfind(':') + 1);
    // The refused cases include loopback written as one number, in hex, in short form and as a
    // mapped IPv6 address, user info, '@' and '#' tricks, spaces, query strings, port 0, an empty
    // port, broken brackets, other schemes and a missing scheme.
    const std::vector<std::pair<std::string, bool>> cases = {
        {hub.base(), true},
        {hub.base() + "/api/v1", true},
        {"HTTP://127.0.0.1:" + port, true},
        {"http://localhost:" + port, true},
        {"http://LocalHost:" + port + "/x", true},
        {"http://[::1]:" + port, true},
        {"https://judge.example.org", true},
        {"https://judge.example.org:8443/api", true},
        {"https://[2001:db8::1]", true},
        {"http://judge.example.org", false},
        {"http://192.168.1.4:" + port, false},
        {"http://127.0.0.2:" + port, false},
        {"http://2130706433:" + port, false},  // 127.0.0.1 written as one number
        {"http://0x7f.1:" + port, false},
        {"http://127.1:" + port, false},
        {"http://[::ffff:127.0.0.1]:" + port, false},
        {"http://user@127.0.0.1:" + port, false},
        {"http://127.0.0.1:" + port + "@judge.example.org", false},
        {"http://judge.example.org#@127.0.0.1:" + port, false},
        {"http://127.0.0.1.example.org:" + port, false},
        {"http://127.0.0.1:" + port + "/a b", false},
        {"http://127.0.0.1:" + port + "/judge?x=", false},
        {"http://127.0.0.1:0", false},
        {"http://127.0.0.1:", false},
        {"http://", false},
        {"https://[]", false},
        {"https://[::1", false},
        {"ftp://127.0.0.1:" + port, false},
        {"127.0.0.1:" + port, false},
        {"", false},
    };
    for (const auto& [base, allowed] : cases) {
        SCOPED_TRACE(base);
        // The predicate alone is checked first, then the refused cases go through a full call.
        EXPECT_EQ(judge_server_base_allowed(base), allowed);
        // The allowed bases include hosts under example.org that are never contacted, so only
        // refused bases are called.
        if (allowed)
            continue;
        const std::size_t before = hub.count();
        // The token "secret" would have to travel if the check came after sending; the unchanged
        // count proves it did not.
        auto r = judge_citation(server_at(base, "secret"), "c", "p", std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(),
                  "inference failed: judge server: address not allowed (https, or http to 127.0.0.1, [::1] or "
                  "localhost only)");
        EXPECT_EQ(hub.count(), before);
    }
    // The loopback spellings that are allowed do reach the server.
    ASSERT_TRUE(judge_citation(server_at("http://localhost:" + port, "secret"), "c", "p", std::nullopt));
    // An allowed loopback spelling does carry the bearer token to the fake.
    EXPECT_EQ(hub.seen().back().header("authorization"), "Bearer secret");
}

}  // namespace
}  // namespace qorv::infer
