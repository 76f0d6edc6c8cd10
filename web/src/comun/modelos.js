// The choice of the local model of a kind, for the question panel and the re-vectorisation dialog.

// The row of `tipo` to use or to offer: the first downloaded and recommended, else the first downloaded,
// else the smallest candidate (for "embed", ids with "text" and without "q4" when there are any); null
// when the kind has no rows.
export function elegirModelo(filas, tipo) {
    const delTipo = (filas || []).filter((f) => f.tipo === tipo);
    const listo = delTipo.find((f) => f.descargado && f.recomendado) ?? delTipo.find((f) => f.descargado);
    if (listo) return listo;
    let candidatos = delTipo;
    if (tipo === "embed") {
        const texto = delTipo.filter((f) => f.id.includes("text") && !f.id.includes("q4"));
        if (texto.length > 0) candidatos = texto;
    }
    let mejor = null;
    for (const f of candidatos) if (mejor === null || f.bytes < mejor.bytes) mejor = f;
    return mejor;
}
