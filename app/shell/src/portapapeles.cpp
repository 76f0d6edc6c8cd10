// The window's side of the system clipboard and of drags. The page's copies reach the clipboard through the
// shell, since WebKit refuses a page's write that comes after an await; and nothing the web view hands to
// another program may hold the loopback server's token (an address with it lets any program read the user's
// open documents): clipboards and drag targets that do are replaced.
#include "portapapeles.hpp"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "vasmir/shell/direcciones_fuera.hpp"

namespace vasmir::shell {

namespace {

// What the window itself put on a clipboard: plain text and, when given, its HTML form.
struct Contenido {
    std::string texto;
    std::optional<std::string> html;
};

// The targets: UTF-8 bytes as they are (UTF8_STRING and "text/plain", which other programs read as UTF-8
// whatever this process's locale), GTK's conversions for the older text targets, and the HTML form.
enum : guint { kDestinoUtf8 = 1, kDestinoTexto = 2, kDestinoHtml = 3 };

// Marks the owner objects of the window's own clipboard contents.
GQuark marca_propia() {
    return g_quark_from_static_string("vasmir-portapapeles");
}

// Whether the clipboard's contents are the window's own (set by `poner`), not WebKit's.
bool es_propio(GtkClipboard* portapapeles) {
    GObject* dueno = gtk_clipboard_get_owner(portapapeles);
    return dueno != nullptr && g_object_get_qdata(dueno, marca_propia()) != nullptr;
}

// Puts `contenido` on `portapapeles`, owned by a marked object that lives until GTK clears it.
bool poner(GtkClipboard* portapapeles, Contenido contenido) {
    GtkTargetList* lista = gtk_target_list_new(nullptr, 0);
    for (const char* nombre : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain"})
        gtk_target_list_add(lista, gdk_atom_intern_static_string(nombre), 0, kDestinoUtf8);
    for (const char* nombre : {"STRING", "TEXT", "COMPOUND_TEXT"})
        gtk_target_list_add(lista, gdk_atom_intern_static_string(nombre), 0, kDestinoTexto);
    if (contenido.html)
        gtk_target_list_add(lista, gdk_atom_intern_static_string("text/html"), 0, kDestinoHtml);
    gint n = 0;
    GtkTargetEntry* destinos = gtk_target_table_new_from_list(lista, &n);
    gtk_target_list_unref(lista);
    GObject* dueno = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_set_qdata_full(dueno, marca_propia(), new Contenido(std::move(contenido)),
                            [](gpointer p) { delete static_cast<Contenido*>(p); });
    const gboolean hecho = gtk_clipboard_set_with_owner(
        portapapeles, destinos, static_cast<guint>(n),
        [](GtkClipboard*, GtkSelectionData* datos, guint info, gpointer dueno) {
            const auto* c = static_cast<const Contenido*>(g_object_get_qdata(G_OBJECT(dueno), marca_propia()));
            if (c == nullptr)
                return;
            if (info == kDestinoHtml && c->html) {
                gtk_selection_data_set(datos, gdk_atom_intern_static_string("text/html"), 8,
                                       reinterpret_cast<const guchar*>(c->html->data()),
                                       static_cast<gint>(c->html->size()));
            } else if (info == kDestinoUtf8) {
                gtk_selection_data_set(datos, gtk_selection_data_get_target(datos), 8,
                                       reinterpret_cast<const guchar*>(c->texto.data()),
                                       static_cast<gint>(c->texto.size()));
            } else {
                gtk_selection_data_set_text(datos, c->texto.data(), static_cast<gint>(c->texto.size()));
            }
        },
        // Cleared when another owner takes the clipboard: the owner goes with its contents.
        [](GtkClipboard*, gpointer dueno) { g_object_unref(G_OBJECT(dueno)); }, dueno);
    gtk_target_table_free(destinos, n);
    if (!hecho) {
        g_object_unref(dueno);
        return false;
    }
    // A clipboard manager, where there is one, keeps the text after the window closes.
    gtk_clipboard_set_can_store(portapapeles, nullptr, 0);
    return true;
}

// One check of a clipboard WebKit has just taken: its targets, read one after another.
struct Revision {
    GtkClipboard* portapapeles;
    std::string token;
    std::vector<GdkAtom> destinos;
    std::size_t siguiente = 0;
    bool con_token = false;
};

// Whether a target is one whose contents are read for the token: every target but images and GTK's own.
bool se_revisa(GdkAtom destino) {
    gchar* nombre = gdk_atom_name(destino);
    const std::string_view n = nombre != nullptr ? nombre : "";
    const bool revisar = !(n.starts_with("image/") || n == "TARGETS" || n == "TIMESTAMP" || n == "MULTIPLE" ||
                           n == "SAVE_TARGETS" || n == "DELETE");
    g_free(nombre);
    return revisar;
}

void revisar_siguiente(std::unique_ptr<Revision> r);

// The end of a check: a clipboard holding the token gets its plain text instead, or is emptied when even that
// holds it.
void terminar_revision(std::unique_ptr<Revision> r) {
    if (!r->con_token || es_propio(r->portapapeles))
        return;
    // The clipboard is read before the check is handed over: an argument's order of evaluation is not fixed.
    GtkClipboard* portapapeles = r->portapapeles;
    gtk_clipboard_request_text(
        portapapeles,
        [](GtkClipboard* portapapeles, const gchar* texto, gpointer p) {
            std::unique_ptr<Revision> r(static_cast<Revision*>(p));
            if (es_propio(portapapeles))
                return;
            std::string plano = texto != nullptr ? texto : "";
            if (lleva_token(plano, r->token) || !poner(portapapeles, Contenido{std::move(plano), std::nullopt}))
                gtk_clipboard_clear(portapapeles);
        },
        r.release());
}

// Reads the next target of a check, or ends it.
void revisar_siguiente(std::unique_ptr<Revision> r) {
    while (r->siguiente < r->destinos.size() && !se_revisa(r->destinos[r->siguiente]))
        ++r->siguiente;
    if (r->con_token || r->siguiente >= r->destinos.size()) {
        terminar_revision(std::move(r));
        return;
    }
    const GdkAtom destino = r->destinos[r->siguiente++];
    GtkClipboard* portapapeles = r->portapapeles;
    gtk_clipboard_request_contents(
        portapapeles, destino,
        [](GtkClipboard*, GtkSelectionData* datos, gpointer p) {
            std::unique_ptr<Revision> r(static_cast<Revision*>(p));
            const gint largo = gtk_selection_data_get_length(datos);
            if (largo > 0) {
                const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(datos));
                r->con_token = lleva_token(std::string_view(bytes, static_cast<std::size_t>(largo)), r->token);
            }
            revisar_siguiente(std::move(r));
        },
        r.release());
}

// A clipboard changed hands: unless the window put it there, its targets are checked for the token.
void al_cambiar_dueno(GtkClipboard* portapapeles, GdkEvent*, gpointer p) {
    if (es_propio(portapapeles))
        return;
    auto* token = static_cast<std::string*>(p);
    gtk_clipboard_request_targets(
        portapapeles,
        [](GtkClipboard* portapapeles, GdkAtom* destinos, gint n, gpointer p) {
            if (destinos == nullptr || n <= 0) {
                delete static_cast<std::string*>(p);
                return;
            }
            auto r = std::make_unique<Revision>();
            r->portapapeles = portapapeles;
            r->token = std::move(*static_cast<std::string*>(p));
            delete static_cast<std::string*>(p);
            r->destinos.assign(destinos, destinos + n);
            revisar_siguiente(std::move(r));
        },
        new std::string(*token));
}

// Runs after WebKit has filled a drag target for another program: a target holding the token is emptied.
void al_dar_arrastre(GtkWidget*, GdkDragContext*, GtkSelectionData* datos, guint, guint, gpointer p) {
    const gint largo = gtk_selection_data_get_length(datos);
    if (largo <= 0)
        return;
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(datos));
    if (lleva_token(std::string_view(bytes, static_cast<std::size_t>(largo)), *static_cast<std::string*>(p))) {
        static const guchar kNada[] = "";
        gtk_selection_data_set(datos, gtk_selection_data_get_target(datos), 8, kNada, 0);
    }
}

}  // namespace

bool escribir_portapapeles(std::string texto, std::optional<std::string> html) {
    return poner(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), Contenido{std::move(texto), std::move(html)});
}

void vigilar_salidas(GtkWidget* vista, std::string token) {
    // Lives as long as the program: the handlers may run until the end.
    auto* guardado = new std::string(std::move(token));
    for (GdkAtom seleccion : {GDK_SELECTION_CLIPBOARD, GDK_SELECTION_PRIMARY}) {
        g_signal_connect(gtk_clipboard_get(seleccion), "owner-change", G_CALLBACK(al_cambiar_dueno), guardado);
    }
    g_signal_connect_after(vista, "drag-data-get", G_CALLBACK(al_dar_arrastre), guardado);
}

}  // namespace vasmir::shell
