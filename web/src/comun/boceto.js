// The sketch engine: turns a drawing description (strokes, fills, hatchings, notes on a grid) into one SVG
// text that looks drawn by hand. Pure and deterministic: all randomness comes from the drawing's id.

const TAU = 6.283;

// 32-bit FNV-1a over the UTF-16 code units of a text.
export function fnv1a(texto) {
    let h = 2166136261;
    for (let i = 0; i < texto.length; i++) {
        h ^= texto.charCodeAt(i);
        h = Math.imul(h, 16777619) >>> 0;
    }
    return h >>> 0;
}

// The seed of element i (from 0) of a drawing whose base seed is h.
export function semillaElemento(h, i) {
    return (h + (i + 1) * 2654435761) % 4294967296;
}

// A Mulberry32 generator seeded with a 32-bit value; each call gives a number in [0, 1).
export function mulberry32(semilla) {
    let a = semilla >>> 0;
    return function siguiente() {
        a = (a + 1831565813) | 0;
        let t = Math.imul(a ^ (a >>> 15), 1 | a);
        t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}

// a + (b − a) times the generator's next number.
const rango = (azar, a, b) => a + (b - a) * azar();

const dist = (p, q) => Math.sqrt((q[0] - p[0]) ** 2 + (q[1] - p[1]) ** 2);
const distXY = (px, py, qx, qy) => Math.sqrt((qx - px) ** 2 + (qy - py) ** 2);

// The steps below work on paths held flat, x0, y0, x1, y1, …, so that a long stroke makes no array per point.

// A list of points [x, y] as a flat path.
function plana(puntos) {
    const fuera = [];
    for (const p of puntos) fuera.push(p[0], p[1]);
    return fuera;
}

// The sampled centripetal Catmull–Rom curve through the points, about `paso` units between samples, as a flat
// path. Each sample is the Barry–Goldman pyramid of linear interpolations over the segment's four control points.
export function curva(puntos, paso, cerrado) {
    const n = puntos.length;
    if (n < 2) return plana(puntos);
    const fuera = [];
    const tramos = cerrado ? n : n - 1;
    const en = cerrado ? (k) => puntos[(k + n) % n] : (k) => puntos[Math.max(0, Math.min(n - 1, k))];
    for (let i = 0; i < tramos; i++) {
        const p0 = en(i - 1);
        const p1 = en(i);
        const p2 = en(i + 1);
        const p3 = en(i + 2);
        const x0 = p0[0];
        const y0 = p0[1];
        const x1 = p1[0];
        const y1 = p1[1];
        const x2 = p2[0];
        const y2 = p2[1];
        const x3 = p3[0];
        const y3 = p3[1];
        const d12 = dist(p1, p2);
        const t0 = 0;
        const t1 = t0 + Math.max(0.001, Math.sqrt(dist(p0, p1)));
        const t2 = t1 + Math.max(0.001, Math.sqrt(d12));
        const t3 = t2 + Math.max(0.001, Math.sqrt(dist(p2, p3)));
        const m = Math.max(2, Math.ceil(d12 / paso));
        for (let j = 0; j < m; j++) {
            const t = t1 + (t2 - t1) * (j / m);
            const ka = (t - t0) / (t1 - t0);
            const kb = (t - t1) / (t2 - t1);
            const kc = (t - t2) / (t3 - t2);
            const a1x = x0 + (x1 - x0) * ka;
            const a1y = y0 + (y1 - y0) * ka;
            const a2x = x1 + (x2 - x1) * kb;
            const a2y = y1 + (y2 - y1) * kb;
            const a3x = x2 + (x3 - x2) * kc;
            const a3y = y2 + (y3 - y2) * kc;
            const kd = (t - t0) / (t2 - t0);
            const ke = (t - t1) / (t3 - t1);
            const b1x = a1x + (a2x - a1x) * kd;
            const b1y = a1y + (a2y - a1y) * kd;
            const b2x = a2x + (a3x - a2x) * ke;
            const b2y = a2y + (a3y - a2y) * ke;
            fuera.push(b1x + (b2x - b1x) * kb, b1y + (b2y - b1y) * kb);
        }
    }
    const fin = cerrado ? puntos[0] : puntos[n - 1];
    fuera.push(fin[0], fin[1]);
    return fuera;
}

// The polyline through the points with each segment cut into parts of at most `paso` units, as a flat path.
export function polilinea(puntos, paso, cerrado) {
    const n = puntos.length;
    if (n < 2) return plana(puntos);
    const fuera = [];
    const tramos = cerrado ? n : n - 1;
    for (let i = 0; i < tramos; i++) {
        const a = puntos[i];
        const b = puntos[(i + 1) % n];
        const m = Math.max(1, Math.ceil(dist(a, b) / paso));
        for (let j = 0; j < m; j++) fuera.push(a[0] + ((b[0] - a[0]) * j) / m, a[1] + ((b[1] - a[1]) * j) / m);
    }
    const fin = cerrado ? puntos[0] : puntos[n - 1];
    fuera.push(fin[0], fin[1]);
    return fuera;
}

// Unit normals at each point of a flat path (their x and y parts apart) and the arc length up to each point.
function normales(r) {
    const n = r.length / 2;
    const nx = [];
    const ny = [];
    const s = [];
    let acum = 0;
    for (let i = 0; i < n; i++) {
        if (i > 0) acum += distXY(r[2 * i - 2], r[2 * i - 1], r[2 * i], r[2 * i + 1]);
        s.push(acum);
        const a = i > 0 ? 2 * i - 2 : 0;
        const b = i < n - 1 ? 2 * i + 2 : 2 * n - 2;
        const dx = r[b] - r[a];
        const dy = r[b + 1] - r[a + 1];
        const l = Math.sqrt(dx * dx + dy * dy) || 1;
        nx.push(-dy / l);
        ny.push(dx / l);
    }
    return { nx, ny, s, largo: acum };
}

// Length of a flat path.
export function largoDe(r) {
    let l = 0;
    for (let i = 2; i < r.length; i += 2) l += distXY(r[i - 2], r[i - 1], r[i], r[i + 1]);
    return l;
}

// The flat path moved along its normals by three sine waves, with overshoot at the ends of an open path.
export function temblar(r, semilla, amplitud, exceso, cerrado) {
    const n = r.length / 2;
    if (n < 2) return r.slice();
    const azar = mulberry32(semilla);
    const l1 = rango(azar, 70, 160);
    const f1 = rango(azar, 0, TAU);
    const l2 = rango(azar, 22, 40);
    const f2 = rango(azar, 0, TAU);
    const l3 = rango(azar, 7, 12);
    const f3 = rango(azar, 0, TAU);
    const { nx, ny, s, largo } = normales(r);
    const L = largo || 1;
    const movida = [];
    for (let i = 0; i < n; i++) {
        const si = s[i];
        let d =
            amplitud * Math.sin((TAU * si) / l1 + f1) +
            0.45 * amplitud * Math.sin((TAU * si) / l2 + f2) +
            0.18 * amplitud * Math.sin((TAU * si) / l3 + f3);
        if (cerrado) d *= Math.min(1, si / 12, (L - si) / 12) * 0.6 + 0.4;
        movida.push(r[2 * i] + nx[i] * d, r[2 * i + 1] + ny[i] * d);
    }
    if (cerrado || exceso <= 0 || n <= 2) return movida;
    // The overshoot: a point beyond the first, away from the second, and one beyond the last.
    const a = rango(azar, -0.4, 1) * exceso;
    const b = rango(azar, -0.3, 1) * exceso;
    const fuera = [];
    if (a > 0) {
        const px = movida[0];
        const py = movida[1];
        const qx = movida[2];
        const qy = movida[3];
        const l = distXY(px, py, qx, qy) || 1;
        fuera.push(px + ((px - qx) / l) * a, py + ((py - qy) / l) * a);
    }
    for (let i = 0; i < movida.length; i++) fuera.push(movida[i]);
    if (b > 0) {
        const u = movida.length - 2;
        const px = movida[u];
        const py = movida[u + 1];
        const qx = movida[u - 2];
        const qy = movida[u - 1];
        const l = distXY(px, py, qx, qy) || 1;
        fuera.push(px + ((px - qx) / l) * b, py + ((py - qy) / l) * b);
    }
    return fuera;
}

// The width factor at relative position u with phase f.
export function perfil(u, f, cerrado) {
    const r = 1 + 0.14 * Math.sin(TAU * (1.7 * u + f)) + 0.06 * Math.sin(TAU * (5.3 * u + 3 * f));
    if (cerrado) return Math.max(0.3, r * (1 + 0.35 * Math.exp(-((u - 0.02) ** 2) / 0.0004)));
    const ataque = u < 0.14 ? 0.32 + 0.68 * Math.sin((u / 0.14) * 1.5708) : 1;
    const suelta = u > 0.78 ? 1 - (0.42 * (u - 0.78)) / 0.22 : 1;
    const gota = 0.55 * Math.exp(-((u - 0.985) ** 2) / 0.00012);
    return Math.max(0.22, ataque * suelta * r + gota);
}

// Appends to the flat path `fuera` a semicircular cap from edge point a to edge point b around the centre c (the
// four points between them).
function tapa(fuera, ax, ay, bx, by, cx, cy) {
    const r = distXY(ax, ay, bx, by) / 2;
    const th = Math.atan2(ay - cy, ax - cx);
    for (let k = 1; k <= 4; k++) {
        const ang = th - (Math.PI * k) / 5;
        fuera.push(cx + r * Math.cos(ang), cy + r * Math.sin(ang));
    }
}

// The outline of a flat path drawn with width w, as a flat path: both edges, joined by caps on an open path.
export function contorno(r, ancho, fase, cerrado) {
    const n = r.length / 2;
    if (n < 2) return [];
    const { nx, ny, s, largo } = normales(r);
    const L = largo || 1;
    const izq = [];
    const der = [];
    for (let i = 0; i < n; i++) {
        const m = (ancho / 2) * perfil(s[i] / L, fase, cerrado);
        izq.push(r[2 * i] + nx[i] * m, r[2 * i + 1] + ny[i] * m);
        der.push(r[2 * i] - nx[i] * m, r[2 * i + 1] - ny[i] * m);
    }
    const fuera = izq;
    const u = 2 * n - 2;
    if (!cerrado) tapa(fuera, izq[u], izq[u + 1], der[u], der[u + 1], r[u], r[u + 1]);
    for (let i = u; i >= 0; i -= 2) fuera.push(der[i], der[i + 1]);
    if (!cerrado) tapa(fuera, der[0], der[1], izq[0], izq[1], r[0], r[1]);
    return fuera;
}

// Ramer–Douglas–Peucker simplification of a flat path keeping the first and last point. The distance of a
// point to the chord through a and b is |dx·(ay − py) − dy·(ax − px)| / |ab|, or its distance to a when they
// coincide.
export function simplificar(r, tolerancia) {
    const n = r.length / 2;
    if (n < 3) return r.slice();
    const guarda = new Array(n).fill(0);
    guarda[0] = 1;
    guarda[n - 1] = 1;
    const pila = [0, n - 1];
    while (pila.length > 0) {
        const j = pila.pop();
        const i = pila.pop();
        const ax = r[2 * i];
        const ay = r[2 * i + 1];
        const dx = r[2 * j] - ax;
        const dy = r[2 * j + 1] - ay;
        const l = Math.sqrt(dx * dx + dy * dy);
        let mejor = -1;
        let lejos = 0;
        for (let k = i + 1; k < j; k++) {
            const px = r[2 * k];
            const py = r[2 * k + 1];
            const d = l === 0 ? distXY(px, py, ax, ay) : Math.abs(dx * (ay - py) - dy * (ax - px)) / l;
            if (d > lejos) {
                lejos = d;
                mejor = k;
            }
        }
        if (mejor >= 0 && lejos > tolerancia) {
            guarda[mejor] = 1;
            pila.push(i, mejor, mejor, j);
        }
    }
    const fuera = [];
    for (let k = 0; k < n; k++) if (guarda[k] === 1) fuera.push(r[2 * k], r[2 * k + 1]);
    return fuera;
}

// A number brought to the nearest tenth in its shortest decimal form; a negative zero is "0". The tenths are
// counted as a whole number k and written as k / 10 would be, without the general number-to-text conversion.
export function num(v) {
    const k = Math.round(v * 10);
    if (k === 0) return "0";
    if (!(k > -1e15 && k < 1e15)) return String(k / 10);
    const a = k < 0 ? -k : k;
    const d = a % 10;
    const q = (a - d) / 10;
    const texto = d === 0 ? "" + q : q + "." + d;
    return k < 0 ? "-" + texto : texto;
}

// Path data of the points; `cerrado` ends it with "Z"; an empty list gives an empty text.
export function datosRuta(puntos, cerrado) {
    return datosPlana(plana(puntos), cerrado);
}

// Path data of a flat path.
function datosPlana(r, cerrado) {
    if (r.length === 0) return "";
    let texto = "M" + num(r[0]) + " " + num(r[1]);
    for (let i = 2; i < r.length; i += 2) texto += " L" + num(r[i]) + " " + num(r[i + 1]);
    return cerrado ? texto + "Z" : texto;
}

// The hatch segments of a zone: lines at `angulo` degrees, `paso` apart, `cobertura` of them drawn.
export function lineasSombra(zona, angulo, paso, cobertura, semilla) {
    const azar = mulberry32(semilla);
    const rad = (angulo * Math.PI) / 180;
    const dir = [Math.cos(rad), Math.sin(rad)];
    const nor = [-Math.sin(rad), Math.cos(rad)];
    const proy = (p, v) => p[0] * v[0] + p[1] * v[1];
    const sobreNormal = zona.map((p) => proy(p, nor));
    const m = Math.min(...sobreNormal);
    const M = Math.max(...sobreNormal);
    const n = Math.floor((M - m) / paso);
    const v = Math.max(1, Math.floor(n * cobertura + 0.5));
    const segmentos = [];
    for (let t = 1; t <= v; t++) {
        const r = m + t * paso + rango(azar, -0.25 * paso, 0.25 * paso);
        const cruces = [];
        for (let i = 0; i < zona.length; i++) {
            const a = zona[i];
            const b = zona[(i + 1) % zona.length];
            const pa = sobreNormal[i];
            const pb = sobreNormal[(i + 1) % zona.length];
            if ((pa <= r && r < pb) || (pb <= r && r < pa)) {
                const k = (r - pa) / (pb - pa);
                cruces.push(proy([a[0] + (b[0] - a[0]) * k, a[1] + (b[1] - a[1]) * k], dir));
            }
        }
        cruces.sort((x, y) => x - y);
        const desvanece = cobertura < 1 && t > 0.7 * v ? 1 - ((t - 0.7 * v) / (0.3 * v)) * 0.6 : 1;
        for (let i = 0; i + 1 < cruces.length; i += 2) {
            const largo = cruces[i + 1] - cruces[i];
            const ini = cruces[i] + largo * rango(azar, 0.02, 0.12);
            const fin = cruces[i + 1] - largo * (rango(azar, 0, 0.1) + 1 - desvanece);
            if (fin - ini < 2) continue;
            const punto = (q) => [q * dir[0] + r * nor[0], q * dir[1] + r * nor[1]];
            segmentos.push([punto(ini), punto(fin)]);
        }
    }
    return segmentos;
}

// Escapes &, <, > and the double quote, in one pass over the text.
export function escapar(texto) {
    const s = String(texto);
    let fuera = "";
    let desde = 0;
    for (let i = 0; i < s.length; i++) {
        const c = s.charCodeAt(i);
        const entidad = c === 38 ? "&amp;" : c === 60 ? "&lt;" : c === 62 ? "&gt;" : c === 34 ? "&quot;" : null;
        if (entidad === null) continue;
        fuera += s.slice(desde, i) + entidad;
        desde = i + 1;
    }
    return desde === 0 ? s : fuera + s.slice(desde);
}

const colorDe = (nombre) => `var(--d-${nombre})`;

// The pieces of a stroke.
function piezasTrazo(e, semilla) {
    const base = e.recto ? polilinea(e.p, 4, e.cerrado) : curva(e.p, 3, e.cerrado);
    const lapiz = e.tinta === "lapiz";
    const piezas = [];
    for (let i = 0; i < e.pasadas; i++) {
        const s = (semilla + 7919 * i) >>> 0;
        const azar = mulberry32(s);
        const exceso = (lapiz ? 6 : 2.5) * (i > 0 ? 1.6 : 1);
        let ruta = temblar(base, s, e.temblor * (1 + 0.9 * i), exceso, e.cerrado);
        const largo = largoDe(ruta);
        if (i > 0) {
            const dx = rango(azar, -1, 1) * e.g * 0.6;
            const dy = rango(azar, -1, 1) * e.g * 0.6;
            ruta = ruta.map((c, k) => c + (k % 2 === 0 ? dx : dy));
        }
        if (lapiz) {
            const op = rango(azar, 0.5, 0.8) * (i > 0 ? 0.7 : 1);
            const d = datosPlana(simplificar(ruta, 0.3), false);
            const ancho = i > 0 ? e.g * 0.8 : e.g;
            piezas.push({
                capa: "lapiz",
                largo,
                svg: (estilo) =>
                    `<path class="tl" pathLength="1" d="${d}" stroke-width="${num(ancho)}" opacity="${num(op)}" style="${estilo}"/>`,
            });
        } else {
            const v = i > 0 ? e.g * 0.62 : e.g;
            const fase = rango(azar, 0, 1);
            const d = datosPlana(simplificar(contorno(ruta, v, fase, e.cerrado), 0.3), true);
            const op = i > 0 ? ' opacity=".8"' : "";
            piezas.push({
                capa: e.tinta === "tinta" || e.tinta === "papel" ? "tinta" : "color",
                largo,
                svg: `<path d="${d}" fill="${colorDe(e.tinta)}"${op}/>`,
                centro: { d: datosPlana(simplificar(ruta, 0.8), false), ancho: v * 1.9 + 3, largo },
            });
        }
    }
    return piezas;
}

// The piece of a flat fill.
function piezaPlano(e, semilla) {
    const base = e.circulo
        ? curva(circulo(e.circulo.c, e.circulo.r, 18, 0, 340), 6, true)
        : polilinea(e.p, 8, true);
    const ruta = simplificar(temblar(base, semilla, e.aguada ? 2.6 : 0.6, 0, true), 0.25);
    const op = e.aguada ? e.opacidad * rango(mulberry32(semilla), 0.75, 0.9) : e.opacidad;
    const textoOp = num(op) === "1" ? "" : ` opacity="${num(op)}"`;
    const clase = e.aguada ? "pl ag" : "pl";
    return {
        capa: e.encima ? "encima" : "planos",
        largo: largoDe(ruta),
        svg: (estilo) => `<path class="${clase}" d="${datosPlana(ruta, true)}" fill="${colorDe(e.color)}"${textoOp} style="${estilo}"/>`,
    };
}

// The pieces of a hatching: one straight stroke per hatch segment.
function piezasSombra(e, semilla) {
    const lineas = lineasSombra(e.zona, e.angulo, e.paso, e.cobertura, semilla);
    return lineas.flatMap((p, k) =>
        piezasTrazo({ p, tinta: e.tinta, g: e.g, pasadas: 1, cerrado: false, recto: true, temblor: 0.35 }, (semilla + 31 * k) >>> 0),
    );
}

// The piece of a handwritten note.
function piezaNota(e, lengua) {
    const lineas = enLengua(e.texto, lengua).split("\n");
    const x = num(e.x);
    const cuerpo =
        lineas.length === 1
            ? escapar(lineas[0])
            : lineas
                  .map((l, i) => `<tspan x="${x}"${i > 0 ? ` dy="${num(1.05 * e.tam)}"` : ""}>${escapar(l)}</tspan>`)
                  .join("");
    const ancla = e.ancla && e.ancla !== "start" ? ` text-anchor="${escapar(e.ancla)}"` : "";
    const giro = e.giro ? ` transform="rotate(${num(e.giro)} ${x} ${num(e.y)})"` : "";
    return {
        capa: "notas",
        largo: 0,
        svg: (estilo) =>
            `<text class="nt" x="${x}" y="${num(e.y)}" font-size="${num(e.tam)}" fill="${colorDe(e.tinta)}"${ancla}${giro} style="${estilo}">${cuerpo}</text>`,
    };
}

// The pieces of every element, in order.
export function piezas(desc, lengua = "es") {
    const h = fnv1a(String(desc.id));
    return desc.elementos.flatMap((e, i) => {
        const semilla = semillaElemento(h, i);
        if (e.tipo === "trazo") return piezasTrazo(e, semilla);
        if (e.tipo === "plano") return [piezaPlano(e, semilla)];
        if (e.tipo === "sombra") return piezasSombra(e, semilla);
        if (e.tipo === "nota") return [piezaNota(e, lengua)];
        return [];
    });
}

const seg = (v) => v.toFixed(2);

// The SVG text of a drawing description.
export function aSvg(desc, opciones = {}) {
    const lengua = opciones.lengua ?? "es";
    const W = opciones.espera ?? 0;
    const D = desc.duracion ?? 3.2;
    const [rx, ry] = desc.desregistro ?? [0.9, -0.7];
    const x = (opciones.sufijo ? `${desc.id}-${opciones.sufijo}` : String(desc.id)).replace(/[^A-Za-z0-9-]/g, "-");
    const caja = desc.caja ?? [0, 0, desc.ancho, desc.alto];
    const lista = piezas(desc, lengua);

    const c = 0.28 * D;
    const l = D - 0.6 * c;
    const esTinta = (p) => p.capa === "tinta" || p.capa === "color";
    const P = lista.filter((p) => p.capa === "lapiz").reduce((a, p) => a + p.largo, 0) || 1;
    const I = lista.filter(esTinta).reduce((a, p) => a + p.largo, 0) || 1;
    const capas = { lapiz: [], planos: [], tinta: [], color: [], encima: [], notas: [] };
    const mascaras = { tinta: [], color: [] };
    let lapizHasta = 0;
    let tintaHasta = 0;
    let rellenos = 0;
    for (const p of lista) {
        if (p.capa === "lapiz") {
            const estilo = `--d:${seg(W + (lapizHasta / P) * c)}s;--t:${seg(Math.max(0.12, (p.largo / P) * c))}s`;
            lapizHasta += p.largo;
            capas.lapiz.push(p.svg(estilo));
        } else if (esTinta(p)) {
            const estilo = `--d:${seg(W + 0.6 * c + (tintaHasta / I) * l)}s;--t:${seg(Math.max(0.1, (p.largo / I) * l))}s`;
            tintaHasta += p.largo;
            capas[p.capa].push(p.svg);
            mascaras[p.capa].push(
                `<path class="mt" pathLength="1" d="${p.centro.d}" stroke-width="${num(p.centro.ancho)}" style="${estilo}"/>`,
            );
        } else if (p.capa === "planos" || p.capa === "encima") {
            capas[p.capa].push(p.svg(`--d:${seg(W + 0.05 * D * rellenos)}s`));
            rellenos += 1;
        } else {
            capas.notas.push(p.svg(`--d:${seg(W + 0.85 * D)}s`));
        }
    }

    const cajaTexto = caja.join(" ");
    const mascara = (nombre, trazos) =>
        trazos.length === 0
            ? ""
            : `<mask id="${nombre}-${x}" maskUnits="userSpaceOnUse" x="${caja[0]}" y="${caja[1]}" width="${caja[2]}" height="${caja[3]}">` +
              `<g fill="none" stroke="#fff" stroke-linecap="round" stroke-linejoin="round">${trazos.join("")}</g></mask>`;
    const clase = opciones.clase ? `dibujo ${escapar(opciones.clase)}` : "dibujo";
    const accesible = opciones.decorativo
        ? 'aria-hidden="true" focusable="false"'
        : `role="img" aria-labelledby="t-${x} d-${x}"`;
    let svg = `<svg xmlns="http://www.w3.org/2000/svg" class="${clase}" viewBox="${cajaTexto}" width="${caja[2]}" height="${caja[3]}" ${accesible} data-dibujo="${x}">`;
    if (!opciones.decorativo) {
        svg += `<title id="t-${x}">${escapar(enLengua(desc.titulo ?? "", lengua))}</title>`;
        svg += `<desc id="d-${x}">${escapar(enLengua(desc.descripcion ?? "", lengua))}</desc>`;
    }
    svg += `<defs>${mascara("mt", mascaras.tinta)}${mascara("mc", mascaras.color)}</defs>`;
    const grupo = (abre, lista) => (lista.length === 0 ? "" : `<g ${abre}>${lista.join("")}</g>`);
    const mover = `transform="translate(${num(rx)} ${num(ry)})"`;
    svg += grupo('class="c-la" fill="none" stroke="var(--d-lapiz)" stroke-linecap="round"', capas.lapiz);
    svg += grupo('class="c-pl"', capas.planos);
    svg += grupo(`class="c-ti" mask="url(#mt-${x})"`, capas.tinta);
    svg += grupo(`class="c-co" ${mover}${mascaras.color.length > 0 ? ` mask="url(#mc-${x})"` : ""}`, capas.color);
    svg += grupo(`class="c-en" ${mover}`, capas.encima);
    svg += grupo('class="c-no"', capas.notas);
    return svg + "</svg>";
}

// Stroke constructors.
const trazo = (tinta, g, recto, temblor) => (p, o = {}) => ({
    tipo: "trazo",
    p,
    tinta,
    g,
    pasadas: 1,
    cerrado: false,
    recto,
    temblor,
    ...o,
});
export const tinta = trazo("tinta", 2.4, false, 0.7);
export const lapiz = trazo("lapiz", 0.9, true, 0.5);
export const rojo = trazo("rojo", 2.4, false, 0.7);
export const azul = trazo("azul", 2.4, false, 0.7);
export const oro = trazo("oro", 2.4, false, 0.7);
export const blanco = trazo("papel", 2.4, false, 0.7);

// A flat fill of a polygon.
export function plano(p, color, o = {}) {
    return { tipo: "plano", p, color, opacidad: 1, encima: false, aguada: false, ...o };
}

// A flat fill of a circle.
export function disco(c, r, color, o = {}) {
    return { tipo: "plano", circulo: { c, r }, color, opacidad: 1, encima: false, aguada: false, ...o };
}

// A hatching of a zone.
export function sombra(zona, angulo, paso, o = {}) {
    return { tipo: "sombra", zona, angulo, paso, cobertura: 1, tinta: "tinta", g: 1, ...o };
}

// A handwritten note; a two-element list of texts is the Spanish and the English.
export function nota(x, y, texto, o = {}) {
    const t = Array.isArray(texto) ? { es: texto[0], en: texto[1] } : texto;
    return { tipo: "nota", x, y, texto: t, tam: 16, giro: 0, tinta: "lapiz", ancla: "start", ...o };
}

// n + 1 points on the ellipse around c from angle `desde` to `hasta` in degrees.
export function circulo(c, r, n = 12, desde = 0, hasta = 360, rv = r) {
    const fuera = [];
    for (let k = 0; k <= n; k++) {
        const a = ((desde + ((hasta - desde) * k) / n) * Math.PI) / 180;
        fuera.push([c[0] + r * Math.cos(a), c[1] + rv * Math.sin(a)]);
    }
    return fuera;
}

// Each point times the scale, then moved by (dx, dy).
export function mover(puntos, dx, dy, escala = 1) {
    return puntos.map(([x, y]) => [x * escala + dx, y * escala + dy]);
}

// The text, or the pair's member for the language.
export function enLengua(texto, lengua) {
    if (texto === null || texto === undefined) return "";
    if (typeof texto === "string") return texto;
    return texto[lengua] ?? texto.es ?? "";
}
