// The catalogue loader's rules on a small catalogue, the shipped catalogue, and the three lookups.
#include <functional>
#include <numeric>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "qorv/infer/catalog.hpp"

namespace qorv::infer {
namespace {

using base::Json;

// A valid one-entry catalogue whose every key is present.
Json small_catalog() {
    // Every key, optional ones included, is present and valid, so each case below changes only
    // what it names, and a refusal can only come from that change.
    return Json::parse(R"({
      "qorv_models": 1, "updated": "2026-10-07",
      "models": [{
        "id": "m", "name": "M", "family": "f", "kind": "embed", "kinds": ["embed"], "engine": "llama.cpp",
        "format": "gguf", "license": "Apache-2.0", "license_url": "https://example.org/l", "source": "https://h/o/r",
        "revision": "rev", "bytes": 5000,
        "files": [{"role": "model", "path": "f", "url": "https://h/o/r/resolve/rev/f", "bytes": 5000,
                   "sha256": null}],
        "modalities": ["text"], "platforms": ["linux"], "min_memory_mb": 100, "space_version": "s",
        "dtype": "q8",
        "judge_calibration": {"choice": {"temperature": 1.5, "prior_correction": false},
                              "noul": {"temperature": 2.0, "prior_correction": true}},
        "notes": "n", "published": true
      }],
      "recommendations": {"linux": {"embed": ["m"]}}
    })");
}

// Returns a reference into the Json, so the case lambdas edit the catalogue in place.
Json& first_entry(Json& c) {
    return c["models"][0];
}
Json& first_file(Json& c) {
    return c["models"][0]["files"][0];
}

// A catalogue text built from the small one, either by changing its value or by editing its compact text.
struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::function<std::string(std::string)> edit;  // applied to the compact text after `change`
    bool loads;
    std::function<void(const Catalog&)> check;  // when it loads
};

// A pattern that is not found records a test failure, so a mistyped pattern cannot leave the text
// unchanged and let the case test nothing.
std::string replace_first(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The helpers below append cases. refused and refused_text expect a load failure, while loads
// expects success and runs check.
std::vector<Case> loader_cases() {
    std::vector<Case> cases;
    auto refused = [&](std::string name, std::function<void(Json&)> change) {
        cases.push_back({std::move(name), std::move(change), nullptr, false, nullptr});
    };
    auto refused_text = [&](std::string name, std::function<std::string(std::string)> edit) {
        cases.push_back({std::move(name), nullptr, std::move(edit), false, nullptr});
    };
    auto loads = [&](std::string name, std::function<void(Json&)> change, std::function<void(const Catalog&)> check) {
        cases.push_back({std::move(name), std::move(change), nullptr, true, std::move(check)});
    };

    // A null sha256 loads as nullopt, and kind and platform names load as their enum values.
    loads("the small catalogue", nullptr, [](const Catalog& c) {
        ASSERT_EQ(c.models.size(), 1U);
        const CatalogEntry& e = c.models[0];
        EXPECT_EQ(c.qorv_models, 1U);
        EXPECT_EQ(c.updated, "2026-10-07");
        EXPECT_EQ(e.kinds, std::vector<ModelKind>{ModelKind::Embed});
        EXPECT_EQ(e.platforms, std::vector<Platform>{Platform::Linux});
        EXPECT_EQ(e.files.at(0).sha256, std::nullopt);
        ASSERT_TRUE(e.judge_calibration);
        EXPECT_FLOAT_EQ(e.judge_calibration->choice.temperature, 1.5F);
        EXPECT_TRUE(e.judge_calibration->noul.prior_correction);
        EXPECT_EQ(c.recommendations.at("linux").at("embed"), std::vector<std::string>{"m"});
    });

    // Every required key, at each level.
    for (const char* key : {"qorv_models", "updated", "models", "recommendations"})
        refused(fmt::format("root without {}", key), [key](Json& c) { c.erase(key); });
    // These entry keys are all required. license_url, space_version, dtype, judge_calibration,
    // notes and published are absent from the list because they are optional, as a later case
    // shows.
    for (const char* key : {"id", "name", "family", "kind", "kinds", "engine", "format", "license", "source",
                            "revision", "bytes", "files", "modalities", "platforms", "min_memory_mb"})
        refused(fmt::format("entry without {}", key), [key](Json& c) { first_entry(c).erase(key); });
    for (const char* key : {"role", "path", "url", "bytes", "sha256"})
        refused(fmt::format("file without {}", key), [key](Json& c) { first_file(c).erase(key); });
    for (const char* key : {"temperature", "prior_correction"})
        refused(fmt::format("calibration without {}", key),
                [key](Json& c) { first_entry(c)["judge_calibration"]["choice"].erase(key); });
    // judge_calibration is optional, but once it is present both choice and noul must be given,
    // and each needs both of its fields.
    refused("judge_calibration without noul", [](Json& c) { first_entry(c)["judge_calibration"].erase("noul"); });
    refused("judge_calibration {}", [](Json& c) { first_entry(c)["judge_calibration"] = Json::object(); });

    // A key given twice, at each level.
    for (const char* key : {"\"updated\":", "\"name\":", "\"role\":", "\"temperature\":", "\"linux\":", "\"embed\":["})
        refused_text(fmt::format("repeated {}", key), [key](std::string t) {
            const std::string k(key);
            const std::string value = k.back() == '[' ? "[]," : "1,";
            const std::string bare = k.back() == '[' ? k.substr(0, k.size() - 1) : k;
            return replace_first(std::move(t), k, bare + value + k);
        });

    // Types.
    refused("id a number", [](Json& c) { first_entry(c)["id"] = 5; });
    refused("kinds a string", [](Json& c) { first_entry(c)["kinds"] = "embed"; });
    refused("bytes a string", [](Json& c) { first_entry(c)["bytes"] = "5000"; });
    refused("published a string", [](Json& c) { first_entry(c)["published"] = "true"; });
    // published may be absent, but an explicit null is refused.
    refused("published null", [](Json& c) { first_entry(c)["published"] = nullptr; });
    refused("a modality a number", [](Json& c) { first_entry(c)["modalities"] = Json::array({1}); });
    refused("models an object", [](Json& c) { c["models"] = Json::object(); });
    refused("a file a list", [](Json& c) { first_file(c) = Json::array(); });
    refused("recommendations per platform a list", [](Json& c) { c["recommendations"]["linux"] = Json::array(); });
    refused("recommended ids a string", [](Json& c) { c["recommendations"]["linux"]["embed"] = "m"; });
    refused("a recommended id a number", [](Json& c) { c["recommendations"]["linux"]["embed"] = Json::array({1}); });
    refused("notes a number", [](Json& c) { first_entry(c)["notes"] = 1; });
    refused("the root a list", [](Json& c) { c = Json::array({c}); });

    // Numbers.
    refused("bytes negative", [](Json& c) { first_entry(c)["bytes"] = -1; });
    refused("bytes fractional", [](Json& c) { first_entry(c)["bytes"] = 1.5; });
    // An integral value written in float or exponent form is refused: integer fields must be
    // written as plain integers in the text.
    refused_text("bytes 2.0", [](std::string t) { return replace_first(t, "\"bytes\":5000", "\"bytes\":2.0"); });
    refused_text("bytes 2e0", [](std::string t) { return replace_first(t, "\"bytes\":5000", "\"bytes\":2e0"); });
    refused("min_memory_mb negative", [](Json& c) { first_entry(c)["min_memory_mb"] = -100; });
    refused("min_memory_mb fractional", [](Json& c) { first_entry(c)["min_memory_mb"] = 0.5; });
    refused("file bytes negative", [](Json& c) { first_file(c)["bytes"] = -5000; });
    // 4294967296 is one past the largest uint32, and 4294967295 loads in the case below.
    refused("qorv_models 4294967296", [](Json& c) { c["qorv_models"] = 4294967296ULL; });
    loads(
        "qorv_models 2", [](Json& c) { c["qorv_models"] = 2; }, [](const Catalog& c) { EXPECT_EQ(c.qorv_models, 2U); });
    loads(
        "qorv_models 4294967295", [](Json& c) { c["qorv_models"] = 4294967295ULL; },
        [](const Catalog& c) { EXPECT_EQ(c.qorv_models, 4294967295U); });
    // An integer temperature is accepted as the float 4.0, while a string temperature is refused.
    loads(
        "temperature 4", [](Json& c) { first_entry(c)["judge_calibration"]["choice"]["temperature"] = 4; },
        [](const Catalog& c) { EXPECT_EQ(c.models[0].judge_calibration->choice.temperature, 4.0F); });
    refused("temperature \"4\"", [](Json& c) { first_entry(c)["judge_calibration"]["choice"]["temperature"] = "4"; });

    // Optional keys, and `published`.
    for (bool as_null : {true, false})
        loads(
            as_null ? "optional keys null" : "optional keys absent",
            [as_null](Json& c) {
                for (const char* key :
                     {"license_url", "space_version", "dtype", "judge_calibration", "notes", "published"}) {
                    if (as_null && std::string_view(key) != "published")
                        first_entry(c)[key] = nullptr;
                    else
                        first_entry(c).erase(key);
                }
            },
            [](const Catalog& c) {
                const CatalogEntry& e = c.models[0];
                EXPECT_FALSE(e.license_url || e.space_version || e.dtype || e.judge_calibration || e.notes);
                EXPECT_TRUE(e.published);
            });
    loads(
        "published false", [](Json& c) { first_entry(c)["published"] = false; },
        [](const Catalog& c) { EXPECT_FALSE(c.models[0].published); });

    // Enumerations.
    refused("unknown kind", [](Json& c) { first_entry(c)["kind"] = "rerank"; });
    refused("unknown kind in kinds", [](Json& c) { first_entry(c)["kinds"] = Json::array({"embed", "Judge"}); });
    refused("unknown platform", [](Json& c) { first_entry(c)["platforms"] = Json::array({"linux", "freebsd"}); });
    loads(
        "unknown recommendation keys kept", [](Json& c) { c["recommendations"]["freebsd"]["rerank"] = {"x"}; },
        [](const Catalog& c) { EXPECT_EQ(c.recommendations.at("freebsd").at("rerank").size(), 1U); });

    // Lists and members.
    loads(
        "empty lists",
        [](Json& c) {
            // Empty files, platforms, modalities, kinds and candidate lists are all accepted.
            for (const char* key : {"files", "platforms", "modalities", "kinds"})
                first_entry(c)[key] = Json::array();
            c["recommendations"]["linux"]["embed"] = Json::array();
        },
        [](const Catalog& c) { EXPECT_TRUE(c.models[0].files.empty() && c.models[0].platforms.empty()); });
    loads(
        "unknown members ignored at every level",
        [](Json& c) {
            // Extra members are ignored at every level, from the root down to a calibration block.
            c["extra"] = {{"deep", {1, 2}}};
            first_entry(c)["extra"] = nullptr;
            first_file(c)["extra"] = "x";
            first_entry(c)["judge_calibration"]["noul"]["extra"] = true;
            first_entry(c)["judge_calibration"]["extra"] = 1;
        },
        [](const Catalog& c) { EXPECT_EQ(c.models.size(), 1U); });
    // After the single value only white space may follow. Text or a second value is refused.
    refused_text("trailing text", [](std::string t) { return t + " x"; });
    refused_text("a second value", [](std::string t) { return t + "{}"; });
    // Pushed directly because the loads helper takes a Json change, not a text edit. The case has
    // no check.
    cases.push_back({"trailing white space", nullptr, [](std::string t) { return t + " \r\n\t"; }, true, nullptr});

    // Digests.
    loads(
        "sha256 of 64 lower-case digits", [](Json& c) { first_file(c)["sha256"] = std::string(64, 'a'); },
        [](const Catalog& c) { EXPECT_EQ(c.models[0].files[0].sha256, std::string(64, 'a')); });
    refused("sha256 of 63 digits", [](Json& c) { first_file(c)["sha256"] = std::string(63, 'a'); });
    refused("sha256 in capitals", [](Json& c) { first_file(c)["sha256"] = std::string(64, 'A'); });
    refused("sha256 not hexadecimal", [](Json& c) { first_file(c)["sha256"] = std::string(64, 'g'); });
    refused("sha256 a number", [](Json& c) { first_file(c)["sha256"] = 1; });
    return cases;
}

// Each case changes a fresh copy of the small catalogue, then edits its compact dump. Every
// refusal must be reported as a Json error.
TEST(LoadCatalog, Rules) {
    for (const Case& c : loader_cases()) {
        SCOPED_TRACE(c.name);
        Json value = small_catalog();
        if (c.change)
            c.change(value);
        std::string text = value.dump();
        if (c.edit)
            text = c.edit(std::move(text));
        auto catalog = load_catalog(text);
        ASSERT_EQ(catalog.has_value(), c.loads) << (catalog ? std::string("loaded") : catalog.error().to_string());
        if (catalog && c.check)
            c.check(*catalog);
        if (!catalog) {
            EXPECT_EQ(catalog.error().kind(), InferError::Kind::Json);
        }
    }
}

// Each refusal's message names the offending value. The accepted ids show that dots are allowed
// except as the whole id "." or "..", and that a path may name a subfolder.
TEST(LoadCatalog, UnsafeIdsAndPaths) {
    for (const std::string id : {"", ".", "..", "../x", "a/b", "a b", "caf\xc3\xa9", "a\\b", "a:b"}) {
        Json c = small_catalog();
        first_entry(c)["id"] = id;
        auto catalog = load_catalog(c.dump());
        ASSERT_FALSE(catalog) << id;
        EXPECT_EQ(catalog.error().to_string(), "json: invalid model id " + id);
    }
    // The path with a NUL is built with an explicit length of 3, because a plain literal would
    // stop at the NUL.
    for (const std::string& path : std::vector<std::string>{"", "/f", "a//b", "./a", "a/./b", "a/../b", "..", "a/",
                                                            "a\\b", "c:f", std::string("a\0b", 3)}) {
        Json c = small_catalog();
        first_file(c)["path"] = path;
        auto catalog = load_catalog(c.dump());
        ASSERT_FALSE(catalog) << path;
        EXPECT_EQ(catalog.error().to_string(), "json: invalid file path " + path);
    }
    for (const std::string id : {"gemma-4-e2b-it-gguf-q4_k_m", "murel-0.8b-server", "..a", "A.b_c-9"}) {
        Json c = small_catalog();
        first_entry(c)["id"] = id;
        EXPECT_TRUE(load_catalog(c.dump())) << id;
    }
    Json c = small_catalog();
    first_file(c)["path"] = "1_Pooling/config.json";
    EXPECT_TRUE(load_catalog(c.dump()));
}

// Truncated JSON fails as a Json error whose text starts with "json: ".
TEST(LoadCatalog, NotJson) {
    auto catalog = load_catalog("{\"qorv_models\": 1,");
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().kind(), InferError::Kind::Json);
    EXPECT_EQ(catalog.error().to_string().rfind("json: ", 0), 0U);
}

// The shipped catalogue.
class Shipped : public ::testing::Test {
protected:
    // The shipped catalogue is loaded once and shared by every test in the suite. The pointer is
    // freed and cleared after the last test.
    static void SetUpTestSuite() {
        auto loaded = load_catalog();
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        catalog_ = new Catalog(std::move(*loaded));
    }
    static void TearDownTestSuite() {
        delete catalog_;
        catalog_ = nullptr;
    }
    static const Catalog& catalog() { return *catalog_; }
    static Catalog* catalog_;
};
Catalog* Shipped::catalog_ = nullptr;

std::vector<std::string> ids_of(const std::vector<CatalogEntry>& entries) {
    std::vector<std::string> out;
    for (const CatalogEntry& e : entries)
        out.push_back(e.id);
    return out;
}

// For each entry, bytes must equal the sum of its files' bytes. Each file URL must be source +
// "/resolve/" + revision + "/" + path, and no file carries a digest.
TEST_F(Shipped, EntriesFilesSizesAndUrls) {
    const Catalog& c = catalog();
    EXPECT_EQ(c.qorv_models, 1U);
    EXPECT_EQ(c.updated, "2026-10-07");
    ASSERT_EQ(c.models.size(), 23U);
    std::size_t files = 0;
    for (const CatalogEntry& e : c.models) {
        SCOPED_TRACE(e.id);
        files += e.files.size();
        const std::uint64_t sum = std::accumulate(e.files.begin(), e.files.end(), std::uint64_t{0},
                                                  [](std::uint64_t s, const FileEntry& f) { return s + f.bytes; });
        EXPECT_EQ(e.bytes, sum);
        EXPECT_EQ(e.source.rfind(std::string(kHubBase) + "/", 0), 0U);
        EXPECT_EQ(e.license, "Apache-2.0");
        ASSERT_FALSE(e.kinds.empty());
        EXPECT_EQ(e.kind, e.kinds.front());
        for (const FileEntry& f : e.files) {
            EXPECT_EQ(f.url, e.source + "/resolve/" + e.revision + "/" + f.path);
            EXPECT_EQ(f.sha256, std::nullopt);
        }
    }
    EXPECT_EQ(files, 159U);
    // The server entry's revision is 40 zeros. The last two entries are unpublished, and their
    // notes mention import_local.
    EXPECT_EQ(c.models[20].id, "murel-0.8b-server");
    EXPECT_EQ(c.models[20].revision, std::string(40, '0'));
    EXPECT_FALSE(c.models[21].published);
    EXPECT_FALSE(c.models[22].published);
    ASSERT_TRUE(c.models[21].notes && c.models[22].notes);
    EXPECT_NE(c.models[21].notes->find("import_local"), std::string::npos);
    // There are six platforms with three kinds each, and the Linux and Windows lists are
    // identical.
    EXPECT_EQ(c.recommendations.size(), 6U);
    for (const auto& [platform, kinds] : c.recommendations)
        EXPECT_EQ(kinds.size(), 3U) << platform;
    EXPECT_EQ(c.recommendations.at("linux"), c.recommendations.at("windows"));
}

// Runnable entries keep catalogue order and include both engines, llama.cpp and server. entry
// matches ids exactly, with no case folding or trimming.
TEST_F(Shipped, RunnableEntriesAndEntry) {
    EXPECT_EQ(ids_of(runnable_entries(catalog())),
              (std::vector<std::string>{"embeddinggemma-2-gguf-q8_0", "embeddinggemma-2-gguf-q8_0-text",
                                        "embeddinggemma-2-gguf-bf16", "gemma-4-e2b-it-gguf-q4_k_m",
                                        "gemma-4-e4b-it-gguf-q4_k_m", "murel-0.8b-server"}));
    const CatalogEntry* e = entry(catalog(), "gemma-4-e2b-it-gguf-q4_k_m");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, &catalog().models[12]);
    for (const char* id : {"Gemma-4-e2b-it-gguf-q4_k_m", "gemma-4-e2b-it-gguf-q4_k_m ", ""})
        EXPECT_EQ(entry(catalog(), id), nullptr) << id;
}

// The budget is memory >> 21. 13,631,488,000 bytes gives 6500 MiB and picks e4b, while one byte
// less gives 6499 and falls to e2b. 1 byte gives a budget of 0, so nothing fits and the last
// eligible candidate is returned. 0 bytes means unknown memory and returns the first candidate.
// For embed on iOS, 2,936,012,800 bytes gives 1400 and picks q8, and one byte less gives q8_text.
TEST_F(Shipped, Recommended) {
    const std::string e4b = "gemma-4-e4b-it-gguf-q4_k_m";
    const std::string e2b = "gemma-4-e2b-it-gguf-q4_k_m";
    const std::string q8 = "embeddinggemma-2-gguf-q8_0";
    const std::string q8_text = "embeddinggemma-2-gguf-q8_0-text";
    struct Row {
        ModelKind kind;
        Platform platform;
        std::uint64_t memory;
        std::optional<std::string> id;
    };
    const std::vector<Row> rows = {
        {ModelKind::Generate, Platform::Windows, 13'631'488'000, e4b},
        {ModelKind::Generate, Platform::Windows, 13'631'487'999, e2b},
        {ModelKind::Generate, Platform::Windows, 8'388'608'000, e2b},
        {ModelKind::Generate, Platform::Windows, 1, e2b},
        {ModelKind::Generate, Platform::Windows, 0, e4b},
        {ModelKind::Judge, Platform::Windows, 13'631'488'000, e4b},
        {ModelKind::Judge, Platform::Windows, 13'631'487'999, e2b},
        {ModelKind::Judge, Platform::Windows, 0, e4b},
        {ModelKind::Embed, Platform::Windows, 0, q8},
        {ModelKind::Embed, Platform::Windows, 1, q8},
        {ModelKind::Generate, Platform::Linux, 13'631'488'000, e4b},
        {ModelKind::Generate, Platform::Linux, 13'631'487'999, e2b},
        {ModelKind::Judge, Platform::Macos, 0, e4b},
        {ModelKind::Embed, Platform::Ios, 0, q8},
        {ModelKind::Embed, Platform::Ios, 2'936'012'800, q8},
        {ModelKind::Embed, Platform::Android, 2'936'012'799, q8_text},
        {ModelKind::Embed, Platform::Ios, 1, q8_text},
        {ModelKind::Generate, Platform::Android, 0, e2b},
        {ModelKind::Judge, Platform::Ios, 100'000'000'000, e2b},
        {ModelKind::Embed, Platform::Web, 0, std::nullopt},
        {ModelKind::Generate, Platform::Web, 100'000'000'000, std::nullopt},
        {ModelKind::Judge, Platform::Web, 1, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(fmt::format("{} {} {}", kind_name(r.kind), platform_name(r.platform), r.memory));
        auto got = recommended(catalog(), r.kind, r.platform, r.memory);
        EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, r.id);
    }
}

// Works on a copy, so the shared shipped catalogue is unchanged. An unknown id is skipped. A
// missing kind, a missing platform or an empty list each give nullopt.
TEST_F(Shipped, RecommendedSkipsUnknownCandidatesAndMissingLists) {
    Catalog c = catalog();
    c.recommendations["linux"]["generate"] = {"no-such-model", "gemma-4-e2b-it-gguf-q4_k_m"};
    auto got = recommended(c, ModelKind::Generate, Platform::Linux, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, "gemma-4-e2b-it-gguf-q4_k_m");
    c.recommendations["linux"].erase("embed");
    EXPECT_FALSE(recommended(c, ModelKind::Embed, Platform::Linux, 0));
    c.recommendations.erase("linux");
    EXPECT_FALSE(recommended(c, ModelKind::Generate, Platform::Linux, 0));
    c.recommendations["linux"]["generate"] = {};
    EXPECT_FALSE(recommended(c, ModelKind::Generate, Platform::Linux, 0));
}

}  // namespace
}  // namespace qorv::infer
