// Benchmark of the Gemini embeddings: `vectorizar_con_gemini` of 1,000 texts at 3,072 dimensions against a
// loopback fake of the batch endpoint, against the same ten requests sent with bare libcurl whose replies are
// only parsed (with the same bounded parser). Each figure is the best of five runs in this process, the two
// taking turns.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "vasmir/gemini.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr std::size_t kTexts = 1000;
constexpr std::size_t kDims = 3072;
constexpr const char* kKey = "AIza-bench";

[[noreturn]] void die(std::string_view message) {
    fmt::print(stderr, "bench_gemini: {}\n", message);
    std::exit(1);
}

// The best time of each body over `kRuns` rounds, the two taking turns so that a busy machine slows both alike.
std::pair<double, double> best_of_turns(const std::function<void()>& first, const std::function<void()>& second) {
    double a = 1e300;
    double b = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        auto start = Clock::now();
        first();
        a = std::min(a, std::chrono::duration<double>(Clock::now() - start).count());
        start = Clock::now();
        second();
        b = std::min(b, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return {a, b};
}

// The fake's one reply: 100 embeddings of 3,072 values with nine significant digits, as the service writes them.
std::string make_reply() {
    std::string out = R"({"embeddings":[)";
    std::uint64_t x = 88172645463325252ULL;
    for (std::size_t e = 0; e < vasmir::kLoteVectoresGemini; ++e) {
        out += e == 0 ? R"({"values":[)" : R"(,{"values":[)";
        for (std::size_t i = 0; i < kDims; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            const double v = (static_cast<double>(x % 2000001) - 1000000.0) / 1e8;
            out += fmt::format("{}{:.9f}", i == 0 ? "" : ",", v);
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

// Answers every POST, once its body has arrived, with the reply.
MHD_Result answer(void* cls, MHD_Connection* connection, const char*, const char*, const char*, const char*,
                  std::size_t* upload_size, void** state) {
    static int marker;
    if (*state == nullptr) {
        *state = &marker;
        return MHD_YES;
    }
    if (*upload_size > 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    const auto* reply = static_cast<const std::string*>(cls);
    MHD_Response* r =
        MHD_create_response_from_buffer(reply->size(), const_cast<char*>(reply->data()), MHD_RESPMEM_PERSISTENT);
    const MHD_Result rc = MHD_queue_response(connection, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return rc;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The baseline: the ten bodies built as the client builds them, POSTed by bare libcurl, each reply parsed.
std::size_t bare_requests(const std::string& url, const std::vector<std::string>& texts) {
    std::size_t vectors = 0;
    for (std::size_t start = 0; start < texts.size(); start += vasmir::kLoteVectoresGemini) {
        base::Json requests = base::Json::array();
        for (std::size_t i = start; i < std::min(texts.size(), start + vasmir::kLoteVectoresGemini); ++i)
            requests.push_back({{"model", "models/gemini-embedding-2"},
                                {"content", {{"parts", {{{"text", texts[i]}}}}}},
                                {"outputDimensionality", kDims},
                                {"taskType", "RETRIEVAL_DOCUMENT"}});
        const std::string body = base::Json{{"requests", requests}}.dump(2);
        std::string reply;
        CURL* c = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "x-goog-api-key: AIza-bench");
        headers = curl_slist_append(headers, "content-type: application/json");
        headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip, as the client
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);  // the client's read size: the same transport
        if (curl_easy_perform(c) != CURLE_OK)
            die("the baseline's request failed");
        curl_slist_free_all(headers);
        curl_easy_cleanup(c);
        auto parsed = base::parse_json(reply);
        if (!parsed)
            die("the baseline's reply is not JSON");
        vectors += (*parsed)["embeddings"].size();
    }
    return vectors;
}

}  // namespace

int main() {
    const std::string reply = make_reply();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    MHD_Daemon* server =
        MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0, nullptr, nullptr, answer,
                         const_cast<std::string*>(&reply), MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_END);
    if (server == nullptr)
        die("the loopback server did not start");
    const std::string origin =
        fmt::format("http://127.0.0.1:{}", MHD_get_daemon_info(server, MHD_DAEMON_INFO_BIND_PORT)->port);
    ::setenv(vasmir::kVariableOrigenGemini, origin.c_str(), 1);

    std::vector<std::string> texts;
    for (std::size_t i = 0; i < kTexts; ++i)
        texts.push_back(fmt::format("Pasaje {} del documento de prueba: {}", i, std::string(400, 'a' + i % 26)));

    const std::string url = origin + "/v1beta/models/gemini-embedding-2:batchEmbedContents";
    const auto [baseline, client] = best_of_turns(
        [&] {
            if (bare_requests(url, texts) != kTexts)
                die("the baseline got the wrong number of vectors");
        },
        [&] {
            auto r =
                vasmir::vectorizar_con_gemini(kKey, texts, vasmir::TareaVector::Documento, kDims, true, std::nullopt);
            if (!r)
                die(r.error());
            if (r->size() != kTexts || r->front().size() != kDims)
                die("the client got the wrong vectors");
        });
    MHD_stop_daemon(server);
    fmt::print("gemini embeddings: {} texts at {} dims in {} requests, reply {:.1f} MB each\n", kTexts, kDims,
               kTexts / vasmir::kLoteVectoresGemini, static_cast<double>(reply.size()) / 1e6);
    fmt::print("  bare libcurl + parse      {:8.3f} s\n", baseline);
    fmt::print("  vectorizar_con_gemini     {:8.3f} s\n", client);
    fmt::print("  ratio                     {:8.2f}x\n", client / baseline);
    return 0;
}
