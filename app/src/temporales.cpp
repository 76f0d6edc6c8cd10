// The table of the program's temporaries at work: the maker (random names, a record in the data folder for
// one made outside it) and the removal of a leftover whose writer is gone.
#include "vasmir/temporales.hpp"

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "vasmir/biblioteca.hpp"

namespace vasmir {

namespace {

constexpr std::size_t kDigitosAzar = 32;  // 128 bits in hexadecimal
constexpr std::size_t kDigitosId = 64;

// 128 random bits as 32 lower-case hexadecimal digits.
std::string azar_hex() {
    unsigned char bytes[kDigitosAzar / 2];
    std::size_t hechos = 0;
    while (hechos < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + hechos, sizeof bytes - hechos, 0);
        if (n > 0) {
            hechos += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No system source: the library's own, which reads the same device.
            std::random_device rd;
            for (unsigned char& b : bytes)
                b = static_cast<unsigned char>(rd());
            break;
        }
    }
    return base::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool hex_minuscula(std::string_view texto) {
    for (char c : texto) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Removes a companion file left beside a temporary (a regular file only; a link is not followed).
void quitar_companero(const std::string& ruta) {
    struct stat st {};
    if (::lstat(ruta.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        ::unlink(ruta.c_str());
}

std::string unir(const std::string& carpeta, std::string_view nombre) {
    return fmt::format("{}{}{}", carpeta, carpeta.ends_with('/') ? "" : "/", nombre);
}

}  // namespace

const TipoTemporal& tipo_de(Temporal tipo) {
    return kTemporales[static_cast<std::size_t>(tipo)];
}

std::string carpeta_de_lugar(const std::string& datos, Lugar lugar) {
    switch (lugar) {
        case Lugar::Datos:
            return datos;
        case Lugar::Ficheros:
            return unir(datos, kCarpetaFicheros);
        case Lugar::Anotaciones:
            return unir(datos, kCarpetaAnotaciones);
        case Lugar::Registros:
            return unir(datos, kCarpetaRegistros);
        case Lugar::Fuera:
            break;
    }
    return {};
}

std::optional<std::string_view> medio_de(const TipoTemporal& tipo, std::string_view nombre, bool con_companero) {
    if (con_companero) {
        if (tipo.companero.empty() || !nombre.ends_with(tipo.companero))
            return std::nullopt;
        nombre.remove_suffix(tipo.companero.size());
    }
    if (!nombre.starts_with(tipo.prefijo) || !nombre.ends_with(tipo.sufijo) ||
        nombre.size() < tipo.prefijo.size() + tipo.sufijo.size())
        return std::nullopt;
    const std::string_view medio =
        nombre.substr(tipo.prefijo.size(), nombre.size() - tipo.prefijo.size() - tipo.sufijo.size());
    switch (tipo.medio) {
        case Medio::Azar:
            if (medio.size() != kDigitosAzar || !hex_minuscula(medio))
                return std::nullopt;
            return medio;
        case Medio::Id:
            if (medio.size() != kDigitosId || !hex_minuscula(medio))
                return std::nullopt;
            return medio;
        case Medio::Nada:
            if (!medio.empty())
                return std::nullopt;
            return medio;
    }
    return std::nullopt;
}

TemporalPropio::Registro::~Registro() {
    if (!ruta_.empty())
        ::unlink(ruta_.c_str());
}

// A companion a library left beside an unplaced temporary goes before the temporary, then the record.
TemporalPropio::~TemporalPropio() {
    if (fichero_.fd() >= 0 && !companero_.empty())
        quitar_companero(fichero_.path() + std::string(companero_));
}

tl::expected<TemporalPropio, std::string> crear_temporal(const std::string& datos, Temporal tipo, unsigned modo,
                                                         const std::string& carpeta) {
    const TipoTemporal& t = tipo_de(tipo);
    const std::string donde = t.lugar == Lugar::Fuera ? carpeta : carpeta_de_lugar(datos, t.lugar);
    if (t.medio != Medio::Azar || donde.empty())
        return tl::unexpected(texto_error_io(EINVAL));
    // 128 random bits make a clash with any other name practically impossible; a taken name is still skipped,
    // never replaced.
    for (int intento = 0; intento < 4; ++intento) {
        const std::string azar = azar_hex();
        const std::string ruta = unir(donde, fmt::format("{}{}{}", t.prefijo, azar, t.sufijo));
        std::string ruta_registro;
        if (t.lugar == Lugar::Fuera) {
            // The record reaches the disk before the file exists: a stop leaves no file of ours unrecorded.
            const std::string registros = carpeta_de_lugar(datos, Lugar::Registros);
            // A full data folder is named as such: the file itself may be bound for a folder with room.
            if (::mkdir(registros.c_str(), 0700) != 0 && errno != EEXIST)
                return tl::unexpected(texto_error_io_en(errno, datos));
            ruta_registro = unir(registros, azar + std::string(kSufijoRegistro));
            if (auto escrito = base::write_file_durably(ruta_registro, ruta_temporal(ruta_registro), ruta); !escrito)
                return tl::unexpected(texto_error_io_en(escrito.error().err, registros));
        }
        TemporalPropio::Registro registro(ruta_registro);
        auto hecho = base::SaveTemporary::create(ruta, modo);
        if (hecho)
            return TemporalPropio(std::move(registro), std::move(*hecho), t.companero);
        if (hecho.error().err != EEXIST)
            return tl::unexpected(texto_error_io_en(hecho.error().err, donde));
    }
    return tl::unexpected(texto_error_io(EEXIST));
}

Abandono quitar_abandonado(const std::string& ruta, std::string_view companero) {
    const std::string ruta_companero = ruta + std::string(companero);
    base::Descriptor fd(::open(ruta.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        if (errno == ELOOP)
            return Abandono::Ajeno;
        if (errno != ENOENT && errno != ENOTDIR)
            return Abandono::Inaccesible;
        if (!companero.empty())
            quitar_companero(ruta_companero);
        return Abandono::Ausente;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Abandono::Ajeno;
    // A live writer holds its lock until its temporary is placed or removed.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? Abandono::Vivo : Abandono::Ajeno;
    const base::FileIdentity identidad{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    if (base::identity_of_entry(ruta) != identidad)
        return Abandono::Ajeno;
    if (!companero.empty())
        quitar_companero(ruta_companero);
    return ::unlink(ruta.c_str()) == 0 ? Abandono::Quitado : Abandono::Ajeno;
}

}  // namespace vasmir
