// A stand-in for the shell's `window.vasmirNativo` on the test pages: an in-memory library and collections,
// with every call recorded in `window.__falso.llamadas`, answers overridable per command through
// `window.__falso.respuestas`, and queued dialog answers.
(function () {
    "use strict";
    const estado = {
        llamadas: [],
        respuestas: {},
        abrir: [],
        guardar: [],
        escrito: [],
        pendientes: [],
        entradas: window.__entradas || [],
        colecciones: [],
        porRuta: {},
        capacidades: {},
        modelos: [],
        clave: "ninguna",
        canales: {},
        anotaciones: window.__anotaciones || {},
        versiones: {},
        copias: [],
    };
    window.__falso = estado;
    let canal = 1;

    // One library entry for a path or a file name.
    function entradaDe(nombre, extra) {
        const id = Array.from(nombre).reduce((h, c) => (h * 31 + c.charCodeAt(0)) >>> 0, 7).toString(16).padStart(8, "0");
        return Object.assign(
            {
                id: id.repeat(8),
                source_sha256: id.repeat(8).split("").reverse().join(""),
                nombre,
                titulo: nombre.replace(/^.*\//, ""),
                autores: "",
                anio: null,
                tipo: "pdf",
                version: "5.0",
                legacy: false,
                unidades: 3,
                bytes: 1234,
                espacios: [],
                anadido: new Date().toISOString(),
            },
            extra || {},
        );
    }

    // Imports one name: its fixed answer in `porRuta`, else a new entry or the one already present.
    function importarUno(nombre) {
        const fijo = estado.porRuta[nombre.replace(/^.*\//, "")];
        if (fijo) return fijo;
        const e = entradaDe(nombre);
        const ya = estado.entradas.find((x) => x.id === e.id);
        if (ya) return { nombre, ok: true, entrada: ya, repetido: true };
        estado.entradas.unshift(e);
        return { nombre, ok: true, entrada: e };
    }

    const ordenes = {
        iniciar: () => ({ plataforma: "linux", capacidades: estado.capacidades, consultas: [], clave_datos: "falso" }),
        medida: () => null,
        ficheros_pendientes: () => {
            const l = estado.pendientes;
            estado.pendientes = [];
            return l;
        },
        biblioteca: () => estado.entradas,
        colecciones: () => estado.colecciones,
        importar: (a) => a.rutas.map(importarUno),
        importar_bytes: (a) => [importarUno(a.nombre)],
        quitar: (a) => {
            estado.entradas = estado.entradas.filter((e) => e.id !== a.id);
            return null;
        },
        guardar_coleccion: (a) => {
            const i = estado.colecciones.findIndex((c) => c.id === a.c.id);
            if (i >= 0) estado.colecciones[i] = a.c;
            else estado.colecciones.push(a.c);
            return null;
        },
        borrar_coleccion: (a) => {
            estado.colecciones = estado.colecciones.filter((c) => c.id !== a.id);
            return null;
        },
        escribir_fichero: (a) => {
            estado.escrito.push(a);
            return null;
        },
        modelos: () => estado.modelos,
        descargar_modelo: () => null,
        borrar_modelo: () => null,
        estado_clave: () => estado.clave,
        guardar_clave: (a) => {
            estado.clave = a.persistir ? "llavero" : "memoria";
            return null;
        },
        borrar_clave: () => {
            estado.clave = "ninguna";
            return null;
        },
        // The reader's commands over the documents of `window.__docs` (id -> {resumen, unidades,
        // fragmentos}), set by the page's test before the start.
        abrir: (a) => doc(a.id).resumen,
        unidades: (a) => doc(a.id).unidades.filter((u) => u.ord >= a.desde && u.ord <= a.hasta),
        fragmentos: (a) => (doc(a.id).fragmentos || []).filter((f) => f.unit === a.unidad),
        recordar_posicion: () => null,
        unidades_por_folio: (a) => doc(a.id).unidades.filter((u) => u.printed === a.folio).map((u) => u.ord),
        citar: (a) => "(Autora, 2020, " + anclaEnTexto(a.ancla) + (a.fin ? " – " + anclaEnTexto(a.fin) : "") + ")",
        uri_ancla: (a) => "qorv:sha256-" + doc(a.id).resumen.document.source_sha256 + "#" + anclaEnTexto(a.ancla),
        referencia: (a) => (a.formato === "csl" ? '[{"id":"doc","title":"Libro"}]' : "@book{doc, title={Libro}}"),
        // The notes of each document with the version they are at (the core's contract): a save names the
        // version it replaces and is refused when the stored notes are another, or when its items name no
        // document or another.
        leer_anotaciones: (a) => {
            const texto = a.id in estado.anotaciones ? estado.anotaciones[a.id] : null;
            if (!a.version) return texto;
            return { texto, version: texto === null ? null : versionDe(a.id), apartadas: [] };
        },
        guardar_anotaciones: (a) => {
            const actual = a.id in estado.anotaciones ? versionDe(a.id) : null;
            if ((a.version ?? null) !== actual) throw "Las notas guardadas han cambiado desde que se leyeron.";
            if (!nombranDocumento(a.id, a.json)) throw "Las notas no nombran este documento.";
            estado.anotaciones[a.id] = a.json;
            estado.versiones[a.id] = (estado.versiones[a.id] || 0) + 1;
            return { version: versionDe(a.id) };
        },
        copiar_fichero: (a) => {
            estado.copias.push(a);
            return null;
        },
    };

    // The version of document `id`'s stored notes as text.
    function versionDe(id) {
        return "v" + (estado.versiones[id] || 0);
    }
    // Whether every item of a notes text names document `id` (by its source fingerprint, when the page's test
    // gave one); a text that is not a collection names nothing.
    function nombranDocumento(id, json) {
        const d = (window.__docs || {})[id];
        const e = estado.entradas.find((x) => x.id === id);
        const sha = d?.resumen?.document?.source_sha256 ?? e?.source_sha256;
        let items;
        try {
            items = JSON.parse(json).first.items;
        } catch {
            return false;
        }
        const fuente = "qorv:sha256-" + String(sha).toLowerCase();
        return Array.isArray(items) && items.every((i) => String(i?.target?.source).toLowerCase() === fuente);
    }

    // A document of `window.__docs`; fails as the core does for an unknown id.
    function doc(id) {
        const d = (window.__docs || {})[id];
        if (!d) throw "El documento ya no está en la biblioteca.";
        return d;
    }
    // An anchor as a short locator text.
    function anclaEnTexto(ancla) {
        const a = ancla || {};
        let t = "page=" + (a.page !== undefined ? a.page : "?");
        if (Array.isArray(a.chars)) t += "&char=" + a.chars.join(",");
        return t;
    }

    window.vasmirNativo = {
        async invocar(orden, args) {
            const copia = JSON.parse(JSON.stringify(args === undefined ? {} : args));
            estado.llamadas.push([orden, copia]);
            const propia = estado.respuestas[orden];
            if (propia !== undefined) return typeof propia === "function" ? propia(copia) : propia;
            if (!ordenes[orden]) throw `Command ${orden} not found`;
            return ordenes[orden](copia);
        },
        canal(fn) {
            const id = canal++;
            // An answer given in `respuestas` reaches the handler of the call's channel by its number.
            estado.canales[id] = fn;
            return { fn, toJSON: () => "__CHANNEL__:" + id };
        },
        escuchar() {
            return Promise.resolve(() => {});
        },
        direccion(esquema, ruta) {
            return "http://127.0.0.1:1/t/" + esquema + "/" + encodeURIComponent(ruta);
        },
        async abrirDialogo(o) {
            return estado.abrir.length ? estado.abrir.shift() : null;
        },
        async guardarDialogo(o) {
            estado.guardar.push(o);
            return "/tmp/guardado";
        },
    };
    window.__entradaDe = entradaDe;
})();
