// Sets the theme classes on the root element before the first paint, from the stored preferences.
(function () {
    "use strict";
    var raiz = document.documentElement;
    var prefs = {};
    try {
        var guardado = localStorage.getItem("vasmir:prefs");
        if (guardado !== null) {
            // Unreadable stored text counts as an empty object, as in the application's own reading.
            try {
                var leido = JSON.parse(guardado);
                if (leido && typeof leido === "object") prefs = leido;
            } catch (e) {
                prefs = {};
            }
        }
    } catch (e) {
        prefs = {};
    }
    try {
        var tema = prefs.tema;
        var oscuroSistema = window.matchMedia("(prefers-color-scheme: dark)").matches;
        if (tema === "oscuro" || ((tema === undefined || tema === "sistema") && oscuroSistema)) raiz.classList.add("oscuro");
        if (!window.matchMedia("(prefers-reduced-motion: reduce)").matches) raiz.classList.add("anima");
    } catch (e) {
        // A failure leaves the page light and animated.
    }
})();
