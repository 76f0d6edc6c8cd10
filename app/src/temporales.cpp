// The table of the program's temporaries at work: the maker (random names, a record in the data folder for
// one made outside it) and the removal of a leftover whose writer is gone.
#include "vasmir/temporales.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/test_control.hpp"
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
void quitar_companero(int carpeta, const std::string& nombre) {
    struct stat st {};
    if (::fstatat(carpeta, nombre.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::unlinkat(carpeta, nombre.c_str(), 0);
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

tl::expected<base::Descriptor, int> abrir_carpeta_sin_enlaces(std::string_view ruta) {
    if (!ruta.starts_with('/'))
        return tl::unexpected(EINVAL);
    // Path descriptors: a folder the user may pass through but not list is still reached.
    base::Descriptor carpeta(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!carpeta.valid())
        return tl::unexpected(errno);
    ruta.remove_prefix(1);
    while (!ruta.empty()) {
        const std::size_t barra = ruta.find('/');
        const std::string componente(ruta.substr(0, barra));
        ruta = barra == std::string_view::npos ? std::string_view() : ruta.substr(barra + 1);
        // "a//b", "a/./b" and "a/../b" are never written by the program; ".." would leave the folder named.
        // A NUL byte would cut the component where the system reads it: "..\0" would pass as a name.
        if (componente.empty() || componente == "." || componente == ".." ||
            componente.find('\0') != std::string::npos || (barra != std::string_view::npos && ruta.empty()))
            return tl::unexpected(EINVAL);
        base::Descriptor siguiente(
            ::openat(carpeta.get(), componente.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!siguiente.valid())
            return tl::unexpected(errno);
        carpeta = std::move(siguiente);
    }
    return carpeta;
}

std::optional<base::Descriptor> abrir_carpeta_propia(const std::string& datos, std::string_view nombre) {
    base::Descriptor raiz(::open(datos.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!raiz.valid())
        return std::nullopt;
    if (nombre.empty())
        return raiz;
    const std::string n(nombre);
    // A link in the place of one of the program's folders would lead start-up into a folder of the user's: it
    // is not opened (start-up says so once, see `decir_carpetas_no_reales`).
    base::Descriptor carpeta(::openat(raiz.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (carpeta.valid())
        return carpeta;
    return std::nullopt;
}

void decir_carpetas_no_reales(const std::string& datos, std::initializer_list<std::string_view> nombres) {
    for (std::string_view nombre : nombres) {
        const std::string ruta = unir(datos, nombre);
        struct stat st {};
        if (::lstat(ruta.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            std::fprintf(stderr,
                         "vasmir: %s no es una carpeta sino un enlace u otro fichero; el arranque no toca nada a "
                         "través de él\n",
                         ruta.c_str());
    }
}

std::optional<base::Descriptor> abrir_carpeta_propia(const std::string& datos, Lugar lugar) {
    switch (lugar) {
        case Lugar::Datos:
            return abrir_carpeta_propia(datos, std::string_view());
        case Lugar::Ficheros:
            return abrir_carpeta_propia(datos, kCarpetaFicheros);
        case Lugar::Anotaciones:
            return abrir_carpeta_propia(datos, kCarpetaAnotaciones);
        case Lugar::Registros:
            return abrir_carpeta_propia(datos, kCarpetaRegistros);
        case Lugar::Fuera:
            break;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> leer_numero(std::string_view texto) {
    std::uint64_t n = 0;
    const auto [fin, error] = std::from_chars(texto.data(), texto.data() + texto.size(), n);
    if (texto.empty() || error != std::errc() || fin != texto.data() + texto.size())
        return std::nullopt;
    return n;
}

std::string texto_identidad(const base::FileIdentity& identidad) {
    return fmt::format("{} {}", identidad.device, identidad.inode);
}

std::optional<base::FileIdentity> leer_identidad(std::string_view texto) {
    const std::size_t blanco = texto.find(' ');
    if (blanco == std::string_view::npos)
        return std::nullopt;
    const auto dispositivo = leer_numero(texto.substr(0, blanco));
    const auto inodo = leer_numero(texto.substr(blanco + 1));
    if (!dispositivo || !inodo)
        return std::nullopt;
    return base::FileIdentity{*dispositivo, *inodo};
}

std::int64_t modificado_de(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::optional<std::int64_t> nacimiento_de(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx) != 0 || (stx.stx_mask & STATX_BTIME) == 0)
        return std::nullopt;
    return static_cast<std::int64_t>(stx.stx_btime.tv_sec) * 1000000000 + stx.stx_btime.tv_nsec;
}

Huella huella_de(const struct stat& st) {
    return Huella{{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                  static_cast<std::uint64_t>(st.st_size),
                  modificado_de(st)};
}

std::string texto_huella(const Huella& huella) {
    return fmt::format("{} {} {}", texto_identidad(huella.identidad), huella.bytes, huella.modificado);
}

std::optional<Huella> leer_huella(std::string_view texto) {
    // "{device} {inode} {size} {time}": the identity is the first two numbers.
    const std::size_t tercero = texto.find(' ', texto.find(' ') + 1);
    if (texto.find(' ') == std::string_view::npos || tercero == std::string_view::npos)
        return std::nullopt;
    const std::size_t cuarto = texto.find(' ', tercero + 1);
    if (cuarto == std::string_view::npos)
        return std::nullopt;
    const auto identidad = leer_identidad(texto.substr(0, tercero));
    const auto bytes = leer_numero(texto.substr(tercero + 1, cuarto - tercero - 1));
    const auto modificado = leer_numero(texto.substr(cuarto + 1));
    if (!identidad || !bytes || !modificado ||
        *modificado > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return Huella{*identidad, *bytes, static_cast<std::int64_t>(*modificado)};
}

namespace {

// A mark as a record writes it: "{device} {inode} {birth}", "-" for no birth time.
std::string texto_marca(const MarcaTemporal& m) {
    return fmt::format("{} {}", texto_identidad(m.identidad), m.nacimiento ? std::to_string(*m.nacimiento) : "-");
}

// The mark of `texto_marca`; none for any other text.
std::optional<MarcaTemporal> leer_marca(std::string_view texto) {
    const std::size_t blanco = texto.rfind(' ');
    if (blanco == std::string_view::npos)
        return std::nullopt;
    const auto identidad = leer_identidad(texto.substr(0, blanco));
    const std::string_view nacimiento = texto.substr(blanco + 1);
    if (!identidad)
        return std::nullopt;
    MarcaTemporal marca{*identidad, std::nullopt};
    if (nacimiento != "-") {
        const auto n = leer_numero(nacimiento);
        if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        marca.nacimiento = static_cast<std::int64_t>(*n);
    }
    return marca;
}

// The endings of the companions SQLite makes beside a database by its name.
bool es_final_de_companero(std::string_view final) {
    return final == "-journal" || final == "-wal" || final == "-shm";
}

}  // namespace

std::string escribir_registro(const TextoRegistro& registro) {
    std::string out = registro.marca ? texto_marca(*registro.marca) : std::string("-");
    out += '\n';
    for (const auto& [final, marca] : registro.companeros)
        out += fmt::format("+{} {}\n", final, texto_marca(marca));
    return out + registro.ruta;
}

std::optional<TextoRegistro> leer_registro(std::string_view texto) {
    std::size_t salto = texto.find('\n');
    if (salto == std::string_view::npos)
        return std::nullopt;
    const std::string_view cabeza = texto.substr(0, salto);
    texto.remove_prefix(salto + 1);
    TextoRegistro out;
    // "+{ending} {mark}" lines: a path the program writes starts with "/", so it is never taken for one.
    while (texto.starts_with('+')) {
        salto = texto.find('\n');
        if (salto == std::string_view::npos)
            return std::nullopt;
        const std::string_view linea = texto.substr(1, salto - 1);
        const std::size_t blanco = linea.find(' ');
        const std::optional<MarcaTemporal> marca =
            blanco == std::string_view::npos ? std::nullopt : leer_marca(linea.substr(blanco + 1));
        if (!marca || !es_final_de_companero(linea.substr(0, blanco)))
            return std::nullopt;
        out.companeros.emplace_back(std::string(linea.substr(0, blanco)), *marca);
        texto.remove_prefix(salto + 1);
    }
    out.ruta = std::string(texto);
    // A path the program writes is absolute and holds no NUL byte (which would cut it where the system
    // reads it).
    if (!out.ruta.starts_with('/') || out.ruta.find('\0') != std::string::npos)
        return std::nullopt;
    if (cabeza == "-")
        return out;
    // "{device} {inode} {birth}": a record of two numbers is of an older program and proves less.
    if (cabeza.find(' ') == cabeza.rfind(' '))
        return std::nullopt;
    out.marca = leer_marca(cabeza);
    if (!out.marca)
        return std::nullopt;
    return out;
}

TemporalPropio::Registro::~Registro() {
    if (!ruta_.empty())
        ::unlink(ruta_.c_str());
}

// A companion a library left beside an unplaced temporary goes before the temporary, then the record.
TemporalPropio::~TemporalPropio() {
    if (fichero_.fd() >= 0 && !companero_.empty())
        quitar_companero(AT_FDCWD, fichero_.path() + std::string(companero_));
}

int TemporalPropio::hacer_companero(const std::string& ruta) {
    if (companero_.empty() || ruta != fichero_.path() + std::string(companero_))
        return EINVAL;
    if (registro_.ruta().empty())
        return 0;
    // Made unnamed and recorded before it has its name (see SaveTemporary::create): the record proves it ours
    // from the moment anyone can meet it, and it goes, proven, whatever became of the temporary.
    const std::string& ruta_registro = registro_.ruta();
    TextoRegistro texto = texto_;
    auto hecho = base::SaveTemporary::create(ruta, 0600, [&](int fd, bool) {
        const auto identidad = base::identity_of(fd);
        if (!identidad)
            return errno;
        texto.companeros.emplace_back(std::string(companero_), MarcaTemporal{*identidad, nacimiento_de(fd)});
        auto escrito = base::write_file_durably(ruta_registro, ruta_temporal(ruta_registro), escribir_registro(texto));
        return escrito ? 0 : escrito.error().err;
    });
    if (!hecho)
        return hecho.error().err != 0 ? hecho.error().err : EIO;
    texto_ = std::move(texto);
    companeros_.push_back(std::move(*hecho));
    base::test_control::step("temporal: compañero");
    return 0;
}

tl::expected<TemporalPropio, std::string> crear_temporal(const std::string& datos, Temporal tipo, unsigned modo,
                                                         const std::string& carpeta) {
    const TipoTemporal& t = tipo_de(tipo);
    std::string donde = t.lugar == Lugar::Fuera ? carpeta : carpeta_de_lugar(datos, t.lugar);
    if (t.medio != Medio::Azar || donde.empty())
        return tl::unexpected(base::os_error_text(EINVAL));
    if (t.lugar == Lugar::Fuera) {
        // The record names the folder as start-up will reach it: absolute, without "..", without links.
        char* real = ::realpath(donde.c_str(), nullptr);
        if (real == nullptr)
            return tl::unexpected(texto_error_io_en(errno, donde));
        donde = real;
        std::free(real);
    }
    const std::string registros = carpeta_de_lugar(datos, Lugar::Registros);
    // 128 random bits make a clash with any other name practically impossible; a taken name is still skipped,
    // never replaced.
    for (int intento = 0; intento < 4; ++intento) {
        const std::string azar = azar_hex();
        const std::string ruta = unir(donde, fmt::format("{}{}{}", t.prefijo, azar, t.sufijo));
        std::string ruta_registro;
        if (t.lugar == Lugar::Fuera) {
            // The record reaches the disk before the file exists: a stop leaves no file of ours unrecorded.
            // A full data folder is named as such: the file itself may be bound for a folder with room.
            if (::mkdir(registros.c_str(), 0700) != 0 && errno != EEXIST)
                return tl::unexpected(texto_error_io_en(errno, datos));
            ruta_registro = unir(registros, azar + std::string(kSufijoRegistro));
            if (auto escrito = base::write_file_durably(ruta_registro, ruta_temporal(ruta_registro),
                                                        escribir_registro({std::nullopt, ruta, {}}));
                !escrito)
                return tl::unexpected(texto_error_io_en(escrito.error().err, registros));
        }
        TemporalPropio::Registro registro(ruta_registro);
        // Then the record names the very file, by its identity and birth time, before the file has its name:
        // start-up removes that file only, never a file put later at its name or given its inode.
        int err_registro = 0;
        TextoRegistro texto{std::nullopt, ruta, {}};
        const auto registrar = [&](int fd, bool) {
            const auto identidad = base::identity_of(fd);
            if (!identidad)
                return err_registro = errno;
            texto.marca = MarcaTemporal{*identidad, nacimiento_de(fd)};
            if (auto escrito =
                    base::write_file_durably(ruta_registro, ruta_temporal(ruta_registro), escribir_registro(texto));
                !escrito)
                return err_registro = escrito.error().err;
            return 0;
        };
        auto hecho = t.lugar == Lugar::Fuera ? base::SaveTemporary::create(ruta, modo, registrar)
                                             : base::SaveTemporary::create(ruta, modo);
        if (!hecho) {
            // Without its record the file is not made (it never had a name, or it was removed at once).
            if (hecho.error().step == "record")
                return tl::unexpected(texto_error_io_en(err_registro, registros));
            if (hecho.error().err != EEXIST)
                return tl::unexpected(texto_error_io_en(hecho.error().err, donde));
            continue;
        }
        return TemporalPropio(std::move(registro), std::move(*hecho), t.companero, azar, std::move(texto));
    }
    return tl::unexpected(base::os_error_text(EEXIST));
}

Abandono quitar_abandonado(int carpeta, std::string_view nombre, std::string_view companero,
                           const std::optional<MarcaTemporal>& marca) {
    const std::string n(nombre);
    base::Descriptor fd(::openat(carpeta, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return Abandono::Ausente;
        if (errno == ELOOP || errno == ENXIO)
            return Abandono::Ajeno;
        return Abandono::Inaccesible;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Abandono::Ajeno;
    const base::FileIdentity hallada{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    // A file put at a recorded name after the temporary was placed or removed is another file: it stays. So
    // does one given the temporary's freed inode, which was born later.
    const std::optional<std::int64_t> nacido = marca ? nacimiento_de(fd.get()) : std::nullopt;
    if (marca && (marca->identidad != hallada || (marca->nacimiento && nacido && *nacido != *marca->nacimiento)))
        return Abandono::Ajeno;
    // A live writer holds its lock until its temporary is placed or removed.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? Abandono::Vivo : Abandono::Ajeno;
    // Where no birth time is kept (by the file system, or in the record), a file at the recorded inode cannot be
    // told from the temporary, and it stays.
    if (marca && (!marca->nacimiento || !nacido))
        return Abandono::Ajeno;
    struct stat entrada {};
    if (::fstatat(carpeta, n.c_str(), &entrada, AT_SYMLINK_NOFOLLOW) != 0 || entrada.st_dev != st.st_dev ||
        entrada.st_ino != st.st_ino)
        return Abandono::Ajeno;
    // The companion goes first: a stop in between leaves the temporary, which the next start removes with it.
    if (!companero.empty())
        quitar_companero(carpeta, n + std::string(companero));
    if (::unlinkat(carpeta, n.c_str(), 0) == 0)
        return Abandono::Quitado;
    // A read-only folder (or a disk that went away meanwhile): the file stays, and so must what proves it ours.
    return errno == ENOENT ? Abandono::Ausente : Abandono::Inaccesible;
}

}  // namespace vasmir
