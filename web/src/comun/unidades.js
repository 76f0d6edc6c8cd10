// Units in reading order: the place of a unit id in a document summary's list of ids, shared by the sheet (its
// sections, figures and notes) and the reader (the digest's order of notes); and offsets in a unit's text counted
// in code points, as notes and anchors count them.

// The 1-based place of each unit id in a list of ids (its first place), made once per list: the sheet shows
// every section, figure and note at its unit's place, and a walk over the ids for each cost units × rows.
const lugaresPorLista = new WeakMap();
function lugaresDe(ids) {
    let lugares = lugaresPorLista.get(ids);
    if (!lugares) {
        lugares = new Map();
        ids.forEach((id, i) => {
            if (!lugares.has(id)) lugares.set(id, i + 1);
        });
        lugaresPorLista.set(ids, lugares);
    }
    return lugares;
}

// The 1-based reading position of a unit id in the summary's ids, 1 when it is not there.
export function ordenDeUnidad(resumen, unidad) {
    const ids = Array.isArray(resumen?.ids) ? resumen.ids : [];
    return lugaresDe(ids).get(unidad) ?? 1;
}

// The number of code points that begin before UTF-16 offset u.
export function aPuntosDeCodigo(texto, u) {
    const t = String(texto ?? "");
    let pos = 0;
    let n = 0;
    while (pos < u && pos < t.length) {
        pos += t.codePointAt(pos) > 0xffff ? 2 : 1;
        n++;
    }
    return n;
}
