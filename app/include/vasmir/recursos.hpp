// The handler of `qorv` resources: page images, thumbnails, audio and video of open documents, served with
// byte ranges. It knows no transport: it answers a status, the headers in order and a body, either a short
// text or a source that hands over the blob's bytes piece by piece. Also the download of a library entry's
// stored file, for a browser that has no save dialog.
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

#include "base/descriptor.hpp"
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
// with it: the type as stored when it is at most 255 bytes, one media type of HTTP's grammar (type "/"
// subtype, then ";" parameters whose values are tokens or quoted strings of visible ASCII, where a comma may
// stand, as in `codecs="avc1.42E01E, mp4a.40.2"`; a comma outside quotes makes a list and is refused) and its
// type is image, audio or video (any letter case), else "application/octet-stream" as an attachment.
std::pair<std::string, bool> tipo_servido(std::string_view mime);

// Serves one request: `ruta` is the path after the transport's own prefix, still percent-encoded (a query is
// dropped here); `rango` the first "range" header, when sent; `origen` the origin allowed to read the answer
// ("vasmir://app" on the desktop, the loopback origin under `--servir`). Always answers: 200 or 206 with the
// blob, 400 "ruta", 404 "no está", or 500 "error" when a lock is unusable or the handler fails otherwise.
// A blob of an entry copied into the library is "max-age=31536000, immutable"; one of an entry kept in place
// is "no-cache", since its file may change under the same address.
RespuestaRecurso servir_recurso(Estado& estado, std::string_view ruta, std::optional<std::string_view> rango,
                                std::string_view origen);

// The bytes of one range of an open regular file, handed over in pieces read at their offsets. The file may
// change while it is sent (a document kept in place, rewritten by another program): a read that meets its end
// before the announced length fails, so the transport ends the answer instead of waiting for bytes that will
// never come. Reads may come from any one thread at a time.
class FuenteFichero {
public:
    FuenteFichero(base::Descriptor fd, std::uint64_t inicio, std::uint64_t longitud);

    // How many bytes the source hands over in all (the content-length).
    std::uint64_t longitud() const { return longitud_; }

    // Copies the bytes from `posicion` (counted from the start of the range) into `destino`, at most one
    // piece: how many were copied, 0 at the end of the range; or a failure (the file cannot be read, or ends
    // before the range does), after which the transport drops the connection.
    tl::expected<std::size_t, std::string> leer(std::uint64_t posicion, std::span<char> destino);

private:
    base::Descriptor fd_;
    std::uint64_t inicio_;
    std::uint64_t longitud_;
};

// A download of a library entry's stored file (the file `ruta_documento` gives, as `copiar_fichero` copies
// it): the status, the headers in order, and either a short text or a source reading the open file.
struct DescargaDocumento {
    int estado = 200;
    std::vector<std::pair<std::string, std::string>> cabeceras;  // names in lower case, in sending order
    std::string texto;                                           // the body of a text answer
    std::unique_ptr<FuenteFichero> fuente;                       // the body of a download; null for a text
};

// The most code points of a download's name: a longer one is cut, keeping its extension, so that the header
// naming it (written twice, plain and encoded) always fits a connection's memory.
inline constexpr std::size_t kLargoNombreDescarga = 200;

// The value of "content-disposition" that makes the answer a download named `nombre`: "attachment" with a
// quoted ASCII name (every other byte, quote and backslash as "_") and the UTF-8 name percent-encoded after
// "filename*=UTF-8''"; "documento.qorv" for an empty name. The name is first read as UTF-8 (invalid bytes as
// U+FFFD) and cut to `kLargoNombreDescarga` code points, its extension (up to two final parts of one to
// eight ASCII letters or digits, such as ".qorv.gz") kept whole.
std::string disposicion_adjunto(std::string_view nombre);

// Serves the stored file of the entry `id` (64 lower-case hexadecimal digits) as a download: 200 with every
// byte, or 206 with a usable range (the grammar of `rango_usable`), with the headers of a blob's answer as
// type "application/octet-stream" and "content-disposition" naming the entry's `nombre`, but "cache-control"
// "no-cache": a file kept in place may change, so a copy is never reused without asking again. 404 "no está"
// for an id of another form, without an entry, or whose file cannot be opened as a regular file; 500 "error"
// when the library's lock is unusable.
DescargaDocumento servir_documento(Estado& estado, std::string_view id, std::optional<std::string_view> rango,
                                   std::string_view origen);

}  // namespace vasmir
