// Tables for the interface texts, the translator, the language choice, error texts and the formatters.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
    formatearBytes,
    formatearTiempo,
    lenguaDelSistema,
    textoDeError,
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
