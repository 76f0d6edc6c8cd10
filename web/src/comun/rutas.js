// Routes of the front end and their hash forms: "#/", "#/c/{collection}", "#/ajustes" and
// "#/leer/{id}[/{u}][?f=…&t=…]".

// One percent-decoded segment; a segment with bad percent-encoding stays as written.
function decodificar(segmento) {
    try {
        return decodeURIComponent(segmento);
    } catch {
        return segmento;
    }
}

// The route of a hash.
export function leerRuta(hash) {
    let texto = String(hash ?? "");
    if (texto.startsWith("#")) texto = texto.slice(1);
    const [camino, consulta = ""] = texto.split("?");
    const seg = camino.split("/").filter((s) => s !== "").map(decodificar);
    if (seg[0] === "leer" && seg.length > 1) {
        const ruta = { vista: "leer", id: seg[1] };
        const u = Number(seg[2]);
        if (seg.length > 2 && Number.isFinite(u) && u > 0) ruta.u = u;
        const p = new URLSearchParams(consulta);
        if (p.has("f")) ruta.f = p.get("f");
        if (p.has("t")) {
            const t = Number(p.get("t"));
            if (Number.isFinite(t)) ruta.t = t;
        }
        return ruta;
    }
    if (seg[0] === "ajustes") return { vista: "ajustes" };
    if (seg[0] === "c" && seg.length > 1) return { vista: "biblioteca", coleccion: seg[1] };
    return { vista: "biblioteca" };
}

// The hash of a route.
export function hashDeRuta(ruta) {
    if (ruta.vista === "leer") {
        let h = "#/leer/" + encodeURIComponent(ruta.id);
        if (ruta.u !== undefined && ruta.u !== null && ruta.u !== 0) h += "/" + ruta.u;
        const p = new URLSearchParams();
        if (ruta.f !== undefined && ruta.f !== null) p.set("f", ruta.f);
        if (ruta.t !== undefined && ruta.t !== null) p.set("t", String(ruta.t));
        const q = p.toString();
        return q ? h + "?" + q : h;
    }
    if (ruta.vista === "ajustes") return "#/ajustes";
    if (ruta.coleccion !== undefined && ruta.coleccion !== null) return "#/c/" + encodeURIComponent(ruta.coleccion);
    return "#/";
}
