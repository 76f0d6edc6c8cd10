// The key in the Secret Service. Each call runs libsecret's asynchronous operation on a private main context
// and iterates that context only until the answer arrives or the wait runs out; then the operation is
// cancelled, and if even the cancellation does not come back the call is abandoned (its small state is left
// to the operation), so that no caller ever waits on a session bus that does not answer.
#include "vasmir/llavero.hpp"

#include <functional>
#include <memory>
#include <utility>

#include <libsecret/secret.h>

namespace vasmir {

namespace {

// The generic schema that other tools of the desktop also use, matched by the two attributes only.
const SecretSchema* esquema() {
    static const SecretSchema kEsquema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &kEsquema;
}

// The entry's attributes (the views name literals, so they end in NUL).
const char* const kServicio = kServicioLlavero.data();
const char* const kCuenta = kCuentaLlavero.data();

// How long a cancelled operation is still waited for before it is abandoned.
constexpr guint kEsperaCancelacionMs = 250;

// A libsecret error's text ("" without one), freeing the error.
std::string texto_y_libera(GError* error) {
    if (error == nullptr)
        return {};
    std::string out = error->message != nullptr ? error->message : "";
    g_error_free(error);
    return out;
}

// The state one call shares with its completion callback.
template <class R>
struct Llamada {
    std::function<R(GAsyncResult*)> acabar;
    std::optional<R> resultado;
};

template <class R>
void al_acabar(GObject* /*fuente*/, GAsyncResult* res, gpointer datos) {
    auto* llamada = static_cast<Llamada<R>*>(datos);
    llamada->resultado = llamada->acabar(res);
}

// Iterates `ctx` until `*hecho` or `ms` milliseconds have passed; whether it was `*hecho`.
bool iterar_hasta(GMainContext* ctx, const std::function<bool()>& hecho, guint ms) {
    bool vencido = false;
    GSource* reloj = g_timeout_source_new(ms);
    g_source_set_callback(
        reloj,
        [](gpointer p) -> gboolean {
            *static_cast<bool*>(p) = true;
            return G_SOURCE_REMOVE;
        },
        &vencido, nullptr);
    g_source_attach(reloj, ctx);
    while (!hecho() && !vencido)
        g_main_context_iteration(ctx, TRUE);
    g_source_destroy(reloj);
    g_source_unref(reloj);
    return hecho();
}

// Runs one asynchronous libsecret operation, started by `empezar` with a cancellable, a callback and its
// data, and finished by `acabar`; none when it did not complete in time.
template <class R>
std::optional<R> con_espera(std::chrono::milliseconds espera,
                            const std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>& empezar,
                            std::function<R(GAsyncResult*)> acabar) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GCancellable* cancelar = g_cancellable_new();
    auto llamada = std::make_unique<Llamada<R>>();
    llamada->acabar = std::move(acabar);
    empezar(cancelar, &al_acabar<R>, llamada.get());

    auto hecho = [&] { return llamada->resultado.has_value(); };
    const guint ms = static_cast<guint>(espera.count() > 0 ? espera.count() : 0);
    bool completo = iterar_hasta(ctx, hecho, ms);
    if (!completo) {
        g_cancellable_cancel(cancelar);
        completo = iterar_hasta(ctx, hecho, kEsperaCancelacionMs);
    }
    std::optional<R> out;
    if (completo) {
        out = std::move(llamada->resultado);
    } else {
        // The callback may still be queued on the context, which nobody iterates any more: it can never run,
        // so its state is left to it rather than freed under it.
        (void)llamada.release();
    }
    g_object_unref(cancelar);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return out;
}

}  // namespace

LecturaLlavero consultar_llavero(std::chrono::milliseconds espera) {
    // The answer of a completed lookup: (no error, the non-empty password or none).
    using R = std::pair<bool, std::optional<std::string>>;
    auto respuesta = con_espera<R>(
        espera,
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_password_lookup(esquema(), c, cb, d, "service", kServicio, "account", kCuenta, nullptr);
        },
        [](GAsyncResult* res) -> R {
            GError* error = nullptr;
            gchar* password = secret_password_lookup_finish(res, &error);
            // A lookup that ends in an error (no bus, no service on it, a cancelled wait) is no answer.
            const bool respondio = error == nullptr;
            texto_y_libera(error);
            if (password == nullptr)
                return {respondio, std::nullopt};
            std::string out(password);
            secret_password_free(password);
            if (out.empty())
                return {respondio, std::nullopt};
            return {respondio, std::move(out)};
        });
    LecturaLlavero lectura;
    if (respuesta) {
        lectura.respondio = respuesta->first;
        lectura.clave = std::move(respuesta->second);
    }
    return lectura;
}

std::optional<std::string> leer_clave_llavero(std::chrono::milliseconds espera) {
    return consultar_llavero(espera).clave;
}

tl::expected<void, std::string> guardar_clave_llavero(const std::string& clave, std::chrono::milliseconds espera) {
    using R = std::string;  // the store's error text, "" on success
    auto error = con_espera<R>(
        espera,
        [&clave](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_password_store(esquema(), SECRET_COLLECTION_DEFAULT, "Vasmir: clave de Gemini", clave.c_str(), c, cb,
                                  d, "service", kServicio, "account", kCuenta, nullptr);
        },
        [](GAsyncResult* res) -> R {
            GError* error = nullptr;
            const gboolean ok = secret_password_store_finish(res, &error);
            std::string texto = texto_y_libera(error);
            if (ok)
                return {};
            return texto.empty() ? std::string("the secret could not be stored") : texto;
        });
    if (!error)
        return tl::unexpected(std::string("llavero: the Secret Service did not answer"));
    if (!error->empty())
        return tl::unexpected("llavero: " + *error);
    return {};
}

void borrar_clave_llavero(std::chrono::milliseconds espera) {
    con_espera<bool>(
        espera,
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_password_clear(esquema(), c, cb, d, "service", kServicio, "account", kCuenta, nullptr);
        },
        [](GAsyncResult* res) {
            GError* error = nullptr;
            const gboolean ok = secret_password_clear_finish(res, &error);
            texto_y_libera(error);
            return ok != FALSE;
        });
}

}  // namespace vasmir
