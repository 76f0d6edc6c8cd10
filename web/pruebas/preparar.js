// Fills the stand-in's library from the page address's fragment-free query `?biblioteca=N` before the start.
(function () {
    "use strict";
    const p = new URLSearchParams(location.search);
    const n = Number(p.get("biblioteca") || 0);
    for (let i = 0; i < n; i++) {
        window.__falso.entradas.push(
            window.__entradaDe("/docs/libro" + i + ".qorv", { titulo: "Libro " + i, anadido: "2024-01-" + String(10 + i).padStart(2, "0") }),
        );
    }
    if (p.has("sonda")) {
        window.__falso.entradas.push(
            window.__entradaDe("/docs/sonda.qorv", {
                titulo: '<img src=x onerror="window.__xss=1">&amp;<b>',
                autores: '<img src=x onerror="window.__xss=1">&amp;<b>',
            }),
        );
    }
    if (p.has("falla")) window.__falso.respuestas.iniciar = () => Promise.reject("<b>x</b> & y");
})();
