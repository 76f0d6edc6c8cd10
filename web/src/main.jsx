// Start of the front end: the bridge first, then the interface once the core has answered `iniciar`; a
// failed start shows one paragraph with the failure.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./estilo.css";
import App from "./App.jsx";
import { ProveedorApp } from "./comun/contexto.jsx";
import { retenerTeclas, soltarTeclas } from "./comun/teclas-retenidas.js";

performance.mark("qorv:inicio");
// The keys typed while the page starts are held until the view of the route is there to hear them.
retenerTeclas();
const pruebas = new URLSearchParams(location.search).has("pruebas");
const elemento = document.getElementById("raiz");
const raiz = createRoot(elemento);

// Replaces the content of "raiz" with the failure paragraph; the text is set as text, never as markup.
function falloDeArranque(error) {
    console.error(error);
    soltarTeclas();
    raiz.unmount();
    const p = document.createElement("p");
    p.setAttribute("style", "padding:2rem;font:18px Georgia,serif");
    const mensaje = error instanceof Error ? error.message : String(error);
    p.textContent = "No se pudo arrancar el lector: " + mensaje;
    elemento.replaceChildren(p);
}

// Loads the bridge, waits for the core and draws the interface.
async function arrancar() {
    const { crearNucleo } = await import("./comun/nucleo-nativo.js");
    const nucleo = crearNucleo({ pruebas });
    await nucleo.iniciar();
    performance.mark("qorv:nucleo");
    window.__qorv = nucleo;
    raiz.render(
        <StrictMode>
            <ProveedorApp nucleo={nucleo}>
                <App />
            </ProveedorApp>
        </StrictMode>,
    );
}

arrancar().catch(falloDeArranque);
