// The desktop window on GTK 3 and WebKitGTK 4.1: the page and its images from the `vasmir://app/` scheme, the
// commands through the "vasmir" script message handler, channel messages pushed into the page, the page's
// copies, file dialogs and the test mode.
#include "vasmir/shell/ventana.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <cairo.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vasmir/comandos.hpp"
#include "vasmir/estado.hpp"
#include "vasmir/recursos.hpp"
#include "vasmir/shell/aceleracion.hpp"
#include "vasmir/shell/activos.hpp"
#include "vasmir/shell/dialogos.hpp"
#include "vasmir/shell/direcciones_fuera.hpp"
#include "vasmir/shell/filtros.hpp"
#include "vasmir/shell/navegacion.hpp"

#include "portapapeles.hpp"

namespace vasmir::shell {

namespace {

constexpr std::string_view kOrigen = "vasmir://app";
constexpr int kAncho = 1320;
constexpr int kAlto = 860;
constexpr int kAnchoMinimo = 380;
constexpr int kAltoMinimo = 480;

// The paper colour the window and the web view show before the page draws.
constexpr GdkRGBA kPapel{245.0 / 255.0, 240.0 / 255.0, 232.0 / 255.0, 1.0};

// A JSON string literal of a text; invalid UTF-8 becomes U+FFFD.
std::string json_texto(std::string_view texto) {
    return nlohmann::json(std::string(texto)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What the window's callbacks share. Lives until the program ends; `vista` is null once the view is gone,
// and every use of it happens on the GTK main thread.
struct Ventana {
    DatosVentana datos;
    Preparar preparar;
    std::optional<Preparado> preparado;
    GtkApplication* app = nullptr;
    GtkWindow* ventana = nullptr;
    WebKitWebView* vista = nullptr;
    int codigo = 0;
};

// In test mode, a script at the start of each page copies its console lines to the window, which prints
// them on standard output.
constexpr const char* kConsola = R"((() => {
    const manejador = window.webkit.messageHandlers.vasmir;
    for (const nivel of ["log", "info", "warn", "error", "debug"]) {
        const original = console[nivel].bind(console);
        console[nivel] = (...partes) => {
            original(...partes);
            try {
                manejador.postMessage({ consola: partes.map(String).join(" ") });
            } catch (e) {}
        };
    }
})();)";

// Runs `fn` on the GTK main thread (at once when already there), in the order of the calls made from one
// thread.
template <typename F>
void en_hilo_principal(F fn) {
    auto* caja = new F(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<F*>(p))();
            return G_SOURCE_REMOVE;
        },
        caja, [](gpointer p) { delete static_cast<F*>(p); });
}

// The reply of one page message, answered once on the main thread with the JSON text of the answer.
class Respuesta {
public:
    Respuesta(WebKitScriptMessageReply* reply, JSCContext* contexto)
        : reply_(webkit_script_message_reply_ref(reply)), contexto_(JSC_CONTEXT(g_object_ref(contexto))) {}
    Respuesta(const Respuesta&) = delete;
    Respuesta& operator=(const Respuesta&) = delete;
    ~Respuesta() {
        if (reply_ != nullptr) {
            webkit_script_message_reply_return_error_message(reply_, "sin respuesta");
            webkit_script_message_reply_unref(reply_);
        }
        g_object_unref(contexto_);
    }

    // Answers with the text; main thread only.
    void responder(const std::string& texto) {
        if (reply_ == nullptr)
            return;
        JSCValue* valor = jsc_value_new_string(contexto_, texto.c_str());
        webkit_script_message_reply_return_value(reply_, valor);
        g_object_unref(valor);
        webkit_script_message_reply_unref(reply_);
        reply_ = nullptr;
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* contexto_;
};

// Answers a reply from any thread: the answer is handed to the main thread.
void responder_desde(std::shared_ptr<Respuesta> respuesta, std::string texto) {
    en_hilo_principal(
        [respuesta = std::move(respuesta), texto = std::move(texto)]() mutable { respuesta->responder(texto); });
}

// Pushes one channel line into the page: the function body is fixed, the line travels as an argument.
void entregar(Ventana* v, const std::string& linea) {
    if (v->vista == nullptr)
        return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "c", g_variant_new_string(linea.c_str()));
    webkit_web_view_call_async_javascript_function(
        v->vista, "window.vasmirNativo._entregar(JSON.parse(c));", -1, g_variant_builder_end(&b), nullptr, nullptr,
        nullptr,
        [](GObject* origen, GAsyncResult* resultado, gpointer) {
            GError* error = nullptr;
            JSCValue* valor =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(origen), resultado, &error);
            if (valor != nullptr)
                g_object_unref(valor);
            if (error != nullptr)
                g_error_free(error);  // a page that went away drops its messages
        },
        nullptr);
}

// The desktop transport of one command call: messages and end marks pushed into the page, then the reply.
class SalidaVentana final : public Salida {
public:
    SalidaVentana(Ventana* ventana, std::shared_ptr<Respuesta> respuesta)
        : ventana_(ventana), respuesta_(std::move(respuesta)) {}
    // The reply is let go on the main thread, where WebKit's objects live.
    ~SalidaVentana() override {
        en_hilo_principal([respuesta = std::move(respuesta_)] {});
    }

    bool mensaje(std::uint64_t canal, std::uint64_t indice, std::string_view json) override {
        empujar(fmt::format(R"({{"canal":{},"indice":{},"mensaje":{}}})", canal, indice, json));
        return true;
    }
    bool fin(std::uint64_t canal, std::uint64_t indice) override {
        empujar(fmt::format(R"({{"canal":{},"fin":{}}})", canal, indice));
        return true;
    }
    // The page takes one text: the envelope goes in front of the answer in its own buffer, which moves the text
    // (or, when the buffer is full, copies it into a new one), before the web view copies it into a page string.
    void exito(std::string json) override {
        json.insert(0, "{\"ok\":");
        json += '}';
        responder_desde(respuesta_, std::move(json));
    }
    void fallo(std::string texto) override { responder_desde(respuesta_, "{\"error\":" + json_texto(texto) + "}"); }

private:
    void empujar(std::string linea) {
        Ventana* v = ventana_;
        en_hilo_principal([v, linea = std::move(linea)] { entregar(v, linea); });
    }

    Ventana* ventana_;
    std::shared_ptr<Respuesta> respuesta_;
};

// The dialog options of a page message: {multiple, filtros:[{nombre, extensiones}], ruta}.
OpcionesDialogo leer_opciones(const nlohmann::json& j) {
    OpcionesDialogo o;
    if (!j.is_object())
        return o;
    if (auto it = j.find("multiple"); it != j.end() && it->is_boolean())
        o.multiple = it->get<bool>();
    if (auto it = j.find("ruta"); it != j.end() && it->is_string())
        o.ruta = it->get<std::string>();
    if (auto it = j.find("filtros"); it != j.end() && it->is_array()) {
        for (const auto& f : *it) {
            if (!f.is_object())
                continue;
            Filtro filtro;
            if (auto n = f.find("nombre"); n != f.end() && n->is_string())
                filtro.nombre = n->get<std::string>();
            if (auto e = f.find("extensiones"); e != f.end() && e->is_array()) {
                for (const auto& x : *e) {
                    if (x.is_string())
                        filtro.extensiones.push_back(x.get<std::string>());
                }
            }
            o.filtros.push_back(std::move(filtro));
        }
    }
    return o;
}

// The save answer: the path is granted to the next write before the page hears of it.
std::string respuesta_guardar(Ventana* v, const std::optional<std::string>& ruta) {
    if (!ruta)
        return R"({"ok":null})";
    if (v->preparado && v->preparado->estado)
        conceder_ruta_guardar(*v->preparado->estado, *ruta);
    return "{\"ok\":" + json_texto(*ruta) + "}";
}

// The open answer: the list of paths, or null when cancelled.
std::string respuesta_abrir(const std::optional<std::vector<std::string>>& rutas) {
    if (!rutas)
        return R"({"ok":null})";
    nlohmann::json lista = nlohmann::json::array();
    for (const auto& r : *rutas)
        lista.push_back(r);
    return "{\"ok\":" + lista.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

struct DialogoAbierto {
    Ventana* ventana;
    bool guardar;
    std::shared_ptr<Respuesta> respuesta;
};

// A file dialog without a nested loop: it answers the page when the person closes it.
void abrir_dialogo_nativo(Ventana* v, bool guardar, const OpcionesDialogo& o, std::shared_ptr<Respuesta> respuesta) {
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(guardar ? "Guardar" : "Abrir", v->ventana,
                                    guardar ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                    guardar ? "_Guardar" : "_Abrir", "_Cancelar");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    if (guardar) {
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    } else {
        gtk_file_chooser_set_select_multiple(fc, o.multiple ? TRUE : FALSE);
    }
    for (const auto& f : o.filtros) {
        GtkFileFilter* filtro = gtk_file_filter_new();
        gtk_file_filter_set_name(filtro, f.nombre.c_str());
        for (const auto& e : f.extensiones)
            gtk_file_filter_add_pattern(filtro, patron_sin_caja(e).c_str());
        gtk_file_chooser_add_filter(fc, filtro);
    }
    if (!o.ruta.empty()) {
        if (g_path_is_absolute(o.ruta.c_str())) {
            if (g_file_test(o.ruta.c_str(), G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_folder(fc, o.ruta.c_str());
            } else {
                gchar* carpeta = g_path_get_dirname(o.ruta.c_str());
                gchar* nombre = g_path_get_basename(o.ruta.c_str());
                gtk_file_chooser_set_current_folder(fc, carpeta);
                if (guardar)
                    gtk_file_chooser_set_current_name(fc, nombre);
                g_free(carpeta);
                g_free(nombre);
            }
        } else if (guardar) {
            gtk_file_chooser_set_current_name(fc, o.ruta.c_str());
        }
    }
    auto* estado = new DialogoAbierto{v, guardar, std::move(respuesta)};
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* dialogo, gint codigo, gpointer p) {
                         std::unique_ptr<DialogoAbierto> e(static_cast<DialogoAbierto*>(p));
                         GtkFileChooser* fc = GTK_FILE_CHOOSER(dialogo);
                         if (e->guardar) {
                             std::optional<std::string> ruta;
                             if (codigo == GTK_RESPONSE_ACCEPT) {
                                 if (gchar* f = gtk_file_chooser_get_filename(fc)) {
                                     ruta = f;
                                     g_free(f);
                                 }
                             }
                             e->respuesta->responder(respuesta_guardar(e->ventana, ruta));
                         } else {
                             std::optional<std::vector<std::string>> rutas;
                             if (codigo == GTK_RESPONSE_ACCEPT) {
                                 rutas.emplace();
                                 GSList* lista = gtk_file_chooser_get_filenames(fc);
                                 for (GSList* l = lista; l != nullptr; l = l->next) {
                                     rutas->emplace_back(static_cast<char*>(l->data));
                                 }
                                 g_slist_free_full(lista, g_free);
                             }
                             e->respuesta->responder(respuesta_abrir(rutas));
                         }
                         g_object_unref(dialogo);
                     }),
                     estado);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

// One dialog request of the page: from the test queue in test mode, else a native dialog.
void dialogo(Ventana* v, std::string_view tipo, const nlohmann::json& opciones, std::shared_ptr<Respuesta> respuesta) {
    const bool guardar = tipo == "guardar";
    if (!guardar && tipo != "abrir") {
        respuesta->responder(R"({"error":"Diálogo desconocido."})");
        return;
    }
    if (v->datos.cola) {
        respuesta->responder(guardar ? respuesta_guardar(v, v->datos.cola->guardar())
                                     : respuesta_abrir(v->datos.cola->abrir()));
        return;
    }
    abrir_dialogo_nativo(v, guardar, leer_opciones(opciones), std::move(respuesta));
}

// The JSON text of a property of a page message; `{}` when absent. A text value is taken as JSON text.
std::string propiedad_json(JSCValue* objeto, const char* nombre) {
    JSCValue* valor = jsc_value_object_get_property(objeto, nombre);
    std::string texto = "{}";
    if (jsc_value_is_string(valor)) {
        gchar* s = jsc_value_to_string(valor);
        texto = s;
        g_free(s);
    } else if (!jsc_value_is_undefined(valor) && !jsc_value_is_null(valor)) {
        if (gchar* s = jsc_value_to_json(valor, 0)) {
            texto = s;
            g_free(s);
        }
    }
    g_object_unref(valor);
    return texto;
}

// A text property of a page message, or nothing.
std::optional<std::string> propiedad_texto(JSCValue* objeto, const char* nombre) {
    JSCValue* valor = jsc_value_object_get_property(objeto, nombre);
    std::optional<std::string> texto;
    if (jsc_value_is_string(valor)) {
        gchar* s = jsc_value_to_string(valor);
        texto = s;
        g_free(s);
    }
    g_object_unref(valor);
    return texto;
}

// Whether a property of a page message is the boolean true.
bool propiedad_verdadera(JSCValue* objeto, const char* nombre) {
    JSCValue* valor = jsc_value_object_get_property(objeto, nombre);
    const bool verdadera = jsc_value_is_boolean(valor) && jsc_value_to_boolean(valor);
    g_object_unref(valor);
    return verdadera;
}

// A message of the page: `{orden, args}` runs a command, `{dialogo, opciones}` a dialog, `{portapapeles, html}`
// a copy to the clipboard.
gboolean al_mensaje(WebKitUserContentManager*, JSCValue* mensaje, WebKitScriptMessageReply* reply, gpointer p) {
    auto* v = static_cast<Ventana*>(p);
    auto respuesta = std::make_shared<Respuesta>(reply, jsc_value_get_context(mensaje));
    if (!jsc_value_is_object(mensaje)) {
        respuesta->responder(R"({"error":"Mensaje no válido."})");
        return TRUE;
    }
    if (auto orden = propiedad_texto(mensaje, "orden")) {
        auto salida = std::make_shared<SalidaVentana>(v, respuesta);
        // A raw byte payload (`bytes` true) is not JSON arguments: no command that takes arguments accepts it.
        Argumentos args = propiedad_verdadera(mensaje, "bytes") ? Argumentos::de_bytes()
                                                                : Argumentos::de_json(propiedad_json(mensaje, "args"));
        if (!despachar_comando(*orden, std::move(args), salida)) {
            respuesta->responder("{\"error\":" + json_texto(texto_orden_no_encontrada(*orden)) + "}");
        }
        return TRUE;
    }
    if (auto tipo = propiedad_texto(mensaje, "dialogo")) {
        auto opciones = nlohmann::json::parse(propiedad_json(mensaje, "opciones"), nullptr, false);
        dialogo(v, *tipo, opciones, std::move(respuesta));
        return TRUE;
    }
    // A copy of the page: the shell writes the clipboard, whatever the page did before asking.
    if (auto texto = propiedad_texto(mensaje, "portapapeles")) {
        const bool hecho = escribir_portapapeles(std::move(*texto), propiedad_texto(mensaje, "html"));
        respuesta->responder(hecho ? R"({"ok":true})" : R"({"ok":false})");
        return TRUE;
    }
    if (auto linea = propiedad_texto(mensaje, "consola"); linea && v->datos.pruebas) {
        std::printf("%s\n", linea->c_str());
        std::fflush(stdout);
        respuesta->responder(R"({"ok":null})");
        return TRUE;
    }
    respuesta->responder(R"({"error":"Mensaje no válido."})");
    return TRUE;
}

// The part of a request's address after "vasmir://app" ("/index.html?pruebas"), or nothing for another host.
std::optional<std::string_view> ruta_de_app(std::string_view uri) {
    if (uri.substr(0, kOrigen.size()) != kOrigen)
        return std::nullopt;
    std::string_view resto = uri.substr(kOrigen.size());
    if (resto.empty())
        return std::string_view("/");
    if (resto[0] != '/' && resto[0] != '?' && resto[0] != '#')
        return std::nullopt;
    return resto;
}

// Whether the request path (query and fragment dropped) is exactly "/nativo.js".
bool es_nativo(std::string_view ruta) {
    const auto corte = ruta.find_first_of("?#");
    return ruta.substr(0, corte) == "/nativo.js";
}

// Ends a request of the app scheme with "not found".
void no_esta(WebKitURISchemeRequest* peticion) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no está");
    webkit_uri_scheme_request_finish_error(peticion, error);
    g_error_free(error);
}

// Writes every byte of `fuente` into `fd` and closes it; stops early when the view closed its end.
void volcar_fuente(std::unique_ptr<FuenteBlob> fuente, int fd) {
    std::vector<char> pieza(kPiezaRecurso);
    std::uint64_t posicion = 0;
    while (posicion < fuente->longitud()) {
        auto leido = fuente->leer(posicion, std::span<char>(pieza.data(), pieza.size()));
        if (!leido || *leido == 0)
            break;
        std::size_t escrito = 0;
        while (escrito < *leido) {
            const ssize_t n = ::write(fd, pieza.data() + escrito, *leido - escrito);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(fd);
                return;
            }
            escrito += static_cast<std::size_t>(n);
        }
        posicion += *leido;
    }
    ::close(fd);
}

// Hands one answer of `servir_recurso` to the view (main thread): status, headers, and the body from its
// text or, for a blob of `largo` bytes, from the read end of a pipe the blob is being written into.
void responder_recurso(WebKitURISchemeRequest* peticion, const RespuestaRecurso& r, int lectura, gint64 largo) {
    GInputStream* flujo = nullptr;
    if (lectura >= 0) {
        flujo = g_unix_input_stream_new(lectura, TRUE);
    } else {
        GBytes* bytes = g_bytes_new(r.texto.data(), r.texto.size());
        largo = static_cast<gint64>(r.texto.size());
        flujo = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* respuesta = webkit_uri_scheme_response_new(flujo, largo);
    g_object_unref(flujo);
    webkit_uri_scheme_response_set_status(respuesta, static_cast<guint>(r.estado), nullptr);
    SoupMessageHeaders* cabeceras = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [nombre, valor] : r.cabeceras) {
        soup_message_headers_append(cabeceras, nombre.c_str(), valor.c_str());
        if (nombre == "content-type")
            webkit_uri_scheme_response_set_content_type(respuesta, valor.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(respuesta, cabeceras);
    webkit_uri_scheme_request_finish_with_response(peticion, respuesta);
    g_object_unref(respuesta);
}

// A `qorv` resource (page images, figures) from the window's own scheme, "vasmir://app/qorv/{id}/{ref}", so
// the page's images carry no token of the loopback server. The handler runs on a thread of its own (a
// document's lock may be busy); the blob streams through a pipe. Audio and video stay on the loopback server:
// the view plays no media from a custom scheme.
void servir_qorv(Ventana* v, WebKitURISchemeRequest* peticion, std::string ruta) {
    std::optional<std::string> rango;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(peticion)) {
        if (const char* r = soup_message_headers_get_one(h, "Range"))
            rango = r;
    }
    auto estado = v->preparado->estado;
    g_object_ref(peticion);
    auto trabajo = [estado = std::move(estado), peticion, ruta = std::move(ruta), rango = std::move(rango)]() mutable {
        auto r = std::make_shared<RespuestaRecurso>(
            servir_recurso(*estado, ruta, rango ? std::optional<std::string_view>(*rango) : std::nullopt, kOrigen));
        // The source stays on this thread; the main thread gets the status, headers and text.
        std::unique_ptr<FuenteBlob> fuente = std::move(r->fuente);
        int tubo[2] = {-1, -1};
        if (fuente && ::pipe2(tubo, O_CLOEXEC) != 0) {
            *r = respuesta_texto(500, "error");
            fuente.reset();
        }
        const gint64 largo = static_cast<gint64>(fuente ? fuente->longitud() : r->texto.size());
        en_hilo_principal([peticion, r, lectura = tubo[0], largo] {
            responder_recurso(peticion, *r, lectura, largo);
            g_object_unref(peticion);
        });
        if (fuente)
            volcar_fuente(std::move(fuente), tubo[1]);
    };
    try {
        std::thread(std::move(trabajo)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the image is not shown.
        no_esta(peticion);
        g_object_unref(peticion);
    }
}

// Answers a request of the app scheme from the asset table; nativo.js carries this launch's loopback base;
// "/qorv/…" are the resources of open documents.
void al_pedir_activo(WebKitURISchemeRequest* peticion, gpointer p) {
    auto* v = static_cast<Ventana*>(p);
    const auto ruta = ruta_de_app(webkit_uri_scheme_request_get_uri(peticion));
    if (!ruta || !v->preparado || v->datos.activos == nullptr) {
        no_esta(peticion);
        return;
    }
    if (ruta->starts_with("/qorv/") && v->preparado->estado) {
        servir_qorv(v, peticion, std::string(ruta->substr(6)));
        return;
    }
    GBytes* bytes = nullptr;
    std::string tipo;
    if (es_nativo(*ruta)) {
        std::string texto = texto_nativo(v->preparado->base);
        bytes = g_bytes_new(texto.data(), texto.size());
        tipo = "text/javascript";
    } else {
        auto activo = v->datos.activos->buscar(*ruta, [](std::string_view camino) {
            std::fprintf(stderr, "aviso: ningún fichero para %.*s; se sirve index.html\n",
                         static_cast<int>(camino.size()), camino.data());
        });
        if (!activo) {
            no_esta(peticion);
            return;
        }
        // The table lives as long as the program.
        bytes = g_bytes_new_static(activo->bytes.data(), activo->bytes.size());
        tipo = activo->tipo;
    }
    const auto largo = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* flujo = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* respuesta = webkit_uri_scheme_response_new(flujo, largo);
    g_object_unref(flujo);
    webkit_uri_scheme_response_set_content_type(respuesta, tipo.c_str());
    SoupMessageHeaders* cabeceras = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With headers of its own the answer's type is the one among them.
    soup_message_headers_append(cabeceras, "Content-Type", tipo.c_str());
    soup_message_headers_append(cabeceras, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(cabeceras, "Referrer-Policy", "no-referrer");
    if (tipo.rfind("text/html", 0) == 0) {
        soup_message_headers_append(cabeceras, "Content-Security-Policy", v->preparado->csp.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(respuesta, cabeceras);
    webkit_uri_scheme_request_finish_with_response(peticion, respuesta);
    g_object_unref(respuesta);
}

// A page's request to show an address elsewhere: http and https go to the system's browser (in test mode
// the address is only printed); other schemes are ignored.
void abrir_fuera(Ventana* v, const char* uri) {
    if (uri == nullptr)
        return;
    const char* esquema = g_uri_peek_scheme(uri);  // interned, lower case
    const std::string_view e = esquema != nullptr ? esquema : "";
    if (e != "http" && e != "https")
        return;
    // The loopback server's addresses carry its token: another program (the browser, its history) holding
    // one could use the server.
    if (!v->preparado || !fuera_permitida(uri, v->preparado->base)) {
        if (v->datos.pruebas) {
            std::printf("PRUEBA abrir-fuera rechazada\n");
            std::fflush(stdout);
        }
        return;
    }
    if (v->datos.pruebas) {
        std::printf("PRUEBA abrir-fuera %s\n", uri);
        std::fflush(stdout);
        return;
    }
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(v->ventana, uri, GDK_CURRENT_TIME, &error)) {
        std::fprintf(stderr, "no se pudo abrir el navegador: %s\n", error->message);
        g_error_free(error);
    }
}

// The address of a navigation action.
const char* uri_de_accion(WebKitNavigationAction* accion) {
    return webkit_uri_request_get_uri(webkit_navigation_action_get_request(accion));
}

// Navigation goes only to the application's own page (a blob or another asset of the app origin would replace
// it); new windows go elsewhere; only what the view can show is shown (no download).
gboolean al_decidir(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType tipo, gpointer p) {
    auto* v = static_cast<Ventana*>(p);
    switch (tipo) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* accion =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            if (navegacion_permitida(uri_de_accion(accion))) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* accion =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            abrir_fuera(v, uri_de_accion(accion));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* respuesta = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_mime_type_supported(respuesta)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        default:
            return FALSE;
    }
}

// A script's window.open: the address goes elsewhere and no second view is made.
GtkWidget* al_crear(WebKitWebView*, WebKitNavigationAction* accion, gpointer p) {
    abrir_fuera(static_cast<Ventana*>(p), uri_de_accion(accion));
    return nullptr;
}

// The context menu keeps what edits or copies the page's own text (and the input methods); every item that
// opens, copies or saves an address (images, links, frames, media), navigates or inspects goes: the image
// addresses of the loopback server carry its token.
bool accion_permitida(WebKitContextMenuAction accion) {
    switch (accion) {
        case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
        case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
        case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
        case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
        case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY:
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE:
        case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE:
        case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
        case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP:
        case WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN:
            return true;
        default:
            return false;
    }
}

// The names of a menu's items ("open-image-in-new-window", ...), joined by ",".
std::string nombres_de_menu(WebKitContextMenu* menu) {
    GEnumClass* clase = G_ENUM_CLASS(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
    std::string nombres;
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
        const GEnumValue* valor =
            g_enum_get_value(clase, webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
        if (!nombres.empty())
            nombres += ',';
        nombres += valor != nullptr ? valor->value_nick : "?";
    }
    g_type_class_unref(clase);
    return nombres;
}

// Removes the items `accion_permitida` refuses, and separators left at an end or next to another; nothing is
// shown when nothing is left. In test mode the menu is only described on standard output, never shown.
gboolean al_menu_contextual(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* acierto,
                            gpointer p) {
    auto* v = static_cast<Ventana*>(p);
    const std::string antes = v->datos.pruebas ? nombres_de_menu(menu) : std::string();
    std::vector<WebKitContextMenuItem*> quitar;
    bool tras_separador = true;  // at the start, a separator would be the first item
    WebKitContextMenuItem* ultimo_separador = nullptr;
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        const bool separador = webkit_context_menu_item_is_separator(item) != FALSE;
        if (!separador && !accion_permitida(webkit_context_menu_item_get_stock_action(item))) {
            quitar.push_back(item);
            continue;
        }
        if (separador && tras_separador) {
            quitar.push_back(item);
            continue;
        }
        tras_separador = separador;
        ultimo_separador = separador ? item : nullptr;
    }
    if (ultimo_separador != nullptr)
        quitar.push_back(ultimo_separador);
    for (auto* item : quitar)
        webkit_context_menu_remove(menu, item);
    if (v->datos.pruebas) {
        std::printf("PRUEBA menu-contextual imagen=%d antes=%s despues=%s\n",
                    webkit_hit_test_result_context_is_image(acierto) ? 1 : 0, antes.c_str(),
                    nombres_de_menu(menu).c_str());
        std::fflush(stdout);
        return TRUE;
    }
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// Saves a snapshot of the visible view as {carpeta}/{nombre}.png and prints "PRUEBA captura {path}".
void capturar(WebKitWebView* vista, std::string_view carpeta, std::string_view nombre) {
    auto* destino = new std::string(fmt::format("{}/{}.png", carpeta, nombre));
    webkit_web_view_get_snapshot(
        vista, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* origen, GAsyncResult* resultado, gpointer p) {
            std::unique_ptr<std::string> ruta(static_cast<std::string*>(p));
            GError* error = nullptr;
            cairo_surface_t* imagen = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(origen), resultado, &error);
            if (imagen == nullptr) {
                std::printf("PRUEBA captura fallida: %s\n", error->message);
                g_error_free(error);
            } else if (cairo_surface_write_to_png(imagen, ruta->c_str()) == CAIRO_STATUS_SUCCESS) {
                std::printf("PRUEBA captura %s\n", ruta->c_str());
            } else {
                std::printf("PRUEBA captura fallida: %s\n", ruta->c_str());
            }
            if (imagen != nullptr)
                cairo_surface_destroy(imagen);
            std::fflush(stdout);
        },
        destino);
}

// In test mode, a page title "PRUEBA captura {name}" saves a snapshot of the view as {name}.png in the
// folder QORV_CAPTURAS names.
void al_cambiar_titulo(WebKitWebView* vista, GParamSpec*, gpointer) {
    const char* titulo = webkit_web_view_get_title(vista);
    constexpr std::string_view kMarca = "PRUEBA captura ";
    const char* carpeta = std::getenv("QORV_CAPTURAS");
    if (titulo == nullptr || carpeta == nullptr || std::string_view(titulo).substr(0, kMarca.size()) != kMarca) {
        return;
    }
    std::string nombre;
    for (char c : std::string_view(titulo).substr(kMarca.size())) {
        if (g_ascii_isalnum(static_cast<unsigned char>(c)) || c == '-')
            nombre += c;
    }
    if (!nombre.empty())
        capturar(vista, carpeta, nombre);
}

// With QORV_CAPTURAS set, the first finished load leaves "arranque.png" there two seconds later, for a person
// to look at.
void al_cargar(WebKitWebView* vista, WebKitLoadEvent evento, gpointer p) {
    if (evento != WEBKIT_LOAD_FINISHED)
        return;
    g_signal_handlers_disconnect_by_func(vista, reinterpret_cast<gpointer>(al_cargar), p);
    g_timeout_add(
        2000,
        [](gpointer p) -> gboolean {
            auto* v = static_cast<Ventana*>(p);
            const char* carpeta = std::getenv("QORV_CAPTURAS");
            if (v->vista != nullptr && carpeta != nullptr)
                capturar(v->vista, carpeta, "arranque");
            return G_SOURCE_REMOVE;
        },
        p);
}

// In test mode, a line "evaluar {n} {script}" on standard input runs the script in the page and prints
// "PRUEBA evaluado {n} {JSON of its value}" (or "PRUEBA evaluado {n} error {text}"): how the window tests find
// where the page's controls are before pressing them with real input.
gboolean al_leer_orden(GIOChannel* canal, GIOCondition, gpointer p) {
    auto* v = static_cast<Ventana*>(p);
    gchar* linea = nullptr;
    gsize largo = 0;
    const GIOStatus estado = g_io_channel_read_line(canal, &linea, &largo, nullptr, nullptr);
    if (estado == G_IO_STATUS_AGAIN)
        return G_SOURCE_CONTINUE;
    if (estado != G_IO_STATUS_NORMAL || linea == nullptr) {
        g_free(linea);
        return G_SOURCE_REMOVE;
    }
    std::string_view orden(linea, largo);
    while (!orden.empty() && (orden.back() == '\n' || orden.back() == '\r'))
        orden.remove_suffix(1);
    constexpr std::string_view kEvaluar = "evaluar ";
    const auto espacio = orden.find(' ', kEvaluar.size());
    if (orden.starts_with(kEvaluar) && espacio != std::string_view::npos && v->vista != nullptr) {
        auto* numero = new std::string(orden.substr(kEvaluar.size(), espacio - kEvaluar.size()));
        const std::string guion(orden.substr(espacio + 1));
        webkit_web_view_evaluate_javascript(
            v->vista, guion.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* origen, GAsyncResult* resultado, gpointer p) {
                std::unique_ptr<std::string> numero(static_cast<std::string*>(p));
                GError* error = nullptr;
                JSCValue* valor =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(origen), resultado, &error);
                if (valor == nullptr) {
                    std::printf("PRUEBA evaluado %s error %s\n", numero->c_str(), error->message);
                    g_error_free(error);
                } else {
                    gchar* json = jsc_value_is_undefined(valor) ? nullptr : jsc_value_to_json(valor, 0);
                    std::printf("PRUEBA evaluado %s %s\n", numero->c_str(), json != nullptr ? json : "null");
                    g_free(json);
                    g_object_unref(valor);
                }
                std::fflush(stdout);
            },
            numero);
    }
    g_free(linea);
    return G_SOURCE_CONTINUE;
}

// Reads the test orders of standard input, while it stays open.
void leer_ordenes_de_prueba(Ventana* v) {
    GIOChannel* canal = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(canal, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), al_leer_orden, v);
    g_io_channel_unref(canal);
}

// Without a window manager nothing holds the size hints: a resize below the minimum is undone here.
gboolean al_configurar(GtkWidget* ventana, GdkEventConfigure* evento, gpointer) {
    if (evento->width < kAnchoMinimo || evento->height < kAltoMinimo) {
        gtk_window_resize(GTK_WINDOW(ventana), std::max(evento->width, kAnchoMinimo),
                          std::max(evento->height, kAltoMinimo));
    }
    return FALSE;
}

// The preferred languages from LANGUAGE (a list separated by ":") and LANG: "es_ES.UTF-8" becomes
// "es-ES"; "C" and "POSIX" name none.
std::vector<std::string> lenguas_preferidas() {
    std::vector<std::string> lenguas;
    auto anadir = [&](std::string_view valor) {
        const auto corte = valor.find_first_of(".@");
        std::string lengua(valor.substr(0, corte));
        std::replace(lengua.begin(), lengua.end(), '_', '-');
        if (lengua.empty() || lengua == "C" || lengua == "POSIX")
            return;
        if (std::find(lenguas.begin(), lenguas.end(), lengua) == lenguas.end())
            lenguas.push_back(lengua);
    };
    if (const char* lista = std::getenv("LANGUAGE")) {
        std::string_view resto = lista;
        while (!resto.empty()) {
            const auto dos_puntos = resto.find(':');
            anadir(resto.substr(0, dos_puntos));
            if (dos_puntos == std::string_view::npos)
                break;
            resto.remove_prefix(dos_puntos + 1);
        }
    }
    if (const char* lang = std::getenv("LANG"))
        anadir(lang);
    return lenguas;
}

// The web context: local storage under {datos}/webkit, no disk cache, the app scheme, no downloads.
WebKitWebContext* crear_contexto(Ventana* v) {
    const std::string base = (v->datos.datos / "webkit").string();
    const std::string cache = (v->datos.datos / "webkit" / "cache").string();
    WebKitWebsiteDataManager* datos = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* contexto = webkit_web_context_new_with_website_data_manager(datos);
    g_object_unref(datos);
    webkit_web_context_set_cache_model(contexto, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    auto lenguas = lenguas_preferidas();
    if (!lenguas.empty()) {
        std::vector<const gchar*> lista;
        for (const auto& l : lenguas)
            lista.push_back(l.c_str());
        lista.push_back(nullptr);
        webkit_web_context_set_preferred_languages(contexto, lista.data());
    }
    WebKitSecurityManager* seguridad = webkit_web_context_get_security_manager(contexto);
    webkit_security_manager_register_uri_scheme_as_secure(seguridad, "vasmir");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(seguridad, "vasmir");
    webkit_web_context_register_uri_scheme(contexto, "vasmir", al_pedir_activo, v, nullptr);
    g_signal_connect(
        contexto, "download-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* descarga, gpointer) { webkit_download_cancel(descarga); }),
        nullptr);
    return contexto;
}

// The window icon from the asset table's "/icono-192.png"; without it the window has none.
void poner_icono(Ventana* v) {
    if (v->datos.activos == nullptr)
        return;
    auto icono = v->datos.activos->clave("/icono-192.png");
    if (!icono)
        return;
    GdkPixbufLoader* cargador = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(cargador, reinterpret_cast<const guchar*>(icono->bytes.data()), icono->bytes.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(cargador, nullptr)) {
        if (GdkPixbuf* imagen = gdk_pixbuf_loader_get_pixbuf(cargador))
            gtk_window_set_icon(v->ventana, imagen);
    } else {
        gdk_pixbuf_loader_close(cargador, nullptr);
    }
    g_object_unref(cargador);
}

// Builds the window and its view (step 5), prepares the state and the server (6, 7), loads the page (8).
void al_activar(GtkApplication* app, gpointer p) {
    auto* v = static_cast<Ventana*>(p);
    v->ventana = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(v->ventana, "Vasmir");
    gtk_window_set_default_size(v->ventana, kAncho, kAlto);
    gtk_window_set_resizable(v->ventana, TRUE);
    GdkGeometry minimo{};
    minimo.min_width = kAnchoMinimo;
    minimo.min_height = kAltoMinimo;
    gtk_window_set_geometry_hints(v->ventana, nullptr, &minimo, GDK_HINT_MIN_SIZE);
    g_signal_connect(v->ventana, "configure-event", G_CALLBACK(al_configurar), nullptr);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: rgb(245, 240, 232); }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(v->ventana)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    poner_icono(v);

    WebKitWebContext* contexto = crear_contexto(v);
    WebKitUserContentManager* contenido = webkit_user_content_manager_new();
    g_signal_connect(contenido, "script-message-with-reply-received::vasmir", G_CALLBACK(al_mensaje), v);
    webkit_user_content_manager_register_script_message_handler_with_reply(contenido, "vasmir", nullptr);
    if (v->datos.pruebas) {
        WebKitUserScript* consola =
            webkit_user_script_new(kConsola, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(contenido, consola);
        webkit_user_script_unref(consola);
    }
    WebKitSettings* ajustes = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(ajustes, FALSE);
    // WebKit's own copy of the console (policy refusals included) lands on standard error.
    webkit_settings_set_enable_write_console_messages_to_stdout(ajustes, v->datos.pruebas ? TRUE : FALSE);
    // Without a GPU, compositing goes through software GL (llvmpipe), which took 300-500 ms from a key to its
    // frame; the web view then draws without compositing, which the same machine answers in 70-80 ms. With a
    // GPU, WebKit's own default stays.
    if (!hay_aceleracion_grafica("/dev/dri", "/sys/class/drm", std::getenv("LIBGL_ALWAYS_SOFTWARE")))
        webkit_settings_set_hardware_acceleration_policy(ajustes, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    v->vista = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexto, "user-content-manager",
                                            contenido, "settings", ajustes, nullptr));
    g_object_unref(ajustes);
    g_object_unref(contenido);
    g_object_unref(contexto);
    webkit_web_view_set_background_color(v->vista, &kPapel);
    g_signal_connect(v->vista, "decide-policy", G_CALLBACK(al_decidir), v);
    g_signal_connect(v->vista, "create", G_CALLBACK(al_crear), v);
    g_signal_connect(v->vista, "context-menu", G_CALLBACK(al_menu_contextual), v);
    g_signal_connect(v->vista, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* peticion, gpointer) -> gboolean {
                         webkit_permission_request_deny(peticion);
                         return TRUE;
                     }),
                     nullptr);
    if (v->datos.pruebas)
        g_signal_connect(v->vista, "notify::title", G_CALLBACK(al_cambiar_titulo), v);
    if (std::getenv("QORV_CAPTURAS") != nullptr)
        g_signal_connect(v->vista, "load-changed", G_CALLBACK(al_cargar), v);
    g_signal_connect(v->vista, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer p) { static_cast<Ventana*>(p)->vista = nullptr; }), v);
    gtk_container_add(GTK_CONTAINER(v->ventana), GTK_WIDGET(v->vista));
    gtk_widget_show_all(GTK_WIDGET(v->ventana));

    v->preparado = v->preparar();
    if (!v->preparado) {
        v->codigo = 101;
        gtk_widget_destroy(GTK_WIDGET(v->ventana));
        return;
    }
    vigilar_salidas(GTK_WIDGET(v->vista), token_de_base(v->preparado->base));
    if (v->datos.pruebas)
        leer_ordenes_de_prueba(v);
    webkit_web_view_load_uri(v->vista, v->datos.pruebas ? "vasmir://app/index.html?pruebas" : "vasmir://app/");
}

}  // namespace

// The letters of the extension as bracket pairs; '*', '?' and '[' bracketed so they match themselves.
std::string patron_sin_caja(std::string_view extension) {
    std::string patron = "*.";
    for (char c : extension) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (g_ascii_isalpha(u)) {
            patron += '[';
            patron += static_cast<char>(g_ascii_tolower(u));
            patron += static_cast<char>(g_ascii_toupper(u));
            patron += ']';
        } else if (c == '*' || c == '?' || c == '[') {
            patron += '[';
            patron += c;
            patron += ']';
        } else {
            patron += c;
        }
    }
    return patron;
}

bool abrir_pantalla(int* argc, char*** argv) {
    return gtk_init_check(argc, argv) != FALSE;
}

int ejecutar_ventana(const DatosVentana& datos, const Preparar& preparar) {
    // Shared with callbacks that may still be queued when the loop ends: never freed.
    auto* v = new Ventana{datos, preparar, std::nullopt, nullptr, nullptr, nullptr, 0};
    v->app = gtk_application_new("com.brannoch.vasmir", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(v->app, "activate", G_CALLBACK(al_activar), v);
    const int estado = g_application_run(G_APPLICATION(v->app), 0, nullptr);
    return v->codigo != 0 ? v->codigo : estado;
}

}  // namespace vasmir::shell
