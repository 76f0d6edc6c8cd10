// A page of sketches: two hosts of one drawing with a counting loader, and a gallery of the seven drawings
// in the language and theme of the address (`?lengua=en&oscuro`).
import { createRoot } from "react-dom/client";
import "../src/estilo.css";
import { aSvg } from "../src/comun/boceto.js";
import { Boceto } from "../src/comun/componentes.jsx";

const p = new URLSearchParams(location.search);
const lengua = p.get("lengua") || "es";
if (p.has("oscuro")) document.documentElement.classList.add("oscuro");
window.__cargas = 0;

// Loads the search picture, counting the calls.
const cargaContada = () => {
    window.__cargas += 1;
    return import("../src/comun/dibujos/lupa.js").then((m) => m.default);
};

const GALERIA = {
    bienvenida: () => import("../src/comun/dibujos/bienvenida.js"),
    emblema: () => import("../src/comun/dibujos/emblema.js"),
    lupa: () => import("../src/comun/dibujos/lupa.js"),
    balanza: () => import("../src/comun/dibujos/balanza.js"),
    margen: () => import("../src/comun/dibujos/margen.js"),
    matrioskas: () => import("../src/comun/dibujos/matrioskas.js"),
    borron: () => import("../src/comun/dibujos/borron.js"),
};

function Pagina() {
    return (
        <main style={{ padding: 16 }}>
            <div id="pareja" style={{ display: "flex", gap: 8 }}>
                <Boceto carga={cargaContada} nombre="pareja" dibujar="ya" style={{ width: 200 }} />
                <Boceto carga={cargaContada} nombre="pareja" dibujar="ya" style={{ width: 200 }} />
            </div>
            <div id="galeria" style={{ display: "grid", gridTemplateColumns: "repeat(4, 1fr)", gap: 12 }}>
                {Object.entries(GALERIA).map(([nombre, carga]) => (
                    <Boceto
                        key={nombre}
                        carga={() => carga().then((m) => m.default)}
                        nombre={`galeria-${nombre}`}
                        lengua={lengua}
                        dibujar
                        className={`g-${nombre}`}
                    />
                ))}
            </div>
        </main>
    );
}

// For the benchmark: the engine and the drawings' loaders.
window.__bocetos = { aSvg, GALERIA };
if (!p.has("solo")) createRoot(document.getElementById("raiz")).render(<Pagina />);
