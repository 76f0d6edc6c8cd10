// The page's native bridge, window.vasmirNativo: commands, channels, events, resource addresses and the
// file dialogs, over the window's message handler "vasmir" or, in a browser, over the loopback server.
(function () {
    "use strict";

    // This launch's loopback base, "http://127.0.0.1:{port}/{token}/", written in by the shell.
    const BASE = "__VASMIR_BASE__";
    const TOKEN = BASE.replace(/\/+$/, "").split("/").pop();
    const global = typeof window !== "undefined" ? window : globalThis;
    const manejador =
        global.webkit && global.webkit.messageHandlers && global.webkit.messageHandlers.vasmir
            ? global.webkit.messageHandlers.vasmir
            : null;

    // Channels waiting for messages, by id.
    const canales = new Map();
    let siguienteCanal = 1;

    // A per-call channel: its handler gets the messages in index order; a message that arrives before its
    // predecessors waits until the gap fills. The end mark carries the index after the last message; the
    // channel is released once every message before it has been handed over.
    class Canal {
        constructor(fn) {
            this.id = siguienteCanal++;
            this.fn = typeof fn === "function" ? fn : null;
            this.esperado = 0;
            this.retenidos = new Map();
            this.final = null;
            canales.set(this.id, this);
        }
        toJSON() {
            return "__CHANNEL__:" + this.id;
        }
        // One message at position `indice`.
        mensaje(indice, valor) {
            if (!Number.isInteger(indice) || indice < this.esperado || this.retenidos.has(indice)) return;
            this.retenidos.set(indice, valor);
            this.vaciar();
        }
        // The end mark.
        fin(indice) {
            if (!Number.isInteger(indice)) return;
            this.final = indice;
            this.vaciar();
        }
        // Hands over every message whose predecessors have all arrived; releases the channel at its end.
        vaciar() {
            while (this.retenidos.has(this.esperado)) {
                const valor = this.retenidos.get(this.esperado);
                this.retenidos.delete(this.esperado);
                this.esperado++;
                if (this.fn) {
                    try {
                        this.fn(valor);
                    } catch (e) {
                        console.error(e);
                    }
                }
            }
            if (this.final !== null && this.esperado >= this.final) {
                this.retenidos.clear();
                canales.delete(this.id);
            }
        }
    }

    // One object of the wire: {"canal":N,"indice":i,"mensaje":…} or {"canal":N,"fin":i}.
    function entregar(c) {
        if (!c || typeof c !== "object") return;
        const canal = canales.get(c.canal);
        if (!canal) return;
        if ("fin" in c) canal.fin(c.fin);
        else canal.mensaje(c.indice, c.mensaje);
    }

    // The result of an answer {"ok":…} or {"error":"…"}: the value, or a thrown text.
    function resultado(respuesta) {
        if (respuesta && typeof respuesta === "object" && "error" in respuesta) throw String(respuesta.error);
        if (respuesta && typeof respuesta === "object" && "ok" in respuesta) return respuesta.ok;
        throw "Respuesta no válida del núcleo.";
    }

    // Whether the arguments are a raw byte payload.
    function esBytes(args) {
        return args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    }

    // A POST to the loopback server whose answer is JSON lines: channel objects go to their channels, and
    // the last line is the answer.
    async function publicar(ruta, cuerpo, tipo) {
        let respuesta;
        try {
            respuesta = await fetch(BASE + ruta, {
                method: "POST",
                headers: { "X-Vasmir-Token": TOKEN, "Content-Type": tipo },
                body: cuerpo,
                cache: "no-store",
            });
        } catch (e) {
            throw "No se pudo hablar con el núcleo: " + String(e && e.message ? e.message : e);
        }
        if (!respuesta.ok) throw (await respuesta.text()) || "HTTP " + respuesta.status;
        const lector = respuesta.body.getReader();
        const decodificador = new TextDecoder();
        let resto = "";
        let final = null;
        const linea = (texto) => {
            if (!texto.trim()) return;
            const objeto = JSON.parse(texto);
            if (objeto && typeof objeto === "object" && "canal" in objeto) entregar(objeto);
            else final = objeto;
        };
        for (;;) {
            const { value, done } = await lector.read();
            if (done) break;
            resto += decodificador.decode(value, { stream: true });
            let corte;
            while ((corte = resto.indexOf("\n")) >= 0) {
                linea(resto.slice(0, corte));
                resto = resto.slice(corte + 1);
            }
        }
        linea(resto + decodificador.decode());
        if (final === null) throw "La respuesta del núcleo quedó cortada.";
        return resultado(final);
    }

    // A message to the window's handler; its reply is the JSON text of the answer.
    async function mensajeVentana(objeto) {
        const texto = await manejador.postMessage(objeto);
        return resultado(JSON.parse(texto));
    }

    // Calls one command; resolves to its result, rejects with the failure text.
    function invocar(orden, args) {
        const nombre = String(orden);
        if (manejador) {
            if (esBytes(args)) {
                const bytes = Array.from(new Uint8Array(ArrayBuffer.isView(args) ? args.buffer : args));
                return mensajeVentana({ orden: nombre, args: bytes, bytes: true });
            }
            // Channels become their "__CHANNEL__:N" texts.
            return mensajeVentana({ orden: nombre, args: JSON.parse(JSON.stringify(args === undefined ? {} : args)) });
        }
        if (esBytes(args)) return publicar("ipc/" + encodeURIComponent(nombre), args, "application/octet-stream");
        return publicar("ipc/" + encodeURIComponent(nombre), JSON.stringify(args === undefined ? {} : args),
            "application/json");
    }

    // The options of a dialog in their wire form.
    function opcionesDialogo(o) {
        o = o || {};
        const filtros = Array.isArray(o.filtros)
            ? o.filtros.map((f) => ({
                nombre: String((f && f.nombre) || ""),
                extensiones: Array.isArray(f && f.extensiones) ? f.extensiones.map(String) : [],
            }))
            : [];
        return { multiple: !!o.multiple, filtros, ruta: typeof o.ruta === "string" ? o.ruta : "" };
    }

    // Runs a dialog: "abrir" or "guardar".
    function dialogo(tipo, opciones) {
        const o = opcionesDialogo(opciones);
        if (manejador) return mensajeVentana({ dialogo: tipo, opciones: o });
        return publicar("dialogo/" + tipo, JSON.stringify(o), "application/json");
    }

    // The window's own scheme: its images carry no token of the loopback server.
    const PROPIO = "vasmir://app/";

    // In the window, nothing the page hands to another program may hold the loopback server's token (any
    // program holding an address with it could read the user's open documents): images, audio, video and
    // the page's own links are not dragged, a selection is dragged and copied as plain text, and select all
    // leaves the players out.
    function guardarSalidas() {
        const conDireccion = "img,picture,video,audio,source,object,embed,canvas,a[href^='" + BASE + "']";
        global.addEventListener("dragstart", (e) => {
            const objetivo = e.target;
            if (objetivo && objetivo.nodeType === 1) {
                if (objetivo.matches(conDireccion) || objetivo.querySelector(conDireccion)) e.preventDefault();
                return;
            }
            const seleccion = global.getSelection ? global.getSelection() : null;
            if (e.dataTransfer && seleccion) {
                e.dataTransfer.clearData();
                e.dataTransfer.setData("text/plain", String(seleccion));
            }
        }, true);
        const copiarPlano = (e) => {
            const activo = global.document.activeElement;
            // Text fields copy their own plain text.
            if (activo && (activo.tagName === "INPUT" || activo.tagName === "TEXTAREA")) return;
            const seleccion = global.getSelection ? global.getSelection() : null;
            if (!seleccion || seleccion.isCollapsed || !e.clipboardData) return;
            e.clipboardData.setData("text/plain", String(seleccion));
            e.preventDefault();
        };
        global.addEventListener("copy", copiarPlano, true);
        // Select all, outside text fields, starts after the last player of a loopback address: a selection that
        // holds a player would carry its address, and the window would then take the selection back.
        global.addEventListener("keydown", (e) => {
            if (!(e.ctrlKey || e.metaKey) || e.altKey || String(e.key).toLowerCase() !== "a") return;
            const documento = global.document;
            const activo = documento.activeElement;
            if (activo && (activo.tagName === "INPUT" || activo.tagName === "TEXTAREA" || activo.isContentEditable)) return;
            const medios = [...documento.querySelectorAll("video,audio")].filter((m) =>
                String(m.currentSrc || m.src || "").startsWith(BASE));
            if (!medios.length || !documento.body) return;
            e.preventDefault();
            const rango = documento.createRange();
            rango.setStartAfter(medios[medios.length - 1]);
            rango.setEnd(documento.body, documento.body.childNodes.length);
            const seleccion = global.getSelection();
            seleccion.removeAllRanges();
            seleccion.addRange(rango);
        }, true);
    }
    if (manejador && global.document) guardarSalidas();

    const oyentes = new Map();

    global.vasmirNativo = {
        invocar,
        canal(fn) {
            return new Canal(fn);
        },
        // No event is ever emitted; the listener is kept until it is removed.
        escuchar(evento, fn) {
            const clave = String(evento);
            if (!oyentes.has(clave)) oyentes.set(clave, new Set());
            oyentes.get(clave).add(fn);
            return Promise.resolve(() => {
                const conjunto = oyentes.get(clave);
                if (conjunto) conjunto.delete(fn);
            });
        },
        // The address of a resource: the scheme and the path encoded as a URI component, after the window's own
        // scheme for the window's images ("qorv"), after the loopback base otherwise.
        direccion(esquema, ruta) {
            const base = manejador && String(esquema) === "qorv" ? PROPIO : BASE;
            return base + String(esquema) + "/" + encodeURIComponent(String(ruta));
        },
        // The loopback address of a resource that audio and video play, which the window cannot play from its
        // own scheme.
        direccionMedio(esquema, ruta) {
            return BASE + String(esquema) + "/" + encodeURIComponent(String(ruta));
        },
        // Resolves to the chosen paths, or null when cancelled.
        async abrirDialogo(opciones) {
            const r = await dialogo("abrir", opciones);
            if (r === null || r === undefined) return null;
            return Array.isArray(r) ? r : [r];
        },
        // Resolves to the chosen path (already granted for one write), or null when cancelled.
        async guardarDialogo(opciones) {
            const r = await dialogo("guardar", opciones);
            return typeof r === "string" ? r : null;
        },
        // The window only: copies plain text (and its HTML form when given) to the system clipboard through
        // the shell, which a page cannot do once an await separates the copy from the click. Resolves to true
        // when the text reached the clipboard.
        copiar: manejador
            ? async (texto, html) => {
                const mensaje = { portapapeles: String(texto) };
                if (typeof html === "string") mensaje.html = html;
                return (await mensajeVentana(mensaje)) === true;
            }
            : undefined,
        // For the shell: one channel message or end mark.
        _entregar: entregar,
        // For tests: how many channels are still registered.
        _canalesAbiertos() {
            return canales.size;
        },
    };
})();
