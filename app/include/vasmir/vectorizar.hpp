// Query and passage embedding with the three engines ("local", "gemini", "prueba"): the space each produces,
// the conversions between the stored space record and the inference library's, and the shared query vector
// of a cache key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "qorv/infer/embedding.hpp"
#include "qorv/space.hpp"
#include "vasmir/estado.hpp"

namespace vasmir {

// The local engine's fixed identity.
inline constexpr std::string_view kModeloVectoresLocal = "embeddinggemma-2";
inline constexpr std::string_view kVersionVectoresLocal = "914f7f89";
// The native sizes of the local, Gemini and test engines.
inline constexpr std::uint32_t kNativoLocal = 768;
inline constexpr std::uint32_t kNativoGemini = 3072;
inline constexpr std::uint32_t kNativoPrueba = 768;

// The space the engine `motor` produces at `dims`; none when it cannot produce one now (for "local": no
// embedding model chosen, or its files not all present; for "local" and "prueba": no model manager). Never
// loads a model and never needs a key.
std::optional<qorv::Space> espacio_para_motor(Estado& estado, std::string_view motor, std::uint64_t dims);

// The engine's space and one vector per text.
struct VectoresMotor {
    qorv::Space espacio;
    std::vector<std::vector<float>> vectores;
};

// Embeds `textos` with "prueba" (test mode only) or the local model (any other word), for the query task or
// the document task with `titulo`, at `dims`. The local engine is opened once per catalogue id and kept.
tl::expected<VectoresMotor, std::string> vectorizar_local(Estado& estado, std::string_view motor,
                                                          const std::vector<std::string>& textos, bool consulta,
                                                          const std::optional<std::string>& titulo, std::uint64_t dims);

// Embeds a document's passages (the document task) with any engine; "gemini" needs a key, copied first.
tl::expected<std::vector<std::vector<float>>, std::string> vectorizar_textos(Estado& estado, std::string_view motor,
                                                                             const std::vector<std::string>& textos,
                                                                             const std::optional<std::string>& titulo,
                                                                             std::uint64_t dims);

// The stored form of an engine's space: task prefixes in bytewise order of their names; no `created`.
qorv::Space espacio_desde_motor(const qorv::infer::EmbeddingSpace& espacio);

// The form the space check compares: non-text modalities dropped; task prefixes only when every one is text.
qorv::infer::EmbeddingSpace espacio_para_comprobar(const qorv::Space& espacio);

// Embeds a query once: none when the embedding failed or gave nothing.
using EmbeberConsulta = std::function<std::optional<std::vector<float>>()>;

// The query vector of a cache key "{space id}|{engine}|{query}": the cached one, else `embed` run with no
// `Estado` lock held and its result stored. While one caller embeds a key, other callers of that key wait for
// it (holding no `Estado` lock) and then look again; a failure is its own caller's (none), and a waiter then
// tries again itself. Different keys never wait for each other.
std::optional<std::vector<float>> vector_de_consulta(Estado& estado, const std::string& clave,
                                                     const EmbeberConsulta& embed);

}  // namespace vasmir
