// A page with the shared components, driven from the test through `window.__componentes`.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import "../src/estilo.css";
import { BarraProgreso, Dialogo } from "../src/comun/componentes.jsx";
import { IconoBuscar, IconoManicula } from "../src/comun/iconos.jsx";

function Pagina() {
    const [abierto, setAbierto] = useState(false);
    const [cierres, setCierres] = useState(0);
    const [mantener, setMantener] = useState(false);
    window.__componentes = { abrir: () => setAbierto(true), mantener: () => setMantener(true), cierres };
    return (
        <>
            <button id="abrir" onClick={() => setAbierto(true)}>abrir</button>
            <output id="cierres">{cierres}</output>
            <Dialogo
                titulo="Título"
                abierto={abierto}
                ancho={640}
                alCerrar={() => {
                    setCierres((n) => n + 1);
                    if (!mantener) setAbierto(false);
                }}
            >
                <p id="dentro">contenido</p>
            </Dialogo>
            <div id="barra-llena">
                <BarraProgreso hecho={150} total={100} />
            </div>
            <div id="barra-indeterminada">
                <BarraProgreso hecho={3} />
            </div>
            <span id="icono">
                <IconoBuscar />
            </span>
            <span id="manicula">
                <IconoManicula />
            </span>
        </>
    );
}

// The reader's reference module, for the tables that need a real document (HTML cleaning, references).
window.__referencia = () => import("../src/lector/referencia.js");

createRoot(document.getElementById("raiz")).render(<Pagina />);
