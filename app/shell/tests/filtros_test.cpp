// The window's dialog filters: a GTK file filter built from `patron_sin_caja` takes its extension in any
// letter case, and only that extension.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <string>

#include "vasmir/shell/filtros.hpp"

namespace {

// Whether a GTK filter with the patterns of `extensiones` takes a file named `nombre`.
bool acepta(std::initializer_list<const char*> extensiones, const char* nombre) {
    GtkFileFilter* filtro = gtk_file_filter_new();
    g_object_ref_sink(filtro);
    for (const char* e : extensiones)
        gtk_file_filter_add_pattern(filtro, vasmir::shell::patron_sin_caja(e).c_str());
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = nombre;
    const bool si = gtk_file_filter_filter(filtro, &info) != FALSE;
    g_object_unref(filtro);
    return si;
}

TEST(FiltrosDialogo, ExtensionInAnyLetterCase) {
    EXPECT_EQ(vasmir::shell::patron_sin_caja("qorv"), "*.[qQ][oO][rR][vV]");
    struct Caso {
        const char* nombre;
        bool aceptado;
    };
    const Caso casos[] = {
        {"libro.qorv", true}, {"LIBRO.QORV", true},   {"Libro.QoRv", true}, {"libro.qorv.gz", true}, {"libro.GZ", true},
        {"libro.qor", false}, {"libro.qorvx", false}, {"qorv", false},      {"libro.txt", false},
    };
    for (const auto& c : casos)
        EXPECT_EQ(acepta({"qorv", "gz"}, c.nombre), c.aceptado) << c.nombre;
}

TEST(FiltrosDialogo, GlobCharactersMatchThemselves) {
    EXPECT_TRUE(acepta({"qorvl.json"}, "coleccion.QORVL.JSON"));
    EXPECT_FALSE(acepta({"qorvl.json"}, "coleccion.qorvlxjson"));
    EXPECT_TRUE(acepta({"a*b"}, "x.A*B"));
    EXPECT_FALSE(acepta({"a*b"}, "x.aXXb"));
    EXPECT_TRUE(acepta({"c?"}, "x.C?"));
    EXPECT_FALSE(acepta({"c?"}, "x.cd"));
    EXPECT_TRUE(acepta({"[x"}, "y.[X"));
}

}  // namespace
