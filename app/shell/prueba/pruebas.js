// The test page's checks: each logs "PRUEBA ok {name}" or "PRUEBA fallo {name}: {why}" on the console and
// shows itself in the list; "PRUEBA dato {key}={value}" lines report what the tests compare across runs.
const nativo = window.vasmirNativo;
const params = new URLSearchParams(location.search);
const enPruebas = params.has("pruebas");
// The desktop window serves the page from its own scheme; the loopback transport over http.
const escritorio = location.protocol === "vasmir:";
const resultados = { ok: 0, fallo: 0 };

// Logs and shows one result.
function anotar(nombre, bien, porque) {
    const texto = bien ? `PRUEBA ok ${nombre}` : `PRUEBA fallo ${nombre}: ${porque}`;
    console.log(texto);
    resultados[bien ? "ok" : "fallo"] += 1;
    const li = document.createElement("li");
    li.className = bien ? "ok" : "fallo";
    li.textContent = bien ? nombre : `${nombre}: ${porque}`;
    document.getElementById("resultados").append(li);
}

// Logs one value the tests read.
function dato(clave, valor) {
    console.log(`PRUEBA dato ${clave}=${valor}`);
}

// Runs one check: `cuerpo` returns nothing on success and throws (or rejects) with the reason otherwise.
async function comprobar(nombre, cuerpo) {
    try {
        await cuerpo();
        anotar(nombre, true);
    } catch (e) {
        anotar(nombre, false, e instanceof Error ? e.message : String(e));
    }
}

function exigir(condicion, porque) {
    if (!condicion) throw new Error(porque);
}

const esperar = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for one event of `objetivo`, failing after `ms` milliseconds or on an "error" event.
function evento(objetivo, nombre, ms = 30000) {
    return new Promise((resolver, rechazar) => {
        const plazo = setTimeout(() => rechazar(new Error(`sin ${nombre} en ${ms} ms`)), ms);
        objetivo.addEventListener(nombre, () => { clearTimeout(plazo); resolver(); }, { once: true });
        objetivo.addEventListener("error", () => { clearTimeout(plazo); rechazar(new Error(`error en lugar de ${nombre}`)); }, { once: true });
    });
}

// The policy refusals the page has seen: directive names in order.
const violaciones = [];
document.addEventListener("securitypolicyviolation", (e) => violaciones.push(e.effectiveDirective || e.violatedDirective));

// Waits until a refusal of `directiva` has been seen.
async function violacion(directiva, ms = 5000) {
    for (let t = 0; t < ms; t += 50) {
        if (violaciones.some((v) => v.startsWith(directiva))) return;
        await esperar(50);
    }
    throw new Error(`la política no rechazó nada por ${directiva}`);
}

// Asks a dialog of the test queue until it answers something other than cancelled (the test fills the
// queue over HTTP once it has read the loopback base, which may be after the page started).
async function dialogoDePrueba(abrir, opciones) {
    for (let intento = 0; intento < 100; intento++) {
        const r = abrir ? await nativo.abrirDialogo(opciones) : await nativo.guardarDialogo(opciones);
        if (r !== null && !(Array.isArray(r) && r.length === 0)) return r;
        await esperar(200);
    }
    throw new Error("la cola de diálogos siguió vacía");
}

// Shows the library, newest first.
function mostrarBiblioteca(entradas) {
    const ul = document.getElementById("biblioteca");
    ul.replaceChildren(...entradas.map((e) => {
        const li = document.createElement("li");
        li.textContent = `${e.titulo || e.nombre} (${e.nombre})`;
        return li;
    }));
}

async function ejecutar() {
    await comprobar("script-en-linea-bloqueado", () => exigir(window.__enLinea === undefined, "el script en línea se ejecutó"));
    await comprobar("script-de-fichero", () => exigir(window.__tema === true, "tema.js no se ejecutó"));

    await comprobar("iniciar", async () => {
        const r = await nativo.invocar("iniciar", { pruebas: enPruebas });
        exigir(r.plataforma === "linux", `plataforma ${JSON.stringify(r.plataforma)}`);
        exigir(r.capacidades && r.capacidades.pruebas === enPruebas, `capacidades ${JSON.stringify(r.capacidades)}`);
        // The window's native dialogs, or the test stub under --servir, write where the user chose.
        exigir(r.capacidades.escribirEnFichero === true, `capacidades ${JSON.stringify(r.capacidades)}`);
    });

    await comprobar("orden-desconocida", async () => {
        let texto = null;
        try {
            await nativo.invocar("nada", {});
        } catch (e) {
            texto = e;
        }
        exigir(texto === "Command nada not found", `rechazo ${JSON.stringify(texto)}`);
    });

    await comprobar("argumentos-invalidos", async () => {
        let texto = null;
        try {
            await nativo.invocar("quitar", { id: 7 });
        } catch (e) {
            texto = e;
        }
        exigir(typeof texto === "string" && texto.startsWith("invalid args `id` for command `quitar`"), `rechazo ${JSON.stringify(texto)}`);
    });

    let entradas = [];
    await comprobar("importar", async () => {
        const rutas = await nativo.invocar("ficheros_pendientes", {});
        exigir(Array.isArray(rutas) && rutas.length > 0, `ficheros_pendientes ${JSON.stringify(rutas)}`);
        const mensajes = [];
        const canal = nativo.canal((m) => mensajes.push(m));
        const filas = await nativo.invocar("importar", { rutas, canal });
        exigir(Array.isArray(filas) && filas.length === rutas.length, `filas ${JSON.stringify(filas).slice(0, 200)}`);
        const malas = filas.filter((f) => !f.ok);
        exigir(malas.length === 0, `sin importar: ${JSON.stringify(malas).slice(0, 200)}`);
        // Every progress record and the end mark arrive before the answer.
        exigir(mensajes.length === rutas.length, `${mensajes.length} avisos de progreso para ${rutas.length} ficheros`);
        exigir(mensajes.every((m, i) => m.fase === "importar" && m.hecho === i && m.total === rutas.length),
            `avisos ${JSON.stringify(mensajes).slice(0, 200)}`);
        // The bridge releases a channel only at its end mark.
        exigir(nativo._canalesAbiertos() === 0, "la marca de fin no llegó antes de la respuesta");
    });

    await comprobar("biblioteca", async () => {
        entradas = await nativo.invocar("biblioteca", {});
        exigir(Array.isArray(entradas) && entradas.length > 0, "biblioteca vacía");
        mostrarBiblioteca(entradas);
        dato("entradas", entradas.length);
    });

    const libro = entradas.find((e) => e.nombre === "libro.qorv");
    const audio = entradas.find((e) => e.nombre === "audio.qorv");

    await comprobar("imagen-de-pagina", async () => {
        exigir(libro, "no está libro.qorv");
        const unidades = await nativo.invocar("unidades", { id: libro.id, desde: 1, hasta: 1 });
        const ref = unidades[0] && unidades[0].image;
        exigir(typeof ref === "string" && ref.startsWith("blob:"), `imagen ${JSON.stringify(ref)}`);
        const img = document.getElementById("pagina");
        const cargada = evento(img, "load");
        img.src = nativo.direccion("qorv", `${libro.id}/${encodeURIComponent(ref.slice(5))}`);
        await cargada;
        exigir(img.naturalWidth > 0, "imagen vacía");
        document.getElementById("menu-imagen").src = img.src;
        // The loopback server's own address of that image (the window's images come from its own scheme).
        document.getElementById("propio").href = nativo.direccionMedio("qorv", `${libro.id}/${encodeURIComponent(ref.slice(5))}`);
    });

    await comprobar("fetch-qorv", async () => {
        exigir(libro, "no está libro.qorv");
        const r = await fetch(nativo.direccion("qorv", `${libro.id}/${encodeURIComponent("pagina-01.png")}`));
        exigir(r.status === 200, `estado ${r.status}`);
        exigir(r.headers.get("content-type") === "image/png", `tipo ${r.headers.get("content-type")}`);
        const bytes = new Uint8Array(await r.arrayBuffer());
        exigir(bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47, "no es un PNG");
    });

    await comprobar("audio", async () => {
        exigir(audio, "no está audio.qorv");
        const el = document.getElementById("audio");
        const meta = evento(el, "loadedmetadata");
        el.src = nativo.direccionMedio("qorv", `${audio.id}/${encodeURIComponent("charla.wav")}`);
        await meta;
        exigir(el.duration > 0.2 && Number.isFinite(el.duration), `duración ${el.duration}`);
        const destino = el.duration * 0.6;
        const saltado = evento(el, "seeked");
        el.currentTime = destino;
        await saltado;
        exigir(Math.abs(el.currentTime - destino) < 0.05, `en ${el.currentTime} en lugar de ${destino}`);
    });

    await comprobar("fetch-https-rechazado", async () => {
        let rechazado = false;
        try {
            await fetch("https://example.org/");
        } catch {
            rechazado = true;
        }
        exigir(rechazado, "el fetch a https llegó");
        await violacion("connect-src");
    });

    await comprobar("object-rechazado", async () => {
        const o = document.createElement("object");
        o.type = "image/svg+xml";
        o.data = "./icono.svg";
        o.width = 10;
        o.height = 10;
        document.body.append(o);
        await violacion("object-src");
        o.remove();
    });

    await comprobar("almacen-local", () => {
        const n = Number(localStorage.getItem("prueba:arranques") || "0") + 1;
        localStorage.setItem("prueba:arranques", String(n));
        exigir(localStorage.getItem("prueba:arranques") === String(n), "no se guardó");
        dato("arranques", n);
    });

    await comprobar("lengua", () => {
        exigir(typeof navigator.language === "string" && navigator.language.length > 0, "sin lengua");
        dato("lengua", navigator.language);
    });

    if (enPruebas) {
        await comprobar("dialogo-abrir", async () => {
            const rutas = await dialogoDePrueba(true, { multiple: true, filtros: [{ nombre: "QORV", extensiones: ["qorv", "gz"] }], ruta: null });
            exigir(Array.isArray(rutas) && rutas.every((r) => r.startsWith("/")), `rutas ${JSON.stringify(rutas)}`);
        });

        await comprobar("escribir-fichero", async () => {
            const ruta = await dialogoDePrueba(false, { filtros: [{ nombre: "Texto", extensiones: ["txt"] }], ruta: "prueba.txt" });
            exigir(typeof ruta === "string" && ruta.startsWith("/"), `ruta ${JSON.stringify(ruta)}`);
            const datos = Array.from(new TextEncoder().encode("hola desde la página\n"));
            exigir((await nativo.invocar("escribir_fichero", { ruta, datos })) === null, "respuesta no nula");
            let rechazo = null;
            try {
                await nativo.invocar("escribir_fichero", { ruta: `${ruta}.otro`, datos });
            } catch (e) {
                rechazo = e;
            }
            exigir(typeof rechazo === "string" && rechazo.length > 0, "escribió fuera de la ruta concedida");
            dato("guardado", ruta);
        });
    }

    if (escritorio) {
        // Leaving the app origin is refused, and so is any address of it but the page itself (a document's
        // page image, another asset): the page stays, and so does this script.
        await comprobar("salir-del-origen", async () => {
            exigir(libro, "no está libro.qorv");
            const antes = location.href;
            const destinos = [
                "https://example.org/fuera",
                "file:///etc/hostname",
                nativo.direccion("qorv", `${libro.id}/${encodeURIComponent("pagina-01.png")}`),
                new URL("./icono.svg", location.href).href,
            ];
            for (const destino of destinos) {
                location.href = destino;
                await esperar(400);
                exigir(location.href === antes, `tras ${destino} la página está en ${location.href}`);
            }
        });
    }

    const resumen = `${resultados.ok} bien, ${resultados.fallo} mal`;
    document.getElementById("resumen").textContent = resumen;
    console.log(`PRUEBA fin ${resultados.ok} ${resultados.fallo}`);
    // Asks the window for a snapshot once the page shows its results.
    document.title = "PRUEBA captura ventana";
}

ejecutar().catch((e) => console.log(`PRUEBA fallo pagina: ${e && e.message ? e.message : e}`));
