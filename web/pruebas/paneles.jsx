// Test page for the search panel, the ask panel and the audio and video view over the stand-in bridge:
// `window.__montar({ver, props, capacidades})` shows one of them; the handlers they call are recorded in
// `window.__eventos` and the route in the element `#ruta`.
import { createRoot } from "react-dom/client";
import "../src/estilo.css";
import { ProveedorApp, useApp } from "../src/contexto.jsx";
import Medio from "../src/Medio.jsx";
import { crearNucleo } from "../src/nucleo-nativo.js";
import PanelBuscar from "../src/PanelBuscar.jsx";
import PanelPreguntar from "../src/PanelPreguntar.jsx";

window.__eventos = [];
const apuntar = (nombre) => (...args) => window.__eventos.push([nombre, ...JSON.parse(JSON.stringify(args))]);
const VISTAS = { buscar: PanelBuscar, preguntar: PanelPreguntar, medio: Medio };

// The shown view beside the route it leads to; a hidden search panel stays closed until reopened.
function Prueba({ ver, props }) {
    const { ruta } = useApp();
    const Vista = VISTAS[ver];
    return (
        <div style={{ display: "flex", height: "100vh" }}>
            <pre id="ruta" style={{ width: 160, fontSize: 10 }}>
                {JSON.stringify(ruta)}
            </pre>
            <div style={{ flex: 1, minWidth: 0, height: "100vh", }}>
                <Vista alCerrar={apuntar("cerrar")} alIr={apuntar("ir")} alCitar={apuntar("citar")} {...props} />
            </div>
        </div>
    );
}

let raiz = null;
window.__montar = ({ ver, props = {}, capacidades = {} }) => {
    const nucleo = crearNucleo({ pruebas: true });
    nucleo.capacidades = capacidades;
    window.__nucleo = nucleo;
    if (!raiz) raiz = createRoot(document.getElementById("raiz"));
    raiz.render(
        <ProveedorApp nucleo={nucleo}>
            <Prueba ver={ver} props={props} />
        </ProveedorApp>,
    );
};
window.__desmontar = () => {
    raiz?.render(null);
};
