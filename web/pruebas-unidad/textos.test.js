// Tables for the interface texts, the translator, the language choice, error texts and the formatters.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
    formatearBytes,
    formatearTiempo,
    lenguaDelSistema,
    textoDeError,
    textoDeCarpeta,
    textoDeFallo,
    textos,
    traductor,
} from "../src/comun/textos.js";

// The keys the views show, in table order.
const CLAVES = (
    "app lema saltar cargando cerrar cancelar guardar borrar copiar copiado volver error biblioteca " +
    "todaBiblioteca colecciones nuevaColeccion nombreColeccion exportarColeccion importarColeccion " +
    "borrarColeccion anadirAColeccion importar importando importados repetido noImportado soltarAqui " +
    "bibliotecaVaciaTexto bibliotecaVaciaTextoTactil coleccionVacia quitarDocumento confirmarQuitar paginas " +
    "unidades legado sinVectores ordenar ordenReciente ordenTitulo ordenAutor ordenAnio filtrar privacidad " +
    "facsimil texto ambos vista paginaAnterior paginaSiguiente irAPagina folioNoEncontrado folioVarias pagina " +
    "paginaFisica sinFolio inferido matter_front matter_back matter_plate matter_cover matter_library " +
    "matter_blank notas sinImagen sinTexto imagenRemota cargarRemota ampliar reducir confianza leidoPor indice " +
    "figuras figura sinFiguras verEnPagina descripcion transcripcion reproducir pausar irAlSegundo " +
    "medioNoIncluido medioRemoto posicion seguirLectura citar citaCorta copiarCita referencia estilo apa " +
    "chicago cslJson bibtex uriAncla citaCopiada citarPasaje citarSeleccion buscar buscarEn buscarBiblioteca " +
    "consulta lexica semantica hibrida esteDocumento sinResultados resultados resultado anterior siguiente " +
    "avisoSinVectores avisoSinModelo avisoIncompatible avisoUno avisoVarios ficha contenido metadatos " +
    "procedenciaCampo espacios validacion valido invalido validar extensiones secciones fases volcado " +
    "verVolcado derechos fichero version perfil generador creado huella tipo duracion bytes sinFecha " +
    "dimensiones recortadoDe normalizado exportar exportarMarkdown exportarAnotaciones importarAnotaciones " +
    "guardarCopia anotaciones subrayar nota escribirNota sinAnotaciones anotacionesFuera borrarAnotacion " +
    "revectorizar revectorizarTitulo revectorizarTexto motor motorLocal motorGemini motorPrueba recorte " +
    "recorteTexto destino destinoCopia destinoFichero destinoFicheroAviso empezar progresoVectores " +
    "progresoEscribir revectorizado faltaModelo faltaClave preguntar preguntarTitulo preguntarTexto pregunta " +
    "enviar pensando verificando respaldo descartadas sinRespuesta pasajes motorGenerar sinDescargar irAlPasaje citaLiteral " +
    "ajustes idioma idiomaSistema tema temaSistema temaClaro temaOscuro tamTexto modelos modelosTexto " +
    "descargar descargando descargado recomendado licencia claveGemini claveGeminiTexto guardarLlavero " +
    "claveGuardada claveMemoria sinClave privacidadTitulo privacidadTexto acerca acercaTexto atajos instalar " +
    "atajoPaginas atajoIr atajoBuscar atajoCitar atajoFicha atajoVista atajoResultados atajoAyuda atajoCerrar " +
    "E001 E002 E020 E060"
).split(" ");

test("both tables hold the same keys in the same order, the views' keys first and in order", () => {
    // The 229 keys of the views and the hint beside the local engine while its model is not downloaded.
    assert.equal(CLAVES.length, 230);
    const es = Object.keys(textos.es);
    assert.deepEqual(Object.keys(textos.en), es);
    assert.deepEqual(es.slice(0, CLAVES.length), CLAVES);
    for (const lengua of ["es", "en"]) {
        for (const clave of es) {
            assert.equal(typeof textos[lengua][clave], "string", `${lengua}.${clave}`);
            assert.notEqual(textos[lengua][clave], "", `${lengua}.${clave}`);
        }
    }
});

test("placeholders are the same names in both languages", () => {
    const nombres = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const clave of Object.keys(textos.es)) {
        assert.deepEqual(nombres(textos.en[clave]), nombres(textos.es[clave]), clave);
    }
});

test("a few texts read exactly as fixed", () => {
    const es = traductor("es");
    const en = traductor("en");
    const filas = [
        [es("E001"), "No es un fichero QORV (no es SQLite)."],
        [en("E001"), "Not a QORV file (not SQLite)."],
        [es("acercaTexto", { v: "0.1.0" }), "Vasmir 0.1.0. Lee, busca y cita documentos QORV en tu equipo."],
        [en("acercaTexto", { v: "0.1.0" }), "Vasmir 0.1.0. Read, search and cite QORV documents on your own computer."],
        [es("cargando"), "Cargando…"],
        [en("soltarAqui"), "Drop your .qorv files here"],
        [es("importando", { n: 0, total: 3 }), "Importando 0 de 3…"],
        [en("repetido", { nombre: "x" }), "“x” was already in the library"],
    ];
    for (const [dado, esperado] of filas) assert.equal(dado, esperado);
    assert.ok(es("claveGeminiTexto").endsWith("generativelanguage.googleapis.com."));
    assert.ok(en("claveGeminiTexto").endsWith("generativelanguage.googleapis.com."));
});

test("translator: fallbacks and placeholders", () => {
    const guardado = textos.en.cerrar;
    delete textos.en.cerrar;
    try {
        assert.equal(traductor("en")("cerrar"), "Cerrar");
    } finally {
        textos.en.cerrar = guardado;
    }
    const t = traductor("es");
    assert.equal(t("noExiste"), "noExiste");
    assert.equal(t("toString"), "toString");
    assert.equal(traductor("fr")("cerrar"), "Cerrar");
    textos.es.__doble = "{n} y {n} ({x})";
    try {
        assert.equal(t("__doble", { n: 2 }), "2 y 2 ({x})");
        assert.equal(t("__doble", { otro: 1 }), "{n} y {n} ({x})");
        assert.equal(t("__doble", { n: "$&" }), "$& y $& ({x})");
    } finally {
        delete textos.es.__doble;
    }
});

test("language of the system", () => {
    const filas = [
        [{ languages: ["ca-ES", "en-US"] }, "es"],
        [{ languages: ["fr-FR", "en"] }, "en"],
        [{ languages: ["de"] }, "en"],
        [{ languages: ["GL"] }, "es"],
        [{ languages: [], language: "eu" }, "es"],
        [{ language: "en-GB" }, "en"],
        [{}, "en"],
        [undefined, "en"],
    ];
    for (const [nav, esperado] of filas) assert.equal(lenguaDelSistema(nav ?? {}), esperado, JSON.stringify(nav));
});

test("error texts name their validation code", () => {
    const es = traductor("es");
    const en = traductor("en");
    const filas = [
        ["falló: E020 en la tabla", es, textos.es.E020],
        ["E001", en, textos.en.E001],
        ["(E060)", es, textos.es.E060],
        ["x E0200 y", es, "x E0200 y"],
        ["XE020", es, "XE020"],
        ["código E030", es, "código E030"],
        ["E030 y luego E020", es, "E030 y luego E020"],
        ["not an SQLite database: file is not a database", es, textos.es.E001],
        ["not a supported QORV file: version 9", en, textos.en.E002],
        ["unsafe schema: trigger t", es, textos.es.E020],
        ["unknown required extension: x.y", es, textos.es.E060],
        ["error: not an SQLite database: x", es, "error: not an SQLite database: x"],
        ["", es, ""],
    ];
    for (const [dado, t, esperado] of filas) assert.equal(textoDeError(dado, t), esperado, dado);
});

test("the core's sentences about folders, files, connections and downloads read in the page's language", () => {
    const es = traductor("es");
    const en = traductor("en");
    const sl = "Read-only file system (os error 30)";
    // [core text, Spanish page, English page]
    const filas = [
        [`La carpeta /d/com.brannoch.vasmir es de solo lectura: ${sl}`,
            "La carpeta /d/com.brannoch.vasmir es de solo lectura: no se puede escribir en ella.",
            "The folder /d/com.brannoch.vasmir is read-only: nothing can be written in it."],
        ["No hay espacio suficiente en /d/ficheros (16384 bytes disponibles): No space left on device (os error 28)",
            "No hay espacio suficiente en /d/ficheros (quedan 16 KB libres). Libera espacio y vuelve a intentarlo.",
            "There is not enough space in /d/ficheros (16 KB free). Free some space and try again."],
        ["No hay espacio suficiente en /d: Disk quota exceeded (os error 122)",
            "No hay espacio suficiente en /d. Libera espacio y vuelve a intentarlo.",
            "There is not enough space in /d. Free some space and try again."],
        ["No hay permiso para escribir en la carpeta /home/u/docs: Permission denied (os error 13)",
            "No tienes permiso para escribir en la carpeta /home/u/docs.",
            "You do not have permission to write in the folder /home/u/docs."],
        ["La carpeta /media/usb/tesis no existe: No such file or directory (os error 2)",
            "La carpeta /media/usb/tesis no existe (se movió, se borró o su disco no está conectado).",
            "The folder /media/usb/tesis does not exist (it was moved or deleted, or its disk is not connected)."],
        ["No hay permiso para leer /d/t.qorv: Permission denied (os error 13)",
            "No tienes permiso para leer /d/t.qorv.", "You do not have permission to read /d/t.qorv."],
        ["No encuentro el fichero: /d/t.qorv", "No se encuentra el fichero /d/t.qorv.", "Cannot find the file /d/t.qorv."],
        ["Sin conexión: no se pudo llegar a huggingface.co: Could not resolve host: huggingface.co",
            "Sin conexión: no se pudo llegar a huggingface.co. Comprueba la red y vuelve a intentarlo.",
            "No connection: could not reach huggingface.co. Check the network and try again."],
        ["El servidor 127.0.0.1 ha rechazado la conexión: Failed to connect to 127.0.0.1 port 9 after 0 ms",
            "El servidor 127.0.0.1 ha rechazado la conexión. Vuelve a intentarlo más tarde.",
            "The server 127.0.0.1 refused the connection. Try again later."],
        ["El proxy 127.0.0.1:9 ha rechazado la conexión: Failed to connect to 127.0.0.1 port 9 after 0 ms",
            "El proxy 127.0.0.1:9 ha rechazado la conexión. Comprueba el proxy que tiene configurado este equipo (http_proxy, https_proxy, ALL_PROXY).",
            "The proxy 127.0.0.1:9 refused the connection. Check the proxy this computer is set to use (http_proxy, https_proxy, ALL_PROXY)."],
        ["Sin conexión: huggingface.co no ha respondido en 10 s: Failed to connect to huggingface.co port 443 after 10002 ms: Timeout was reached",
            "Sin conexión: huggingface.co no ha respondido en 10 s. Comprueba la red y vuelve a intentarlo.",
            "No connection: huggingface.co did not answer within 10 s. Check the network and try again."],
        // A model's download: the server's answer by what it means, a transfer that stalled or was cut short, a file
        // that did not match its checksum, one that cannot be verified, one already under way, and any other cause.
        ["El servidor huggingface.co ha respondido 404: el fichero onnx/model.gguf del modelo no está ahí",
            "El servidor huggingface.co ha respondido 404: el fichero onnx/model.gguf del modelo no está ahí.",
            "The server huggingface.co answered 404: the model's file onnx/model.gguf is not there."],
        ["El servidor huggingface.co ha respondido 403: no da acceso al fichero m.gguf",
            "El servidor huggingface.co ha respondido 403: no da acceso al fichero m.gguf.",
            "The server huggingface.co answered 403: it gives no access to the file m.gguf."],
        ["El servidor huggingface.co ha respondido 503: ahora no puede atender la descarga",
            "El servidor huggingface.co ha respondido 503: ahora no puede atender la descarga. Vuelve a intentarlo más tarde.",
            "The server huggingface.co answered 503: it cannot serve the download now. Try again later."],
        ["El servidor 127.0.0.1 ha respondido 418 al pedirle el fichero m.gguf",
            "El servidor 127.0.0.1 ha respondido 418 al pedirle el fichero m.gguf.",
            "The server 127.0.0.1 answered 418 when asked for the file m.gguf."],
        ["La descarga de m.gguf se detuvo: huggingface.co no envió datos durante 60 s; lo recibido se guarda para continuar",
            "La descarga de m.gguf se detuvo: huggingface.co no envió datos durante 60 s. Lo recibido se guarda: vuelve a intentarlo y seguirá desde ahí.",
            "The download of m.gguf stopped: huggingface.co sent no data for 60 s. What arrived is kept: try again and it will go on from there."],
        ["La descarga de m.gguf desde huggingface.co se cortó: llegaron 1500000 de sus 4000000000 bytes; lo recibido se guarda para continuar",
            "La descarga de m.gguf desde huggingface.co se cortó (llegaron 1,5 MB de 4 GB). Lo recibido se guarda: vuelve a intentarlo y seguirá desde ahí.",
            "The download of m.gguf from huggingface.co was cut short (1.5 MB of 4 GB arrived). What arrived is kept: try again and it will go on from there."],
        ["El servidor huggingface.co envió más de los 5000 bytes del fichero m.gguf; la descarga se paró ahí",
            "El servidor huggingface.co envió más de los 5 KB del fichero m.gguf; la descarga se paró ahí. Vuelve a intentarlo más tarde.",
            "The server huggingface.co sent more than the 5 KB of the file m.gguf; the download was stopped there. Try again later."],
        [`El fichero m.gguf descargado no coincide con su suma de comprobación y se ha descartado: se esperaba el SHA-256 ${"a".repeat(64)} y llegó ${"b".repeat(64)}`,
            "El fichero m.gguf descargado no coincide con su suma de comprobación (SHA-256) y se ha descartado. Vuelve a intentarlo.",
            "The downloaded file m.gguf does not match its checksum (SHA-256) and was discarded. Try again."],
        ["No se puede verificar el fichero m.gguf: no hay suma de comprobación publicada para él",
            "No se puede verificar el fichero m.gguf: no hay suma de comprobación publicada para él.",
            "The file m.gguf cannot be verified: no checksum is published for it."],
        ["El modelo bge-m3-q8 ya se está descargando", "El modelo bge-m3-q8 ya se está descargando.",
            "The model bge-m3-q8 is already downloading."],
        ["La descarga de m.gguf desde huggingface.co falló: SSL certificate problem: unable to get local issuer certificate",
            "La descarga de m.gguf desde huggingface.co falló: SSL certificate problem: unable to get local issuer certificate",
            "The download of m.gguf from huggingface.co failed: SSL certificate problem: unable to get local issuer certificate"],
        // A folder whose name holds the sentence's own marks, or a validation code, is still the folder.
        [`La carpeta /d/a: b es de solo lectura: x es de solo lectura: ${sl}`,
            "La carpeta /d/a: b es de solo lectura: x es de solo lectura: no se puede escribir en ella.",
            "The folder /d/a: b es de solo lectura: x is read-only: nothing can be written in it."],
        [`La carpeta /d/E020 es de solo lectura: ${sl}`,
            "La carpeta /d/E020 es de solo lectura: no se puede escribir en ella.",
            "The folder /d/E020 is read-only: nothing can be written in it."],
        // A document that is fine, whose temporary copy no folder took: that, and the folder's fault, in the
        // page's language.
        [`No se pudo escribir la copia temporal del documento: La carpeta /var/tmp es de solo lectura: ${sl}`,
            "El documento está bien, pero no se pudo escribir la copia temporal de la que se lee: La carpeta /var/tmp es de solo lectura: no se puede escribir en ella.",
            "The document is fine, but the temporary copy it is read from could not be written: The folder /var/tmp is read-only: nothing can be written in it."],
        ["No se pudo escribir la copia temporal del documento: No hay espacio suficiente en /c/qorv (16384 bytes disponibles): No space left on device (os error 28)",
            "El documento está bien, pero no se pudo escribir la copia temporal de la que se lee: No hay espacio suficiente en /c/qorv (quedan 16 KB libres). Libera espacio y vuelve a intentarlo.",
            "The document is fine, but the temporary copy it is read from could not be written: There is not enough space in /c/qorv (16 KB free). Free some space and try again."],
        // The person's notes: a file that is not them could not be set aside (the folder's fault, or the system's
        // words), notes saved by another view since the reading, notes that name another document.
        [`No se pudo apartar /d/a: b.qorva.json: La carpeta /d es de solo lectura: ${sl}`,
            "No se pudo apartar el fichero /d/a: b.qorva.json, que no guarda notas de este documento: La carpeta /d es de solo lectura: no se puede escribir en ella.",
            "Could not set aside the file /d/a: b.qorva.json, which does not hold this document's notes: The folder /d is read-only: nothing can be written in it."],
        ["No se pudo apartar /d/t.qorva.json: File name too long (os error 36)",
            "No se pudo apartar el fichero /d/t.qorva.json, que no guarda notas de este documento: File name too long (os error 36)",
            "Could not set aside the file /d/t.qorva.json, which does not hold this document's notes: File name too long (os error 36)"],
        ["Las notas guardadas han cambiado desde que se leyeron.", "Las notas guardadas han cambiado desde que se leyeron.",
            "The saved notes have changed since they were read."],
        ["Las notas no nombran este documento.", "Estas notas no nombran este documento: no se guardan junto a él.",
            "These notes do not name this document: they are not saved with it."],
        // Near shapes stay as they came: without the system's words, inside another text, another sentence.
        ["La carpeta /d es de solo lectura", "La carpeta /d es de solo lectura", "La carpeta /d es de solo lectura"],
        [`Error: La carpeta /d es de solo lectura: ${sl}`, `Error: La carpeta /d es de solo lectura: ${sl}`,
            `Error: La carpeta /d es de solo lectura: ${sl}`],
        ["No such file or directory (os error 2)", "No such file or directory (os error 2)", "No such file or directory (os error 2)"],
    ];
    for (const [dado, enEs, enEn] of filas) {
        assert.equal(textoDeError(dado, es), enEs, dado);
        assert.equal(textoDeError(dado, en), enEn, dado);
    }
});

test("a failure's frame says what failed around the failure's text", () => {
    const en = traductor("en");
    const filas = [
        ["noCreadaColeccion", { nombre: "Tesis" }, "La carpeta /d es de solo lectura: Read-only file system (os error 30)",
            "Could not create the collection “Tesis”: The folder /d is read-only: nothing can be written in it."],
        ["noExportado", {}, new Error("E001 x"), "Could not save the exported file: Not a QORV file (not SQLite)."],
        ["noGuardadaCopia", {}, undefined, "Could not save the copy of the QORV: "],
        ["noImportadoCopia", { nombre: "x.qorv.gz" },
            "No se pudo escribir la copia temporal del documento: La carpeta /var/tmp no existe: No such file or directory (os error 2)",
            "Could not import “x.qorv.gz”: The document is fine, but the temporary copy it is read from could not be written: The folder /var/tmp does not exist (it was moved or deleted, or its disk is not connected)."],
    ];
    for (const [clave, valores, fallo, esperado] of filas) assert.equal(textoDeFallo(en, clave, valores, fallo), esperado);
});

test("a folder a validation report names with its fault reads as the core's sentence of that fault", () => {
    const es = traductor("es");
    const en = traductor("en");
    // [fault, values, Spanish page, English page]
    const filas = [
        ["no_space", { carpeta: "/c/qorv", libres: 16384 },
            "No hay espacio suficiente en /c/qorv (quedan 16 KB libres). Libera espacio y vuelve a intentarlo.",
            "There is not enough space in /c/qorv (16 KB free). Free some space and try again."],
        ["no_space", { carpeta: "/c/qorv" },
            "No hay espacio suficiente en /c/qorv. Libera espacio y vuelve a intentarlo.",
            "There is not enough space in /c/qorv. Free some space and try again."],
        ["read_only", { carpeta: "/ro" }, "La carpeta /ro es de solo lectura: no se puede escribir en ella.",
            "The folder /ro is read-only: nothing can be written in it."],
        ["forbidden", { carpeta: "/f" }, "No tienes permiso para escribir en la carpeta /f.",
            "You do not have permission to write in the folder /f."],
        ["missing", { carpeta: "/m" }, "La carpeta /m no existe (se movió, se borró o su disco no está conectado).",
            "The folder /m does not exist (it was moved or deleted, or its disk is not connected)."],
        ["other", { carpeta: "/o" }, null, null],
    ];
    for (const [razon, valores, enEs, enEn] of filas) {
        assert.equal(textoDeCarpeta(razon, valores, es), enEs, razon);
        assert.equal(textoDeCarpeta(razon, valores, en), enEn, razon);
    }
});

test("byte sizes", () => {
    const filas = [
        [999, "es", "999 B"],
        [0, "en", "0 B"],
        [2500, "es", "3 KB"],
        [999600, "es", "1000 KB"],
        [999600, "en", "1,000 KB"],
        [1500000, "es", "1,5 MB"],
        [1500000, "en", "1.5 MB"],
        [15000000, "es", "15 MB"],
        [1500000000, "es", "1,5 GB"],
        [1500000000, "en", "1.5 GB"],
        [2000000, "en", "2 MB"],
        [3.2e15, "en", "3,200,000 GB"],
    ];
    for (const [n, lengua, esperado] of filas) assert.equal(formatearBytes(n, lengua), esperado, `${n} ${lengua}`);
});

test("times", () => {
    const filas = [
        [75, "1:15"],
        [3725, "1:02:05"],
        [59.9, "0:59"],
        [3600, "1:00:00"],
        [-3, "0:00"],
        [0, "0:00"],
        [NaN, "0:00"],
    ];
    for (const [s, esperado] of filas) assert.equal(formatearTiempo(s), esperado, String(s));
});
