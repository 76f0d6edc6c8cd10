// What the reader's checks over the stand-in bridge share: the 30-unit book, the page opener and helpers.
export const ID = "a".repeat(64);
export const SONDA = '<img src=x onerror="window.__xss=1">&amp;<b>';
export const EMOJI = "😀";

// The 30-unit book: folio 12 printed twice, an inferred xii, a fragment after an emoji, emphasis, an empty
// unit, notes and a running head, confidences, a plate, a remote image and a unit holding the probe.
export function libro() {
    const unidades = [];
    for (let k = 1; k <= 30; k++) {
        unidades.push({
            id: "u" + k,
            ord: k,
            text: `Página ${k}. Texto de la unidad ${k} con palabras.\n\nSegundo párrafo de la unidad ${k}.`,
            printed: String(k),
            anchor: { type: "page", page: k, source: "printed" },
            image: `p${k}.png`,
            thumbnail: null,
            header: null,
            notes: [],
            reader: "ocr",
            confidence: 0.999,
        });
    }
    const u = (k) => unidades[k - 1];
    u(2).printed = "12";
    u(4).printed = "xii";
    u(4).anchor.source = "inferred";
    u(5).text = `ab${EMOJI}cdefghij resto *enfatizado* y **fuerte** final`;
    u(6).text = "";
    Object.assign(u(7), { notes: ["Nota al pie"], header: "TITULILLO", confidence: 0.994 });
    Object.assign(u(8), { confidence: 0.995 });
    u(8).anchor.matter = "plate";
    u(9).image = "https://example.invalid/p.png";
    Object.assign(u(10), { text: `Antes ${SONDA} después`, notes: [SONDA] });
    const fragmentos = [
        { id: "f5", unit: "u5", text: "cdefghij", anchor: { type: "page", page: 5, chars: [3, 11] }, anchor_end: null },
        { id: "f10", unit: "u10", text: `Antes ${SONDA} después`, anchor: { type: "page", page: 10 }, anchor_end: null },
    ];
    const resumen = {
        id: ID,
        document: {
            id: "libro-1",
            kind: "book",
            unit_count: 30,
            title: "Título interno",
            metadata: { title: `Libro ${SONDA}`, type: "book", author: [{ family: "Autora", given: "Ana" }], issued: { "date-parts": [[2020]] } },
            language: "es",
            source_sha256: "b".repeat(64),
        },
        folios: unidades.map((x) => x.printed),
        ids: unidades.map((x) => x.id),
        fragmentos: 2,
    };
    return { resumen, unidades, fragmentos };
}

export const entrada = (extra = {}) => ({
    id: ID,
    source_sha256: "b".repeat(64),
    nombre: "Libro.qorv",
    titulo: "Libro",
    autores: "Autora, Ana",
    anio: 2020,
    tipo: "pdf",
    unidades: 30,
    ultimaUnidad: 7,
    ...extra,
});

// A reader page over the book in the browser of `e`; `antes` runs in the page before its scripts (stand-in overrides).
export async function abrirLector(e, ruta = "", opciones = {}) {
    const { ancho = 1320, lengua = "es-ES", antes = null, docs = null, entradaExtra = {} } = opciones;
    const otro = libro();
    otro.resumen.id = "c".repeat(64);
    const contexto = await e.navegador.newContext({ viewport: { width: ancho, height: 860 }, locale: lengua, hasTouch: true });
    await contexto.grantPermissions(["clipboard-read", "clipboard-write"], { origin: e.base });
    await contexto.addInitScript(
        ([d, en]) => {
            window.__docs = d;
            window.__entradas = [en];
        },
        [docs ?? { [ID]: libro(), ["c".repeat(64)]: otro }, entrada(entradaExtra)],
    );
    await contexto.addInitScript(ANOTADAS);
    if (antes) await contexto.addInitScript(antes);
    const pagina = await contexto.newPage();
    const errores = [];
    // The stand-in's page images point at an unusable port and the test server has no icon: those load
    // failures are expected.
    pagina.on("console", (m) => {
        const texto = m.text() + " " + m.location().url;
        if (m.type() === "error" && !texto.includes("ERR_UNSAFE_PORT") && !texto.includes("favicon.ico")) errores.push(texto);
    });
    pagina.on("pageerror", (x) => errores.push(String(x)));
    await pagina.goto(`${e.base}pruebas/frente.html?pruebas#/leer/${ID}${ruta}`);
    return { contexto, pagina, errores };
}

// The number of annotations drawn (a mark may be cut into several elements).
export const ANOTADAS = "window.anotadas = () => new Set(Array.from(document.querySelectorAll('mark.subrayado')).map((m) => m.dataset.anotacion)).size";
export const llamadas = (p, orden) => p.evaluate((o) => window.__falso.llamadas.filter((l) => l[0] === o).map((l) => l[1]), orden);
export const hoja = (p, k) => p.waitForSelector(`.hoja[data-unidad="u${k}"]`);
export const avisos = (p) => p.locator(".aviso span").allTextContents();

// Selects [desde, hasta) of the text lines of the shown unit (by their data-o) and releases the mouse.
export function seleccionar(p, desde, hasta) {
    return p.evaluate(
        ([a, b]) => {
            const lineas = Array.from(document.querySelectorAll(".capa-texto [data-o]"));
            const punto = (n) => {
                for (const l of lineas) {
                    const o = Number(l.dataset.o);
                    if (n >= o && n <= o + l.textContent.length) return [l.firstChild, n - o];
                }
                throw new Error("sin línea para " + n);
            };
            const [n1, o1] = punto(a);
            const [n2, o2] = punto(b);
            getSelection().setBaseAndExtent(n1, o1, n2, o2);
            document.querySelector(".capa-texto").dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
        },
        [desde, hasta],
    );
}
