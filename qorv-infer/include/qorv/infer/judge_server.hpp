// The judge server: a separate process that judges citations over HTTP. `JudgeServer` is the `Server`
// alternative of `Judge` (judge.hpp); this header holds its record, its agent and its one request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/json.hpp"
#include "qorv/infer/error.hpp"
#include "qorv/infer/http.hpp"

namespace qorv::infer {

// The most a judge server's reply may hold: 10 MiB.
inline constexpr std::size_t kMaxJudgeReply = 10485760;

// A judge server: its base URL (paths are appended to it as they stand), an optional bearer token, and the
// agent shared by all its requests.
struct JudgeServer {
    std::string base;
    std::optional<std::string> token;
    std::shared_ptr<const http::Client> agent;
};

// The agent of a judge server: a 30 s connection time-out, a 120 s limit over each whole request and no redirect
// followed (the token would travel with it). The limit and an extra certificate bundle are the tests' hooks.
std::shared_ptr<const http::Client> judge_server_agent(
    std::chrono::milliseconds total_timeout = std::chrono::seconds(120), std::string extra_ca_file = "");

// Whether a base may carry requests: https to any host name, or http to 127.0.0.1, [::1] or localhost only,
// with an optional port and path (no user name, query or fragment). Other bases are refused by `post_judge`
// before anything is sent.
bool judge_server_base_allowed(std::string_view base);

// One POST of a compact JSON body to "{base}{path}"; the reply, at most 10 MiB, parsed as one JSON value.
// A base `judge_server_base_allowed` refuses is `Inference` "judge server: address not allowed ..."; an error
// status is `Inference` "judge server: HTTP status {}"; a transport failure `Inference` "judge server: {}"; a
// reply that is not JSON `Json`.
tl::expected<base::Json, InferError> post_judge(const JudgeServer& server, std::string_view path,
                                                const base::Json& body);

}  // namespace qorv::infer
