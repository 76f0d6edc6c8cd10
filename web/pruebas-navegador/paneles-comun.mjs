// What the browser checks of the search panel, the ask panel and the media view share: the test page
// showing one of them over the stand-in bridge, and the stand-in's answers for the media view.

export const SONDA = '<img src=x onerror="window.__xss=1">&amp;<b>';

// A page showing one view (`ver`) with `props`; the page clock is installed first when asked.
export async function montar(e, ver, props = {}, { capacidades = {}, reloj = false, antes = null, oscuro = false, conPagina = null, alto = 760 } = {}) {
    const contexto = await e.navegador.newContext({
        viewport: { width: 1100, height: alto },
        locale: "es-ES",
        colorScheme: oscuro ? "dark" : "light",
    });
    const pagina = await contexto.newPage();
    if (reloj) await pagina.clock.install({ time: new Date("2026-01-01T10:00:00Z") });
    await pagina.goto(`${e.base}pruebas/paneles.html`);
    if (reloj) await pagina.clock.pauseAt(new Date("2026-01-01T12:00:00Z"));
    await pagina.waitForFunction(() => typeof window.__montar === "function");
    await pagina.evaluate(() => {
        // Hits of a search: `n` fragments of document "d1" whose text holds the query.
        window.__aciertos = (n, texto = "una palabra del texto", extra = {}) =>
            Array.from({ length: n }, (_, i) => ({
                documento: "d1",
                fragment_id: `f${i + 1}`,
                unidad_ord: i + 3,
                anchor: { type: "page" },
                cita: `(Autora, 2020, p. ${i + 3})`,
                texto,
                contexto: null,
                via: ["fts"],
                ...extra,
            }));
        window.__buscadas = () => window.__falso.llamadas.filter((l) => l[0] === "buscar").map((l) => l[1].p);
    });
    if (antes) await pagina.evaluate(antes);
    if (conPagina) await conPagina(pagina);
    await pagina.evaluate((c) => window.__montar(c), { ver, props, capacidades });
    return { contexto, pagina };
}

export const buscadas = (pagina) => pagina.evaluate(() => window.__buscadas());
export const ruta = async (pagina) => JSON.parse(await pagina.locator("#ruta").textContent());

export const llamadas = (pagina, orden) => pagina.evaluate((o) => window.__falso.llamadas.filter((l) => l[0] === o).map((l) => l[1]), orden);

// A silent WAV of `segundos` (8 kHz, 8 bits, one channel).
function wav(segundos) {
    const datos = 8000 * segundos;
    const b = Buffer.alloc(44 + datos, 0x80);
    b.write("RIFF", 0);
    b.writeUInt32LE(36 + datos, 4);
    b.write("WAVEfmt ", 8);
    b.writeUInt32LE(16, 16);
    b.writeUInt16LE(1, 20);
    b.writeUInt16LE(1, 22);
    b.writeUInt32LE(8000, 24);
    b.writeUInt32LE(8000, 28);
    b.writeUInt16LE(1, 32);
    b.writeUInt16LE(8, 34);
    b.write("data", 36);
    b.writeUInt32LE(datos, 40);
    return b;
}
const AUDIO = wav(120);

// The summary and records of a 120-second recording: twelve turns of ten seconds with word timings in
// centiseconds, two speakers, "Madrid," in the fourth turn and a fragment per turn (the fourth at 30 s).
function grabacion({ tipo = "audio", ref = "audio/a.wav", duracion = 120 } = {}) {
    const unidades = Array.from({ length: 12 }, (_, i) => {
        const text = i === 3 ? "Llegamos a Madrid, por fin" : `turno ${i + 1} con palabras`;
        const n = text.split(" ").length;
        return {
            id: `u${i + 1}`,
            ord: i + 1,
            text,
            t0: i * 10,
            t1: (i + 1) * 10,
            anchor: { type: "time", t0: i * 10, speaker: i % 2 ? "Ana" : "Luis" },
            words: { t0: i * 10, cs: Array.from({ length: n }, (_, k) => [k * 100, 90]).flat() },
        };
    });
    const fragmentos = unidades.map((u, i) => ({ id: `f${i + 1}`, unit: u.id, anchor: { type: "time", t0: u.t0 } }));
    const resumen = {
        document: { kind: tipo, duration: duracion, unit_count: 12, language: "es" },
        folios: Array(12).fill(null),
        medio: ref === null ? null : { ref, mime: "audio/wav" },
    };
    return { unidades, fragmentos, resumen };
}

// A page with the media view over the stand-in: the records answered, media requests served with ranges,
// and every request to another host recorded.
export async function montarMedio(e, props, opciones = {}, datos = grabacion(opciones)) {
    const pedidos = [];
    const r = await montar(e, "medio", { id: "d1", resumen: datos.resumen, consulta: "", ...props }, {
        oscuro: opciones.oscuro,
        alto: opciones.alto,
        antes: `window.__falso.respuestas.unidades = ${JSON.stringify(datos.unidades)};
                window.__falso.respuestas.fragmentos = ${JSON.stringify(datos.fragmentos)};
                window.__reproducir = 0;
                const play = HTMLMediaElement.prototype.play;
                HTMLMediaElement.prototype.play = function () { window.__reproducir++; return play.call(this); };`,
        conPagina: async (pagina) => {
            pagina.on("request", (p) => pedidos.push(p.url()));
            await pagina.route("http://127.0.0.1:1/**", (ruta) => {
                const rango = /bytes=(\d+)-(\d*)/.exec(ruta.request().headers().range || "");
                if (!rango) return ruta.fulfill({ status: 200, contentType: "audio/wav", headers: { "Accept-Ranges": "bytes" }, body: AUDIO });
                const desde = Number(rango[1]);
                const hasta = rango[2] ? Math.min(Number(rango[2]), AUDIO.length - 1) : AUDIO.length - 1;
                return ruta.fulfill({
                    status: 206,
                    contentType: "audio/wav",
                    headers: { "Accept-Ranges": "bytes", "Content-Range": `bytes ${desde}-${hasta}/${AUDIO.length}` },
                    body: AUDIO.subarray(desde, hasta + 1),
                });
            });
        },
    });
    return { ...r, pedidos };
}

