// The asset build step: compresses every file of a folder with brotli (quality 11, window 22) into a C++
// source holding the table, identical contents stored once, and writes the manifest of each key, its plain
// size and its SHA-256.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "base/sha256.hpp"

namespace fs = std::filesystem;

namespace {

// The whole file, or nothing when it cannot be read.
bool leer(const fs::path& ruta, std::string& salida) {
    std::ifstream f(ruta, std::ios::binary);
    if (!f)
        return false;
    salida.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

// The brotli stream of `datos` at quality 11, window 22.
std::string comprimir(const std::string& datos) {
    std::string salida(std::max<std::size_t>(BrotliEncoderMaxCompressedSize(datos.size()), 64), '\0');
    std::size_t n = salida.size();
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, datos.size(),
                               reinterpret_cast<const std::uint8_t*>(datos.data()), &n,
                               reinterpret_cast<std::uint8_t*>(salida.data())))
        return {};
    salida.resize(n);
    return salida;
}

// A C++ string literal of any bytes (every byte as a three-digit octal escape), in lines of 32 bytes.
void literal(std::ostream& o, const std::string& bytes) {
    static const char kOctal[] = "01234567";
    o << '"';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        o << '\\' << kOctal[b >> 6] << kOctal[(b >> 3) & 7] << kOctal[b & 7];
        if (i % 32 == 31 && i + 1 < bytes.size())
            o << "\"\n    \"";
    }
    o << '"';
}

}  // namespace

// empaquetar FOLDER OUT.cpp MANIFEST FUNCTION
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "uso: empaquetar CARPETA SALIDA.cpp MANIFIESTO FUNCION\n");
        return 2;
    }
    const fs::path carpeta = argv[1];
    std::map<std::string, fs::path> ficheros;  // key -> file, in key order
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(carpeta, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        const std::string clave = "/" + fs::relative(it->path(), carpeta).generic_string();
        if (clave.find_first_of("\t\n\r") != std::string::npos) {
            std::fprintf(stderr, "empaquetar: nombre no válido: %s\n", clave.c_str());
            return 1;
        }
        ficheros[clave] = it->path();
    }
    if (ec) {
        std::fprintf(stderr, "empaquetar: %s: %s\n", carpeta.c_str(), ec.message().c_str());
        return 1;
    }

    std::map<std::string, std::size_t> indice;  // plain contents -> index of its compressed stream
    std::vector<std::string> comprimidos;
    std::ostringstream entradas, manifiesto;
    for (const auto& [clave, ruta] : ficheros) {
        std::string datos;
        if (!leer(ruta, datos)) {
            std::fprintf(stderr, "empaquetar: no se puede leer %s\n", ruta.c_str());
            return 1;
        }
        auto [it, nuevo] = indice.try_emplace(datos, comprimidos.size());
        if (nuevo) {
            comprimidos.push_back(comprimir(datos));
            if (comprimidos.back().empty()) {
                std::fprintf(stderr, "empaquetar: brotli falló con %s\n", ruta.c_str());
                return 1;
            }
        }
        entradas << "    {std::string_view(";
        literal(entradas, clave);
        entradas << ", " << clave.size() << "), " << datos.size() << "u, " << it->second << "u},\n";
        manifiesto << clave << '\t' << datos.size() << '\t' << base::sha256_hex(datos) << '\n';
    }

    std::ostringstream fuente;
    fuente << "// Written by the asset build step from " << carpeta.generic_string() << "; do not edit.\n"
           << "#include \"vasmir/shell/activos.hpp\"\n\nnamespace {\n\n"
           << "const std::string_view kContenidos[] = {\n";
    for (const auto& c : comprimidos) {
        fuente << "    std::string_view(";
        literal(fuente, c);
        fuente << ", " << c.size() << "),\n";
    }
    if (comprimidos.empty())
        fuente << "    std::string_view(),\n";
    fuente << "};\n\nconst vasmir::shell::EntradaComprimida kEntradas[] = {\n" << entradas.str();
    if (ficheros.empty())
        fuente << "    {std::string_view(), 0u, 0u},\n";
    fuente << "};\n\n}  // namespace\n\n"
           << "const vasmir::shell::TablaComprimida& " << argv[4] << "() {\n"
           << "    static const vasmir::shell::TablaComprimida tabla{std::span(kEntradas, " << ficheros.size()
           << "), std::span(kContenidos, " << comprimidos.size() << ")};\n"
           << "    return tabla;\n}\n";

    // Written only when changed, so an unchanged folder rebuilds nothing.
    auto escribir = [](const char* ruta, const std::string& texto) {
        std::string actual;
        if (leer(ruta, actual) && actual == texto)
            return true;
        std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
        f << texto;
        return static_cast<bool>(f);
    };
    if (!escribir(argv[2], fuente.str()) || !escribir(argv[3], manifiesto.str())) {
        std::fprintf(stderr, "empaquetar: no se puede escribir la salida\n");
        return 1;
    }
    return 0;
}
