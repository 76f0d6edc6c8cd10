// Shared test fixtures: documents from the writer and a private data folder per test.
#include "fixtures.hpp"

#include <cstdlib>

#include "base/sha256.hpp"
#include "qorv/writer.hpp"

namespace pruebas {

std::string bytes_documento(const Doc& doc) {
    auto w = qorv::Writer::create();
    EXPECT_TRUE(w.has_value());
    qorv::Document d;
    d.id = doc.id;
    d.kind = "book";
    d.metadata = doc.metadata;
    d.source_sha256 = std::string(64, 'a');
    d.mime = "application/pdf";
    d.unit_count = doc.unidades;
    d.created = "2026-01-01T00:00:00Z";
    d.updated = "2026-01-01T00:00:00Z";
    d.title = doc.title;
    d.authors = doc.authors;
    d.year = doc.year;
    EXPECT_TRUE(w->set_document(d).has_value());
    for (std::int64_t i = 1; i <= doc.unidades; ++i) {
        qorv::Unit u;
        u.id = "u" + std::to_string(i);
        u.document = doc.id;
        u.ord = i;
        u.anchor = base::Json::object({{"type", "page"}, {"n", i}});
        u.text = "texto de la unidad " + std::to_string(i);
        u.reader = "ocr";
        if (i == 1 && doc.miniatura_tipo) {
            auto ref = w->add_blob("mini", *doc.miniatura_tipo, std::string(doc.miniatura_bytes, '\x89'));
            EXPECT_TRUE(ref.has_value());
            (doc.miniatura_en_image ? u.image : u.thumbnail) = *ref;
        }
        EXPECT_TRUE(w->add_unit(u).has_value());
    }
    for (const std::string& modelo : doc.espacios) {
        EXPECT_TRUE(w->put_space(qorv::Space::make("p", modelo, 4)).has_value());
    }
    if (!doc.relleno.empty()) {
        EXPECT_TRUE(w->add_blob("relleno", "application/octet-stream", doc.relleno).has_value());
    }
    auto image = w->finish();
    EXPECT_TRUE(image.has_value());
    return image.value_or(std::string());
}

std::string imagen_con_blobs(const std::vector<std::array<std::string, 3>>& blobs) {
    auto w = qorv::Writer::create();
    EXPECT_TRUE(w.has_value());
    EXPECT_TRUE(w->set_document(testkit::document_record("d", std::string(64, 'a'))).has_value());
    for (const auto& [clave, mime, datos] : blobs)
        EXPECT_TRUE(w->add_blob(clave, mime, datos).has_value());
    auto bytes = w->finish();
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
}

std::string escribir_documento(const std::string& ruta, const Doc& doc) {
    const std::string bytes = bytes_documento(doc);
    testkit::write_file(ruta, bytes);
    return base::sha256_hex(bytes);
}

ConDatos::ConDatos() {
    ::setenv("XDG_DATA_HOME", tmp.file("xdg").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp.file("no-bus")).c_str(), 1);
    ::unsetenv("QORV_MEDIR");
}

std::unique_ptr<vasmir::Estado> ConDatos::arrancar(std::vector<std::string> argumentos) {
    vasmir::Arranque a;
    a.argumentos = std::move(argumentos);
    auto estado = vasmir::preparar_estado(a);
    EXPECT_TRUE(estado.has_value()) << estado.error();
    return estado ? std::move(*estado) : nullptr;
}

std::string ConDatos::datos() const {
    return tmp.file("xdg") + "/com.brannoch.vasmir";
}

std::string ConDatos::en_datos(const std::string& nombre) const {
    return datos() + "/" + nombre;
}

vasmir::SumideroTrozo SalidaGenerada::sumidero() {
    return [this](std::string_view t) { trozos.emplace_back(t); };
}

std::string SalidaGenerada::juntos() const {
    std::string t;
    for (const auto& trozo : trozos)
        t += trozo;
    return t;
}

vasmir::AjustesGemini ajustes_gemini_cortos() {
    vasmir::AjustesGemini a;
    a.limite = std::chrono::milliseconds(400);
    return a;
}

}  // namespace pruebas
