// The demonstration player: plays a list of steps through the interface the way a user would, clicking the
// views' own controls, and reports each step's time and outcome. Nothing in a script is evaluated: labels are
// compared by equality or fixed patterns, and a step's values are only typed into fields or handed to the bridge.

const PASOS = ["esperar", "descargar", "abrir", "revectorizar", "buscar", "preguntar"];
const LIMITE = 600000;

const pausa = (ms) => new Promise((r) => setTimeout(r, ms));

// Evaluates `condicion` at once and then every 150 ms until it gives something; fails after `limite` ms.
export async function esperarA(condicion, limite = LIMITE) {
    const inicio = performance.now();
    for (;;) {
        const v = condicion();
        if (v) return v;
        if (performance.now() - inicio > limite) throw new Error("tiempo agotado");
        await pausa(150);
    }
}

// The accessible label of an element: its label attribute, else its text, else empty.
export function etiquetaDe(el) {
    return (el.getAttribute("aria-label") ?? el.textContent ?? "").trim();
}

// The first button (or menu item or radio) inside `dentro` whose label equals `texto` or matches a pattern.
export function buscarBoton(etiqueta, dentro = document) {
    const todos = dentro.querySelectorAll('button, [role="button"], [role="menuitem"], [role="radio"]');
    for (const el of todos) {
        const l = etiquetaDe(el);
        if (etiqueta instanceof RegExp ? etiqueta.test(l) : l === etiqueta) return el;
    }
    return null;
}

// Sets a field's value through its own type's setter and sends a bubbling input event.
function escribir(campo, valor) {
    const proto = campo instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(campo, String(valor));
    campo.dispatchEvent(new Event("input", { bubbles: true }));
}

// A found element, or a failure naming what is missing.
function hace(el, que) {
    if (!el) throw new Error(`no está: ${que}`);
    return el;
}

const dialogoAbierto = () => document.querySelector("dialog[open]");
const documentoVisible = () => document.querySelector(".hoja, .transcripcion");

// The first `casilla` label inside `dentro` whose text matches `patron`, ticked.
function marcar(dentro, patron) {
    const l = [...dentro.querySelectorAll("label.casilla")].find((x) => patron.test(x.textContent ?? ""));
    const entrada = hace(l, String(patron)).querySelector("input");
    if (entrada) entrada.click();
    else l.click();
}

// The key that decides what a step does, or null.
export function claveDePaso(paso) {
    if (paso === null || typeof paso !== "object" || Array.isArray(paso)) return null;
    return PASOS.find((k) => Object.prototype.hasOwnProperty.call(paso, k)) ?? null;
}

// The steps: each resolves to the measurement detail or fails.
const pasos = {
    async descargar(nucleo, id, medir) {
        let ultimo = 0;
        // The progress lines are written before the step's own line, so the lines keep the events' order.
        let escritas = Promise.resolve();
        await nucleo.descargarModelo(String(id), (p) => {
            const ahora = performance.now();
            if (ahora - ultimo <= 5000) return;
            ultimo = ahora;
            const linea = () => medir("guion:descargando", p?.hecho ?? 0, `${id} ${p?.hecho ?? 0}/${p?.total ?? 0}`);
            escritas = escritas.then(linea, linea);
        });
        await escritas.catch(() => {});
        return String(id);
    },
    async abrir(nucleo, ruta) {
        const filas = await nucleo.importar([String(ruta)], () => {});
        const f = Array.isArray(filas) ? filas[0] : null;
        if (!f || !f.ok || !f.entrada) throw new Error(f?.error || "no se pudo importar");
        location.hash = "#/leer/" + f.entrada.id;
        await esperarA(documentoVisible);
        return `${f.entrada.titulo} · ${f.entrada.unidades} unidades`;
    },
    async revectorizar(_nucleo, o) {
        hace(buscarBoton("Exportar"), "Exportar").click();
        (await esperarA(() => buscarBoton("Revectorizar"))).click();
        const d = await esperarA(dialogoAbierto);
        const motor = o?.motor;
        marcar(d, motor === "local" ? /en este equipo|on this device/ : motor === "gemini" ? /Gemini/ : /pruebas|Test model/);
        await pausa(200);
        buscarBoton(String(o?.dims ?? ""), d)?.click();
        await pausa(200);
        (await esperarA(() => {
            const b = buscarBoton("Empezar", d) ?? buscarBoton("Start", d);
            return b && !b.disabled ? b : null;
        }, 30000)).click();
        const fin = await esperarA(() => {
            const abierto = dialogoAbierto();
            if (!abierto) return { ok: true };
            const alerta = abierto.querySelector('[role="alert"]');
            return alerta ? { ok: false, texto: alerta.textContent || "error" } : null;
        }, 1800000);
        if (!fin.ok) throw new Error(fin.texto);
        await esperarA(documentoVisible);
        return `${motor === "local" || motor === "gemini" ? motor : "prueba"} @${o?.dims}`;
    },
    async buscar(_nucleo, o) {
        if (!document.getElementById("q")) {
            hace(buscarBoton("Buscar"), "Buscar").click();
            await esperarA(() => document.getElementById("q"));
        }
        const campo = document.getElementById("q");
        const panel = hace(campo.closest(".panel"), "panel");
        const modos = { lexica: /Léxica|Lexical/, semantica: /Semántica|Semantic/, hibrida: /Híbrida|Hybrid/ };
        const patron = modos[o?.modo];
        if (!patron) throw new Error(`modo desconocido: ${o?.modo}`);
        hace(buscarBoton(patron, panel), String(o.modo)).click();
        escribir(campo, o?.consulta ?? "");
        hace(panel.querySelector('form[role="search"]'), "form").requestSubmit();
        const estado = await esperarA(() => {
            const s = panel.querySelector(".susurro");
            return s && /\d+\s+(resultados|results)/.test(s.textContent ?? "") ? s : null;
        });
        await pausa(400);
        const primero = panel.querySelector(".resultado");
        const cita = primero?.querySelector(".cita")?.textContent ?? "";
        const vias = primero ? [...primero.querySelectorAll(".via .sello")].map((s) => s.textContent).join("+") : "";
        const aviso = panel.querySelector(".aviso-busqueda");
        return `${o.modo} «${o.consulta}»: ${estado.textContent} · ${cita} ${vias}${aviso ? ` · aviso: ${aviso.textContent}` : ""}`;
    },
    async preguntar(_nucleo, o) {
        const abierto = document.querySelector(".panel");
        if (abierto) {
            (buscarBoton("Cerrar", abierto) ?? buscarBoton("Close", abierto))?.click();
            await pausa(200);
        }
        hace(buscarBoton("Preguntar") ?? buscarBoton("Ask"), "Preguntar").click();
        const panel = await esperarA(() => document.getElementById("pregunta")?.closest(".panel"));
        const motor = o?.motor;
        marcar(panel, motor === "local" ? /Gemma 4/ : motor === "gemini" ? /Gemini/ : /pruebas|Test model/);
        const campo = document.getElementById("pregunta");
        escribir(campo, o?.pregunta ?? "");
        await pausa(200);
        hace(campo.closest("form"), "form").requestSubmit();
        await esperarA(
            () =>
                panel.querySelector(".afirmacion") ||
                panel.querySelector('[role="alert"]') ||
                [...panel.querySelectorAll("p")].find((p) => /no contiene nada|contains nothing/.test(p.textContent ?? "")),
            1800000,
        );
        const afirmaciones = [...panel.querySelectorAll(".afirmacion")].slice(0, 3).map((a) => {
            const partes = [a.querySelector("p"), a.querySelector("blockquote"), a.querySelector(".mono.rojo"), a.querySelector(".mono.apagado")];
            return partes.map((x) => x?.textContent ?? "").join(" ");
        });
        const alerta = panel.querySelector('[role="alert"]');
        let detalle = `«${o?.pregunta}» → ` + (afirmaciones.length > 0 ? afirmaciones.join(" | ") : alerta ? alerta.textContent : "sin respuesta con respaldo");
        const descartadas = [...panel.querySelectorAll(".descartadas p")].map((p) => p.textContent);
        if (descartadas.length > 0) detalle += ` · descartadas: ${descartadas.join(" | ")}`;
        detalle += ` · bruto: ${(panel.querySelector("[data-bruto]")?.textContent ?? "").slice(0, 600)}`;
        return detalle;
    },
};

// Plays every step in order; each failure is reported and the next step still runs; "guion:fin" closes.
// Each step's line is written before the next step starts, so the lines keep the steps' order.
export async function ejecutarGuion(nucleo, guion, medir) {
    for (const paso of Array.isArray(guion) ? guion : []) {
        const clave = claveDePaso(paso);
        if (clave === null) continue;
        if (clave === "esperar") {
            await pausa(Number(paso.esperar) || 0);
            continue;
        }
        const inicio = performance.now();
        try {
            const detalle = await pasos[clave](nucleo, paso[clave], medir);
            await medir(`guion:${clave}`, performance.now() - inicio, detalle);
        } catch (e) {
            await medir("guion:error", performance.now() - inicio, `${JSON.stringify(paso)}: ${e?.message ?? String(e)}`);
        }
    }
    await medir("guion:fin", 0, "");
}
