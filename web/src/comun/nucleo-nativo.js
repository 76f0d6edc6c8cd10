// The bridge to the native core: one method per command over the shell's `window.vasmirNativo`, channels
// for progress and streamed text, resource addresses of the `qorv` scheme, the file dialogs (or, in a
// browser without them, its file picker and downloads), and the measurements and one-time search benchmark
// sent through `medida`.

// Largest file object read whole and sent as bytes: its bytes travel as a JSON array of numbers, up to
// four times their size, so bigger files are opened by path instead.
export const MAXIMO_BYTES = 64 * 1024 * 1024;
export const TEXTO_DEMASIADO_GRANDE =
    "El fichero es demasiado grande para enviarlo entero (más de 64 MiB): ábrelo desde su ruta.";

// A suggested file name with "/" and NUL replaced, so it stays one name in the chosen folder.
export function nombreSeguro(nombre) {
    return String(nombre).replace(/[/\0]/g, "-");
}

// The save filter of a file name: named after everything past the first ".", with the last dot-separated
// part as its one extension; no filter without a ".".
export function filtroDeNombre(nombre) {
    const punto = nombre.indexOf(".");
    if (punto < 0) return [];
    const resto = nombre.slice(punto + 1);
    const partes = resto.split(".");
    return [{ nombre: resto, extensiones: [partes[partes.length - 1]] }];
}

export class NucleoNativo {
    // `pruebas`: test mode; `nativo`: the shell's interface (the page's `vasmirNativo` by default).
    constructor(opciones = {}, nativo = globalThis.vasmirNativo) {
        this.nativo = nativo;
        this.pruebas = Boolean(opciones && opciones.pruebas);
        this.plataforma = "";
        this.capacidades = {};
        this.guion = null;
        this.consultas = [];
        this.avisoBiblioteca = null;
        this.avisoColecciones = null;
        this.avisoCarpeta = null;
        this.claveDatos = "";
        this.observador = null;
        this.dialogos = null;
    }

    // Calls one command; resolves to its result, rejects with its failure text.
    llamar(orden, args = {}) {
        return Promise.resolve().then(() => this.nativo.invocar(orden, args));
    }

    // The dialog module, loaded on first use.
    modDialogos() {
        if (!this.dialogos) this.dialogos = import("./dialogos.js");
        return this.dialogos;
    }

    // Whether the shell has file dialogs that give the core paths to write to (the window's, or the test
    // stub); a browser without them opens through its file picker and saves by downloads.
    conDialogos() {
        return this.capacidades.escribirEnFichero !== false;
    }

    async iniciar() {
        const r = (await this.llamar("iniciar", { pruebas: this.pruebas })) || {};
        this.guion = r.guion ?? null;
        this.plataforma = r.plataforma ?? "";
        this.capacidades = r.capacidades ?? {};
        this.consultas = Array.isArray(r.consultas) ? r.consultas.slice() : [];
        // What start-up found of a library it could not read whole, or null (see AvisoBiblioteca.jsx).
        this.avisoBiblioteca = r.biblioteca && typeof r.biblioteca === "object" ? r.biblioteca : null;
        // The same of a collections file set aside.
        this.avisoColecciones = r.colecciones && typeof r.colecciones === "object" ? r.colecciones : null;
        // The data folder itself, when it is read-only, not writable for the program or full, or null.
        this.avisoCarpeta = r.carpeta && typeof r.carpeta === "object" ? r.carpeta : null;
        // The key of the data folder, which what the page keeps for later is filed under.
        this.claveDatos = typeof r.clave_datos === "string" ? r.clave_datos : "";
        this.observar();
    }

    // Sends the interface mark and the opening measure as measurements.
    observar() {
        if (typeof PerformanceObserver === "undefined" || this.observador) return;
        this.observador = new PerformanceObserver((lista) => {
            for (const e of lista.getEntries()) {
                if (e.entryType === "mark" && e.name === "qorv:interfaz") {
                    this.apuntar("webview_hasta_interfaz", e.startTime, null);
                } else if (e.entryType === "measure" && e.name === "qorv:apertura") {
                    this.apuntar("apertura_hasta_texto", e.duration, null);
                }
            }
        });
        try {
            this.observador.observe({ entryTypes: ["mark", "measure"] });
        } catch {
            this.observador = null;
        }
    }

    // Sends one measurement; the promise settles once it is written, and a failure is dropped.
    apuntar(nombre, ms, detalle) {
        return this.llamar("medida", { nombre, ms, detalle: detalle ?? null }).catch(() => {});
    }

    // Hands lists of paths to open to `receptor`: the event "qorv://abrir" and the pending files. Returns
    // a disposer at once; a subscription that completes after it was called is ended at that moment.
    alAbrirFicheros(receptor) {
        let vivo = true;
        let quitar = null;
        Promise.resolve()
            .then(() => this.nativo.escuchar("qorv://abrir", (e) => receptor(e && "payload" in e ? e.payload : e)))
            .then(
                (fn) => {
                    if (vivo) quitar = fn;
                    else if (typeof fn === "function") fn();
                },
                () => {},
            );
        this.llamar("ficheros_pendientes").then(
            (lista) => {
                if (vivo && Array.isArray(lista) && lista.length > 0) receptor(lista);
            },
            () => {},
        );
        return () => {
            vivo = false;
            if (typeof quitar === "function") quitar();
            quitar = null;
        };
    }

    biblioteca() {
        return this.llamar("biblioteca");
    }

    // Imports paths (one `importar`) and then file objects (one `importar_bytes` each, one at a time). The
    // progress handler hears the paths' channel, then before each file object the number of items done and
    // the number of all items.
    async importar(elementos, alProgreso) {
        const rutas = elementos.filter((e) => typeof e === "string");
        const ficheros = elementos.filter((e) => typeof e !== "string");
        const filas = [];
        if (rutas.length > 0) {
            const canal = this.nativo.canal(alProgreso);
            filas.push(...(await this.llamar("importar", { rutas, canal })));
        }
        for (const [k, f] of ficheros.entries()) {
            if (typeof alProgreso === "function") {
                alProgreso({ fase: "importar", hecho: rutas.length + k, total: elementos.length, detalle: f.name });
            }
            if (f.size > MAXIMO_BYTES) {
                filas.push({ nombre: f.name, ok: false, error: TEXTO_DEMASIADO_GRANDE });
                continue;
            }
            const datos = Array.from(new Uint8Array(await f.arrayBuffer()));
            // The call fails only when the data folder cannot take the bytes: that file's row says so (as the
            // library's failure) and the files after it are still sent.
            try {
                filas.push(...(await this.llamar("importar_bytes", { nombre: f.name, datos })));
            } catch (fallo) {
                const error = fallo instanceof Error ? fallo.message : String(fallo);
                filas.push({ nombre: f.name, ok: false, error, fallo: "biblioteca" });
            }
        }
        return filas;
    }

    // The native open dialog for documents; a list of paths, empty when cancelled. In a browser without
    // dialogs, the file objects chosen in its file picker, which `importar` sends as bytes.
    async elegirFicheros() {
        const d = await this.modDialogos();
        if (!this.conDialogos()) return d.elegirEnNavegador({ multiple: true, aceptar: ".qorv,.gz" });
        const r = await d.abrir(this.nativo, {
            multiple: true,
            filtros: [{ nombre: "QORV", extensiones: ["qorv", "gz"] }],
        });
        if (r === null || r === undefined) return [];
        return Array.isArray(r) ? r : [r];
    }

    quitar(id) {
        return this.llamar("quitar", { id });
    }
    recordarPosicion(id, ord) {
        return this.llamar("recordar_posicion", { id, ord });
    }
    colecciones() {
        return this.llamar("colecciones");
    }
    // A collection saved or deleted leaves a whole collections file: a file set aside at start-up is then no
    // longer told, here as at the next start.
    async guardarColeccion(c) {
        const r = await this.llamar("guardar_coleccion", { c: { id: c.id, nombre: c.nombre, items: c.items } });
        this.avisoColecciones = null;
        return r;
    }
    async borrarColeccion(id) {
        const r = await this.llamar("borrar_coleccion", { id });
        this.avisoColecciones = null;
        return r;
    }
    // Starts the collections afresh after a collections file was set aside: the list as it stands (empty, unless
    // collections were made since) is written whole. No collection has the empty id, so its deletion removes
    // nothing and writes the list.
    empezarColecciones() {
        return this.borrarColeccion("");
    }

    // Opens a document; the first opening also starts the search benchmark, which runs on unawaited.
    async abrir(id) {
        const vista = await this.llamar("abrir", { id });
        if (this.consultas.length > 0) {
            const consultas = this.consultas;
            this.consultas = [];
            this.medirBusquedas(vista && vista.id !== undefined ? vista.id : id, consultas).catch(() => {});
        }
        return vista;
    }

    // The benchmark: each query over the document and then over the library, one search at a time; a
    // failing search ends the run.
    async medirBusquedas(id, consultas) {
        const ambitos = [
            [id, "buscar_documento_ida_y_vuelta"],
            ["biblioteca", "buscar_biblioteca_ida_y_vuelta"],
        ];
        for (const [ambito, nombre] of ambitos) {
            for (const consulta of consultas) {
                const antes = performance.now();
                const r = await this.llamar("buscar", {
                    p: { ambito, consulta, modo: "lexica", limite: 60, lengua: "es" },
                });
                const n = r && Array.isArray(r.aciertos) ? r.aciertos.length : 0;
                this.apuntar(nombre, performance.now() - antes, `${consulta} · ${n}`);
            }
        }
    }

    unidades(id, desde, hasta) {
        return this.llamar("unidades", { id, desde, hasta });
    }
    fragmentos(id, unidad) {
        return this.llamar("fragmentos", { id, unidad: unidad ?? null });
    }
    figuras(id) {
        return this.llamar("figuras", { id });
    }
    procedencia(id) {
        return this.llamar("procedencia", { id });
    }
    unidadesPorFolio(id, folio) {
        return this.llamar("unidades_por_folio", { id, folio });
    }
    validar(id) {
        return this.llamar("validar", { id });
    }
    volcado(id) {
        return this.llamar("volcado", { id });
    }

    // The address of a resource of an open document: remote and inline references unchanged, otherwise
    // the reference (without "blob:") encoded as a component after the entry id, handed to the shell.
    async recurso(id, referencia) {
        const ref = String(referencia);
        if (/^(https?|data):/i.test(ref)) return ref;
        const resto = ref.startsWith("blob:") ? ref.slice(5) : ref;
        return this.nativo.direccion("qorv", `${id}/${encodeURIComponent(resto)}`);
    }

    // The address of a document's audio or video, as `recurso` builds it, from the shell's media address where
    // it has one (the window plays no media from its own scheme).
    async recursoMedio(id, referencia) {
        const ref = String(referencia);
        if (/^(https?|data):/i.test(ref) || typeof this.nativo.direccionMedio !== "function") return this.recurso(id, ref);
        const resto = ref.startsWith("blob:") ? ref.slice(5) : ref;
        return this.nativo.direccionMedio("qorv", `${id}/${encodeURIComponent(resto)}`);
    }

    buscar(p) {
        return this.llamar("buscar", { p });
    }
    citar(id, ancla, lengua, fin) {
        return this.llamar("citar", { id, ancla, lengua, fin: fin ?? null });
    }
    uriAncla(id, ancla, fin) {
        return this.llamar("uri_ancla", { id, ancla, fin: fin ?? null });
    }
    referencia(id, formato) {
        return this.llamar("referencia", { id, formato });
    }
    // The stored notes of entry `id` with the version they were read at: {texto, version, apartadas, ajeno?}.
    leerAnotaciones(id) {
        return this.llamar("leer_anotaciones", { id, version: true });
    }
    // Saves the notes text of entry `id` over the stored `version` it was based on (null: none stored); the
    // core refuses it when the stored notes are another version. Answers {version, apartadas?}.
    guardarAnotaciones(id, json, version = null) {
        return this.llamar("guardar_anotaciones", { id, json, version });
    }

    // Saves a copy of the stored document where the user chooses; null in every case. In a browser without
    // dialogs the copy is a download of the stored file, served by the loopback server, checked first: a file
    // the core cannot serve rejects with its reason (as `copiar_fichero` does) and starts no download.
    async leerFichero(id) {
        const entradas = await this.biblioteca();
        const entrada = Array.isArray(entradas) ? entradas.find((e) => e.id === id) : undefined;
        const nombre = nombreSeguro(entrada ? entrada.nombre : "documento.qorv");
        const d = await this.modDialogos();
        if (!this.conDialogos()) {
            const direccion = this.nativo.direccion("documento", id);
            await d.comprobarDescarga(direccion);
            d.descargar(nombre, direccion);
            return null;
        }
        const destino = await d.guardar(this.nativo, {
            filtros: [{ nombre: "QORV", extensiones: ["qorv"] }],
            ruta: nombre,
        });
        if (typeof destino === "string") await this.llamar("copiar_fichero", { id, destino });
        return null;
    }

    // Writes text (as UTF-8) or bytes where the user chooses; false when the dialog is cancelled. In a
    // browser without dialogs the bytes become a download under the name, with the media type given.
    async guardarComo(nombre, contenido, tipo) {
        const seguro = nombreSeguro(nombre);
        const bytes =
            typeof contenido === "string"
                ? new TextEncoder().encode(contenido)
                : contenido instanceof ArrayBuffer
                  ? new Uint8Array(contenido)
                  : new Uint8Array(contenido.buffer, contenido.byteOffset, contenido.byteLength);
        const d = await this.modDialogos();
        if (!this.conDialogos()) {
            d.descargar(seguro, new Blob([bytes], { type: tipo || "application/octet-stream" }));
            return true;
        }
        const ruta = await d.guardar(this.nativo, { filtros: filtroDeNombre(seguro), ruta: seguro });
        if (typeof ruta !== "string") return false;
        await this.llamar("escribir_fichero", { ruta, datos: Array.from(bytes) });
        return true;
    }

    modelos() {
        return this.llamar("modelos");
    }
    descargarModelo(id, alProgreso) {
        return this.llamar("descargar_modelo", { id, canal: this.nativo.canal(alProgreso) });
    }
    borrarModelo(id) {
        return this.llamar("borrar_modelo", { id });
    }
    estadoClave() {
        return this.llamar("estado_clave");
    }
    guardarClave(clave, persistir) {
        return this.llamar("guardar_clave", { clave, persistir });
    }
    borrarClave() {
        return this.llamar("borrar_clave");
    }
    espacioDe(motor, dims, modelo) {
        return this.llamar("espacio_de", { motor, dims, modelo: modelo ?? null });
    }
    revectorizar(id, o, alProgreso) {
        return this.llamar("revectorizar", { id, o, canal: this.nativo.canal(alProgreso) });
    }
    generar(prompt, o, alTexto) {
        return this.llamar("generar", { prompt, o, canal: this.nativo.canal(alTexto) });
    }
    juzgar(afirmacion, pasaje, motor) {
        return this.llamar("juzgar", { afirmacion, pasaje, motor });
    }
}

// The bridge of the page.
export function crearNucleo(opciones) {
    return new NucleoNativo(opciones);
}
