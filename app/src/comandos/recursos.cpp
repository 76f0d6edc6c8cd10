// The handler of `qorv` resources: decodes the path into an entry id and a blob reference, finds the blob in
// the open document without reading it, and answers its bytes (or one range of them) through a source that
// reads piece by piece under the document's lock. Beside it, the download of an entry's whole stored file.
#include "vasmir/recursos.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/bounded_read.hpp"
#include "base/text.hpp"
#include "vasmir/abiertos.hpp"
#include "vasmir/biblioteca.hpp"

namespace vasmir {

namespace {

constexpr std::string_view kTextoPlano = "text/plain; charset=utf-8";

// A number of the range grammar: an optional single "+", then one or more digits and nothing else, within
// the unsigned 64-bit range.
std::optional<std::uint64_t> numero_rango(std::string_view texto) {
    if (texto.starts_with('+'))
        texto.remove_prefix(1);
    if (texto.empty() || !std::all_of(texto.begin(), texto.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t valor = 0;
    const auto [fin, error] = std::from_chars(texto.data(), texto.data() + texto.size(), valor);
    if (error != std::errc() || fin != texto.data() + texto.size())
        return std::nullopt;
    return valor;
}

// Whether a text may stand as a header value: visible ASCII, blanks and tabs only.
bool valor_de_cabecera(std::string_view texto) {
    return std::all_of(texto.begin(), texto.end(), [](char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t'; });
}

// Whether `parte` may be one part of a name's extension: one to eight ASCII letters or digits.
bool parte_de_extension(std::string_view parte) {
    return !parte.empty() && parte.size() <= 8 && std::all_of(parte.begin(), parte.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// A name of valid UTF-8 cut to `kLargoNombreDescarga` code points; its extension (up to two final parts,
// such as ".qorv.gz") stays whole at the end. A name within the limit is returned as it is.
std::string nombre_recortado(const std::string& nombre) {
    // The offset of each code point's first byte.
    std::vector<std::size_t> inicios;
    for (std::size_t i = 0; i < nombre.size(); ++i)
        if ((static_cast<unsigned char>(nombre[i]) & 0xc0) != 0x80)
            inicios.push_back(i);
    if (inicios.size() <= kLargoNombreDescarga)
        return nombre;
    // The extension's first byte: up to two final parts after a ".", never the whole name.
    std::size_t extension = nombre.size();
    for (int partes = 0; partes < 2; ++partes) {
        const std::size_t punto = nombre.rfind('.', extension - 1);
        if (punto == std::string::npos || punto == 0 ||
            !parte_de_extension(std::string_view(nombre).substr(punto + 1, extension - punto - 1)))
            break;
        extension = punto;
    }
    // The extension is ASCII: one code point per byte.
    const std::size_t cabida = kLargoNombreDescarga - (nombre.size() - extension);
    return nombre.substr(0, inicios[cabida]) + nombre.substr(extension);
}

// The answer to a found blob: 200 with all its bytes, or 206 with the usable range. `fijo` tells a document
// copied into the library, whose bytes never change under its address, from one kept in place.
RespuestaRecurso respuesta_blob(std::shared_ptr<DocumentoAbierto> documento, qorv::BlobExtent blob,
                                std::optional<std::string_view> rango, std::string_view origen, bool fijo) {
    const std::uint64_t total = blob.bytes;
    const auto usable = rango ? rango_usable(*rango, total) : std::nullopt;
    // The bytes served, [inicio, ultimo]; the whole blob without a usable range.
    const std::uint64_t inicio = usable ? usable->first : 0;
    const std::uint64_t ultimo = usable ? usable->second : total - 1;
    const std::uint64_t longitud = usable ? ultimo - inicio + 1 : total;
    auto [tipo, adjunto] = tipo_servido(blob.mime);

    RespuestaRecurso r;
    r.estado = usable ? 206 : 200;
    r.cabeceras = {
        {"content-type", std::move(tipo)},
        {"accept-ranges", "bytes"},
        {"access-control-allow-origin", std::string(origen)},
        // A file kept in place may be rewritten under the same address: the web view must ask again rather
        // than show a page of the old file for a year.
        {"cache-control", fijo ? "max-age=31536000, immutable" : "no-cache"},
    };
    if (usable)
        r.cabeceras.emplace_back("content-range", fmt::format("bytes {}-{}/{}", inicio, ultimo, total));
    r.cabeceras.emplace_back("content-length", std::to_string(longitud));
    // A stored type that could make the loopback origin run a document's HTML or script is never sent as it
    // is, and nothing served may be sniffed into such a type or run anything.
    if (adjunto)
        r.cabeceras.emplace_back("content-disposition", "attachment");
    r.cabeceras.emplace_back("x-content-type-options", "nosniff");
    r.cabeceras.emplace_back("content-security-policy", "sandbox; default-src 'none'");
    r.fuente = std::make_unique<FuenteBlob>(std::move(documento), std::move(blob), inicio, longitud);
    return r;
}

// The request's answer; a lock left unusable throws CerrojoInutilizable.
RespuestaRecurso servir(Estado& estado, std::string_view ruta, std::optional<std::string_view> rango,
                        std::string_view origen) {
    ruta = ruta.substr(0, ruta.find('?'));
    while (ruta.starts_with('/'))
        ruta.remove_prefix(1);
    const std::string decodificada = base::percent_decode_lossy(ruta);
    const std::size_t barra = decodificada.find('/');
    if (barra == std::string::npos)
        return respuesta_texto(400, "ruta");
    const std::string id = decodificada.substr(0, barra);
    const std::string referencia = base::percent_decode_lossy(std::string_view(decodificada).substr(barra + 1));

    auto documento = obtener_documento(estado, id);
    if (!documento)
        return respuesta_texto(404, "no está");
    auto blob = [&] {
        auto bd = tomar((*documento)->bd, "documento");
        return bd->blob_extent_by_uri("blob:" + referencia);
    }();
    if (!blob || !*blob)
        return respuesta_texto(404, "no está");
    // Only an entry whose file lies in the data folder is fixed; one gone meanwhile counts as kept in place.
    const bool fijo = [&] {
        auto biblioteca = tomar(estado.biblioteca, "biblioteca");
        const auto& entradas = biblioteca->entradas;
        auto it = std::find_if(entradas.begin(), entradas.end(), [&](const Entrada& e) { return e.id == id; });
        return it != entradas.end() && !it->ruta;
    }();
    return respuesta_blob(std::move(*documento), std::move(**blob), rango, origen, fijo);
}

}  // namespace

FuenteBlob::FuenteBlob(std::shared_ptr<DocumentoAbierto> documento, qorv::BlobExtent blob, std::uint64_t inicio,
                       std::uint64_t longitud)
    : documento_(std::move(documento)), blob_(std::move(blob)), inicio_(inicio), longitud_(longitud) {}

// One piece of the range. With incremental reading each piece is read under the lock on its own, through the
// handle the document's reader keeps open for the blob, so a piece far into a long blob costs its length and
// not a walk from the blob's start; without it the whole range is read once, on the first call, and handed
// over from memory.
tl::expected<std::size_t, std::string> FuenteBlob::leer(std::uint64_t posicion, std::span<char> destino) {
    if (posicion >= longitud_)
        return 0;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>({destino.size(), kPiezaRecurso, longitud_ - posicion}));
    try {
        if (!blob_.rowid) {
            if (!entero_) {
                std::string todo(static_cast<std::size_t>(longitud_), '\0');
                auto bd = tomar(documento_->bd, "documento");
                if (auto leido = bd->read_blob_range(blob_, inicio_, todo); !leido)
                    return tl::unexpected(leido.error().to_string());
                entero_ = std::move(todo);
            }
            std::memcpy(destino.data(), entero_->data() + posicion, n);
            return n;
        }
        auto bd = tomar(documento_->bd, "documento");
        if (auto leido = bd->read_blob_range(blob_, inicio_ + posicion, destino.first(n)); !leido)
            return tl::unexpected(leido.error().to_string());
        return n;
    } catch (const CerrojoInutilizable& e) {
        return tl::unexpected(std::string(e.what()));
    }
}

FuenteFichero::FuenteFichero(base::Descriptor fd, std::uint64_t inicio, std::uint64_t longitud)
    : fd_(std::move(fd)), inicio_(inicio), longitud_(longitud) {}

// One piece read at its offset, so no shared file position is kept. A read that finds the file's end before
// the range's is a failure: the file was made shorter while it was sent.
tl::expected<std::size_t, std::string> FuenteFichero::leer(std::uint64_t posicion, std::span<char> destino) {
    if (posicion >= longitud_)
        return 0;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>({destino.size(), kPiezaRecurso, longitud_ - posicion}));
    for (;;) {
        const ssize_t leido = ::pread(fd_.get(), destino.data(), n, static_cast<off_t>(inicio_ + posicion));
        if (leido > 0)
            return static_cast<std::size_t>(leido);
        if (leido == 0)
            return tl::unexpected(std::string("el fichero terminó antes de lo anunciado"));
        if (errno != EINTR)
            return tl::unexpected(std::string(std::strerror(errno)));
    }
}

RespuestaRecurso respuesta_texto(int estado, std::string_view texto) {
    RespuestaRecurso r;
    r.estado = estado;
    r.cabeceras = {{"content-type", std::string(kTextoPlano)}};
    r.texto = std::string(texto);
    return r;
}

// The range grammar: "bytes=" exactly, a start and an optional end of digits with an optional "+", start not
// above end (as written) and below the total; one range only. End is lowered to the last byte.
std::optional<std::pair<std::uint64_t, std::uint64_t>> rango_usable(std::string_view valor, std::uint64_t total) {
    constexpr std::string_view kPrefijo = "bytes=";
    if (!valor_de_cabecera(valor) || !valor.starts_with(kPrefijo))
        return std::nullopt;
    const std::string_view resto = valor.substr(kPrefijo.size());
    const std::size_t guion = resto.find('-');
    if (guion == std::string_view::npos)
        return std::nullopt;
    const auto inicio = numero_rango(resto.substr(0, guion));
    if (!inicio)
        return std::nullopt;
    const std::string_view texto_fin = resto.substr(guion + 1);
    std::optional<std::uint64_t> fin = total == 0 ? 0 : total - 1;
    if (!texto_fin.empty())
        fin = numero_rango(texto_fin);
    if (!fin || *inicio > *fin || *inicio >= total)
        return std::nullopt;
    return std::pair(*inicio, std::min(*fin, total - 1));
}

// A media type read strictly: type "/" subtype, each a token, then any number of parameters, each
// OWS ";" OWS [name "=" (token / quoted-string)], the quoted strings of visible ASCII. A comma stands only
// inside quotes (`codecs="avc1.42E01E, mp4a.40.2"`): one outside them would make a list of types, of which a
// browser may take a later one, and no token holds it. The type when the text is one, else none.
static std::optional<std::string_view> tipo_de_medio(std::string_view mime) {
    const auto es_tchar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    const auto es_blanco = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t i = 0;
    // One token from i; false when there is none.
    const auto token = [&] {
        const std::size_t inicio = i;
        while (i < mime.size() && es_tchar(mime[i]))
            ++i;
        return i > inicio;
    };
    if (!token())
        return std::nullopt;
    const std::string_view tipo = mime.substr(0, i);
    if (i == mime.size() || mime[i] != '/')
        return std::nullopt;
    ++i;
    if (!token())
        return std::nullopt;
    while (i < mime.size()) {
        while (i < mime.size() && es_blanco(mime[i]))
            ++i;
        if (i == mime.size() || mime[i] != ';')
            return std::nullopt;
        ++i;
        while (i < mime.size() && es_blanco(mime[i]))
            ++i;
        if (i == mime.size() || mime[i] == ';')
            continue;  // an empty parameter
        if (!token() || i == mime.size() || mime[i] != '=')
            return std::nullopt;
        ++i;
        if (i < mime.size() && mime[i] == '"') {
            ++i;
            bool cerrada = false;
            while (i < mime.size() && !cerrada) {
                const char c = mime[i++];
                if (c == '"')
                    cerrada = true;
                else if (c == '\\' && (i == mime.size() || !(mime[i] == '\t' || (mime[i] >= 0x20 && mime[i] < 0x7f))))
                    return std::nullopt;
                else if (c == '\\')
                    ++i;
                else if (!(c == '\t' || (c >= 0x20 && c < 0x7f)))
                    return std::nullopt;
            }
            if (!cerrada)
                return std::nullopt;
        } else if (!token()) {
            return std::nullopt;
        }
    }
    return tipo;
}

std::pair<std::string, bool> tipo_servido(std::string_view mime) {
    // A stored type is served only when it reads whole as one media type of an image, a sound or a video.
    const auto tipo = mime.size() <= 255 ? tipo_de_medio(mime) : std::nullopt;
    const bool medio = tipo && (base::ascii_iequals(*tipo, "image") || base::ascii_iequals(*tipo, "audio") ||
                                base::ascii_iequals(*tipo, "video"));
    if (medio)
        return {std::string(mime), false};
    return {"application/octet-stream", true};
}

std::string disposicion_adjunto(std::string_view nombre) {
    const std::string texto =
        nombre.empty() ? std::string("documento.qorv") : nombre_recortado(base::lossy_utf8(nombre));
    std::string ascii;
    std::string codificado;
    for (const char c : texto) {
        const auto b = static_cast<unsigned char>(c);
        ascii += b >= 0x20 && b < 0x7f && c != '"' && c != '\\' ? c : '_';
        // The characters RFC 8187 lets stand as they are in an extended value.
        const bool alfanumerico = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alfanumerico || (c != '\0' && std::strchr("!#$&+-.^_`|~", c) != nullptr))
            codificado += c;
        else
            codificado += fmt::format("%{:02X}", b);
    }
    return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", ascii, codificado);
}

DescargaDocumento servir_documento(Estado& estado, std::string_view id, std::optional<std::string_view> rango,
                                   std::string_view origen) {
    DescargaDocumento d;
    const auto texto = [&](int codigo, std::string_view cuerpo) {
        auto r = respuesta_texto(codigo, cuerpo);
        d.estado = r.estado;
        d.cabeceras = std::move(r.cabeceras);
        d.texto = std::move(r.texto);
        return std::move(d);
    };
    // An id of any other form never reaches the library, so no path is ever built from outside text.
    if (!id_valido(id))
        return texto(404, "no está");
    base::Descriptor fd;
    std::string nombre;
    try {
        // The file is opened under the library's lock, as `copiar_fichero` copies it; once open it stays the
        // same file even if the entry goes or its file is replaced while the answer is sent.
        auto biblioteca = tomar(estado.biblioteca, "biblioteca");
        auto entrada = std::find_if(biblioteca->entradas.begin(), biblioteca->entradas.end(),
                                    [&](const Entrada& e) { return e.id == id; });
        if (entrada == biblioteca->entradas.end())
            return texto(404, "no está");
        auto ruta = ruta_documento(*biblioteca, *entrada);
        if (!ruta)
            return texto(404, "no está");
        // The entry's file not found (moved, deleted, its disk not connected) is said as every command that
        // reads it says it: the page checks the download before it starts, and shows that sentence.
        auto abierto = base::open_regular(*ruta, base::Links::follow);
        if (!abierto)
            return texto(404, texto_error_lectura(abierto.error(), *ruta));
        fd = std::move(*abierto);
        nombre = entrada->nombre;
    } catch (const std::exception&) {
        return texto(500, "error");
    }
    struct stat datos {};
    if (::fstat(fd.get(), &datos) != 0)
        return texto(404, "no está");
    const auto total = static_cast<std::uint64_t>(datos.st_size);
    const auto usable = rango ? rango_usable(*rango, total) : std::nullopt;
    // The bytes served, [inicio, ultimo]; the whole file without a usable range.
    const std::uint64_t inicio = usable ? usable->first : 0;
    const std::uint64_t ultimo = usable ? usable->second : total - 1;
    const std::uint64_t longitud = usable ? ultimo - inicio + 1 : total;
    d.estado = usable ? 206 : 200;
    d.cabeceras = {
        {"content-type", "application/octet-stream"},
        {"accept-ranges", "bytes"},
        {"access-control-allow-origin", std::string(origen)},
        // The file may be rewritten in place by another program: a copy is checked again before any reuse.
        {"cache-control", "no-cache"},
    };
    if (usable)
        d.cabeceras.emplace_back("content-range", fmt::format("bytes {}-{}/{}", inicio, ultimo, total));
    d.cabeceras.emplace_back("content-length", std::to_string(longitud));
    d.cabeceras.emplace_back("content-disposition", disposicion_adjunto(nombre));
    d.cabeceras.emplace_back("x-content-type-options", "nosniff");
    d.cabeceras.emplace_back("content-security-policy", "sandbox; default-src 'none'");
    d.fuente = std::make_unique<FuenteFichero>(std::move(fd), inicio, longitud);
    return d;
}

// Every request is answered: a lock left unusable by an earlier failure, or any other failure of the handler,
// gives 500 "error" instead of leaving the request without an answer.
RespuestaRecurso servir_recurso(Estado& estado, std::string_view ruta, std::optional<std::string_view> rango,
                                std::string_view origen) {
    const PeticionEnCurso en_curso(estado.precarga);
    try {
        return servir(estado, ruta, rango, origen);
    } catch (const std::exception&) {
        return respuesta_texto(500, "error");
    }
}

}  // namespace vasmir
