// The handler of `qorv` resources: page images, thumbnails, audio and video of open documents, served with
// byte ranges. It knows no transport: it answers a status, the headers in order and a body, either a short
// text or a source that hands over the blob's bytes piece by piece.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qorv/blob_range.hpp"
#include "qorv/reader.hpp"
#include "vasmir/estado.hpp"

namespace vasmir {

// The most bytes one read of a blob source takes, and so the longest the document's lock is held for one.
inline constexpr std::size_t kPiezaRecurso = 262144;

// The bytes of one range of a blob, handed over in pieces. Each read takes the document's lock only for that
// piece, so a long stream never holds it while the client is written to and never keeps searches of the
// document waiting for long. Reads may come from any one thread at a time.
class FuenteBlob {
public:
    FuenteBlob(std::shared_ptr<DocumentoAbierto> documento, qorv::BlobExtent blob, std::uint64_t inicio,
               std::uint64_t longitud);
    FuenteBlob(const FuenteBlob&) = delete;
    FuenteBlob& operator=(const FuenteBlob&) = delete;

    // How many bytes the source hands over in all (the content-length).
    std::uint64_t longitud() const { return longitud_; }

    // Copies the bytes from `posicion` (counted from the start of the range) into `destino`, at most one
    // piece: how many were copied, 0 at the end of the range; or a failure (the blob could not be read, or
    // the document's lock is unusable), after which the transport drops the connection.
    tl::expected<std::size_t, std::string> leer(std::uint64_t posicion, std::span<char> destino);

private:
    std::shared_ptr<DocumentoAbierto> documento_;
    qorv::BlobExtent blob_;
    std::uint64_t inicio_;
    std::uint64_t longitud_;
    std::optional<std::string> entero_;  // the whole range, read once, for a blob without incremental reading
};

// One answer of the handler.
struct RespuestaRecurso {
    int estado = 200;
    std::vector<std::pair<std::string, std::string>> cabeceras;  // names in lower case, in sending order
    std::string texto;                                           // the body of a text answer
    std::unique_ptr<FuenteBlob> fuente;                          // the body of a blob answer; null for a text
};

// A text answer: the status, content-type "text/plain; charset=utf-8" and the text as body.
RespuestaRecurso respuesta_texto(int estado, std::string_view texto);

// A usable range "bytes=" start "-" [end] of a blob of `total` bytes, as [start, end] with end lowered to the
// last byte; none when the header is to be ignored (then the whole blob is sent).
std::optional<std::pair<std::uint64_t, std::uint64_t>> rango_usable(std::string_view valor, std::uint64_t total);

// The content-type a stored MIME type is served with, and whether "content-disposition: attachment" goes
// with it: the type as stored when it is a valid header value whose type is image, audio or video (any
// letter case, parameters allowed), else "application/octet-stream" as an attachment.
std::pair<std::string, bool> tipo_servido(std::string_view mime);

// Serves one request: `ruta` is the path after the transport's own prefix, still percent-encoded (a query is
// dropped here); `rango` the first "range" header, when sent; `origen` the origin allowed to read the answer
// ("vasmir://app" on the desktop, the loopback origin under `--servir`). Always answers: 200 or 206 with the
// blob, 400 "ruta", 404 "no está", or 500 "error" when a lock is unusable or the handler fails otherwise.
RespuestaRecurso servir_recurso(Estado& estado, std::string_view ruta, std::optional<std::string_view> rango,
                                std::string_view origen);

}  // namespace vasmir
