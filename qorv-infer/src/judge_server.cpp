// The judge server client: its agent, its one request, and the server's answers read as option scores and as
// citation judgements.
#include "qorv/infer/judge_server.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qorv/infer/judge.hpp"

namespace qorv::infer {

namespace {

// ln(max(p, 1e-12)) in single precision.
float log_probability(float p) {
    // The floor keeps a probability of 0 from becoming −infinity. It maps to about −27.6 instead,
    // which the later softmax turns into a near-zero share.
    return std::log(std::max(p, 1e-12F));
}

// A text or JSON null.
base::Json text_or_null(const std::optional<std::string>& text) {
    return text ? base::Json(*text) : base::Json(nullptr);
}

}  // namespace

bool judge_server_base_allowed(std::string_view base) {
    const std::size_t separator = base.find("://");
    if (separator == std::string_view::npos)
        return false;
    const std::size_t path_start = std::min(base.find('/', separator + 3), base.size());
    const std::string_view path = base.substr(path_start);
    // The path is appended to as it stands: visible ASCII only, no query or fragment.
    return http::secret_origin_allowed(base.substr(0, path_start)) &&
           std::all_of(path.begin(), path.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '?' && c != '#'; });
}

std::shared_ptr<const http::Client> judge_server_agent(std::chrono::milliseconds total_timeout,
                                                       std::string extra_ca_file) {
    http::ClientOptions options;
    // The connect timeout is fixed at 30 seconds, while the total timeout comes from the caller.
    options.connect_timeout = std::chrono::seconds(30);
    options.total_timeout = total_timeout;
    // The token header would travel with a redirect to whatever host it names.
    options.follow_redirects = false;
    options.extra_ca_file = std::move(extra_ca_file);
    return std::make_shared<const http::Client>(std::move(options));
}

tl::expected<base::Json, InferError> post_judge(const JudgeServer& server, std::string_view path,
                                                const base::Json& body) {
    if (!server.agent)
        return tl::unexpected(InferError(InferError::Kind::Inference, "judge server: no HTTP agent"));
    // The bearer token goes only over https, or over http to this machine.
    if (!judge_server_base_allowed(server.base))
        return tl::unexpected(InferError(InferError::Kind::Inference,
                                         "judge server: address not allowed (https, or http to 127.0.0.1, [::1] "
                                         "or localhost only)"));
    http::Request request;
    request.method = http::Method::Post;
    request.url = fmt::format("{}{}", server.base, path);
    request.headers.push_back({"Content-Type", "application/json"});
    if (server.token)
        request.headers.push_back({"Authorization", fmt::format("Bearer {}", *server.token)});
    request.body = base::compact_json(body);
    request.follow_redirects = false;

    // A status of 0 means no response head arrived, so only the transport error below can describe
    // the failure.
    long status = 0;
    std::string reply;
    bool too_large = false;
    http::Receiver receiver;
    // An error status ends the request at its head: its body is not wanted.
    receiver.on_head = [&](const http::Head& head) {
        status = head.status;
        return status >= 200 && status <= 299;
    };
    receiver.on_body = [&](std::string_view piece) {
        // The limit check subtracts instead of adding, so it cannot overflow. reply never exceeds
        // kMaxJudgeReply, so the subtraction cannot wrap.
        if (piece.size() > kMaxJudgeReply - reply.size()) {
            too_large = true;
            return false;
        }
        reply.append(piece);
        return true;
    };
    auto done = server.agent->send(request, receiver);
    // The size and status causes are checked before done, so they are reported even when send also
    // returns an error.
    if (too_large)
        return tl::unexpected(InferError(InferError::Kind::Inference, "judge server: reply larger than 10 MiB"));
    if (status != 0 && (status < 200 || status > 299))
        return tl::unexpected(
            InferError(InferError::Kind::Inference, fmt::format("judge server: HTTP status {}", status)));
    if (!done)
        return tl::unexpected(
            InferError(InferError::Kind::Inference, fmt::format("judge server: {}", done.error().message)));
    auto value = base::parse_json(reply);
    if (!value)
        return tl::unexpected(InferError(InferError::Kind::Json, value.error().to_string()));
    return std::move(*value);
}

// The server returns probabilities. They are turned back into log values so the shared softmax in
// calibrated_scores treats server and local scores alike.
tl::expected<std::vector<float>, InferError> option_logprobs(const JudgeServer& judge, std::string_view task,
                                                             std::string_view content,
                                                             const std::vector<JudgeOption>& options) {
    if (options.empty() || options.size() > 26)
        return tl::unexpected(InferError(InferError::Kind::BadInput, "between 1 and 26 labels"));
    base::Json labels = base::Json::array();
    for (const JudgeOption& option : options) {
        base::Json label = base::Json::object();
        label["name"] = option.name;
        // A missing description is sent as JSON null, not as an empty string.
        label["description"] = text_or_null(option.description);
        labels.push_back(std::move(label));
    }
    base::Json body = base::Json::object();
    body["instruction"] = std::string(task);
    body["content"] = std::string(content);
    body["labels"] = std::move(labels);
    auto reply = post_judge(judge, "/judge/classify", body);
    if (!reply)
        return tl::unexpected(reply.error());
    const base::Json* probs = base::find_member(*reply, "probs");
    if (probs == nullptr || !probs->is_array())
        return tl::unexpected(InferError(InferError::Kind::Inference, "judge server: no probs"));
    // Scores follow the reply's order and count, not the option list. Each entry is read as a pair
    // whose first element is not checked here.
    std::vector<float> scores;
    scores.reserve(probs->size());
    for (const base::Json& entry : *probs) {
        float p = 0.0F;  // anything but a pair with a number second counts as probability 0
        if (entry.is_array() && entry.size() >= 2 && entry[1].is_number())
            p = static_cast<float>(entry[1].get<double>());
        scores.push_back(log_probability(p));
    }
    return scores;
}

// One request carries the claim, the passage and the optional source. The server returns both the
// relation probabilities and the support value.
tl::expected<Judgement, InferError> judge_citation(const JudgeServer& judge, std::string_view claim,
                                                   std::string_view passage,
                                                   const std::optional<CitationSource>& source) {
    base::Json body = base::Json::object();
    body["claim"] = std::string(claim);
    body["passage"] = std::string(passage);
    if (source) {
        base::Json s = base::Json::object();
        s["author"] = text_or_null(source->author);
        s["title"] = text_or_null(source->title);
        // The year is sent as its number, or as null when unknown. A missing source as a whole is
        // also sent as null.
        s["year"] = source->year ? base::Json(*source->year) : base::Json(nullptr);
        body["source"] = std::move(s);
    } else {
        body["source"] = nullptr;
    }
    auto reply = post_judge(judge, "/judge/support", body);
    if (!reply)
        return tl::unexpected(reply.error());
    Judgement judgement;
    if (const base::Json* probs = base::find_member(*reply, "probs"); probs != nullptr && probs->is_array()) {
        for (const base::Json& entry : *probs) {
            // Malformed entries and labels that parse_relation does not know are skipped, so
            // scores may hold fewer than all relations.
            if (!entry.is_array() || entry.size() < 2 || !entry[0].is_string() || !entry[1].is_number())
                continue;
            if (auto relation = parse_relation(entry[0].get_ref<const std::string&>()))
                judgement.scores.emplace_back(*relation, static_cast<float>(entry[1].get<double>()));
        }
    }
    // With no usable scores, top_relation falls back to Contexto.
    judgement.relation = top_relation(judgement.scores);
    if (const base::Json* supported = base::find_member(*reply, "supported");
        supported != nullptr && supported->is_number())
        judgement.supported = static_cast<float>(supported->get<double>());
    return judgement;
}

}  // namespace qorv::infer
