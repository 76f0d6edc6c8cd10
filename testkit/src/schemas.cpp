// The schemas of both dialects as SQL, and small sample documents for them.
#include "qorv/legacy.hpp"
#include "testkit/testkit.hpp"

#include <array>

#include "qorv/writer.hpp"

namespace testkit {

namespace {

// What a 5.0 file declares before its tables: page size, application id and user version.
constexpr std::string_view kHead50 =
    "PRAGMA page_size = 4096;\nPRAGMA application_id = 1364152918;\nPRAGMA user_version = 500;\n";

// The head followed by the writer's own schema text, joined at compile time (no start-up ordering).
constexpr auto kSchema50Text = [] {
    // The array holds exactly the characters of both texts and no terminating NUL, so its size is
    // the sum of the two sizes. The loops below copy every character, which is what lets this
    // lambda run in a constant expression.
    std::array<char, kHead50.size() + qorv::kSchemaSql.size()> text{};
    std::size_t at = 0;
    for (char c : kHead50)
        text[at++] = c;
    for (char c : qorv::kSchemaSql)
        text[at++] = c;
    return text;
}();

}  // namespace

// A view with an explicit length over the static array. The text has no NUL terminator, so code
// that needs a C string copies it first, as make_sample50 and run_sql do.
const std::string_view kSchema50(kSchema50Text.data(), kSchema50Text.size());

// Fills each table of the 5.0 schema for one document: the meta rows, the document row, three
// units, two sections with s2 nested under s1, four fragments, one figure, one space, four vectors
// of equal 16-byte length, two blobs and two provenance rows. The full-text rebuild comes after
// the fragment inserts so the index covers them. The 'blob:' image references of the units and the
// figure name rows that exist in the blobs table.
const std::string_view kSample50 = R"SQL(
INSERT INTO qorv_meta VALUES ('qorv_version', '5.0'), ('profile', 'core'), ('generator', 'testkit'),
  ('document_id', 'doc1'), ('created', '2026-01-02T03:04:05Z');
INSERT INTO documents VALUES ('doc1', 'document',
  '{"type":"book","title":"Historia de las lenguas","author":[{"family":"Ruiz","given":"Ana"}],"issued":{"date-parts":[[1999]]}}',
  'aa11bb22cc33dd44ee55ff66aa11bb22cc33dd44ee55ff66aa11bb22cc33dd44', 'blob:source.pdf', 'application/pdf',
  1234, 3, NULL, '2026-01-02T03:04:05Z', '2026-01-02T03:04:05Z', 'Historia de las lenguas', 'Ana Ruiz', 1999,
  'es', NULL);
INSERT INTO units VALUES
  ('u1', 'doc1', 1, '{"type":"page","n":1,"printed":"i"}', 'Primera página del libro.', NULL, 'Cabecera', NULL,
   'blob:p1.png', 'blob:t1.png', 'ocr', 0.9, 'i', NULL, NULL, NULL),
  ('u2', 'doc1', 2, '{"type":"page","n":2,"printed":"1"}', 'Segunda página: las lenguas romances.', '{"a":1}',
   NULL, 'Pie', NULL, NULL, 'text', 1, '1', NULL, NULL, '[{"w":"Segunda","t":0.5}]'),
  ('u3', 'doc1', 3, '{"type":"page","n":3,"printed":"2"}', 'Tercera página.', NULL, NULL, NULL, NULL, NULL,
   'text', 1, '2', NULL, NULL, NULL);
INSERT INTO sections VALUES ('s1', 'doc1', NULL, 1, 'Introducción', 'u1', 'u2', 'Resumen'),
  ('s2', 'doc1', 's1', 2, 'Romances', 'u2', NULL, NULL);
INSERT INTO fragments VALUES
  (1, 'f1', 'doc1', 'u1', 1, 'Primera página del libro.', '', NULL, '{"type":"page","n":1}', NULL, NULL),
  (2, 'f2', 'doc1', 'u2', 2, 'Segunda página:', 'contexto', '{"title":"Romances"}', '{"type":"page","n":2}',
   '{"type":"page","n":2}', NULL),
  (3, 'f3', 'doc1', 'u2', 3, 'las lenguas romances.', '', NULL, '{"type":"page","n":2}', NULL, 'romance'),
  (4, 'f4', 'doc1', 'u3', 4, 'Tercera página.', '', NULL, '{"type":"page","n":3}', NULL, NULL);
INSERT INTO fragments_fts(fragments_fts) VALUES ('rebuild');
INSERT INTO figures VALUES ('g1', 'doc1', 'u1', 'blob:p1.png', 'Una figura', NULL, '{"type":"page","n":1}');
INSERT INTO spaces VALUES ('m@4', 'testkit', 'm', NULL, 4, 'f32', 1, NULL, '["text"]', '{"query":"q: "}',
  '2026-01-02T03:04:05Z');
INSERT INTO vectors VALUES
  ('fragment', 'f1', 'm@4', 'doc1', X'0000803F000000000000000000000000'),
  ('fragment', 'f2', 'm@4', 'doc1', X'000000000000803F0000000000000000'),
  ('unit', 'u1', 'm@4', 'doc1', X'00000000000000000000803F00000000'),
  ('figure', 'g1', 'm@4', 'doc1', X'0000000000000000000000000000803F');
INSERT INTO blobs VALUES
  ('p1.png', 'image/png', '0f4636c78f65d3639ece5a064b5ae753e3408614a14fb18ab4d7540d2c248543', X'89504E47'),
  ('t1.png', 'image/png', '05eeec2d70845694d3ba89ad9e1c34b6b4d806275c3c63b84241a40ae4591ca4', CAST('thumb' AS BLOB));
INSERT INTO provenance VALUES ('doc1', 'ocr', 'tess', 'v5', '{"pages":3}', 120, '2026-01-02T03:04:05Z'),
  ('doc1', 'embed', 'testkit', 'm', NULL, NULL, '2026-01-02T03:04:06Z');
)SQL";

// The legacy schema is the library's own text, taken as it is, so a fixture built from it has the
// same tables the library's legacy dialect reads.
const std::string_view kSchemaLegacy4 = qorv::kLegacy4Schema;

// A 4.x document in the Spanish-named tables, with rows that do not line up. Unit 'b' (ord 20) is
// inserted before unit 'a' (ord 10). Unit 'a' names an image with no blob row, and the figure has
// an empty image. One vector has the capitalised target kind 'Unidad' and the id 'z', which names
// no unit. Blob rows here have three columns, against four in the 5.0 sample.
const std::string_view kSampleLegacy4 = R"SQL(
INSERT INTO qorv VALUES ('generador', 'orvenalis 4'), ('creado', '2020-05-06T07:08:09Z'), ('perfil', 'base');
INSERT INTO documentos VALUES ('d4', 'documento', '{"titulo":"Crónica","autores":["Pérez, Luis"],"anio":1901}',
  'bb22', 'fuente.pdf', 'application/pdf', 99, 2, NULL, '2020-05-06T07:08:09Z', '2020-05-06T07:08:09Z',
  'Crónica', 'Luis Pérez', 1901, 'es');
INSERT INTO unidades VALUES
  ('b', 'd4', 20, '{"tipo":"pagina","n":2,"impresa":"2"}', 'Segunda.', NULL, NULL, NULL, 'p2.png', '', 'ocr',
   1, '2', NULL, NULL, NULL),
  ('a', 'd4', 10, '{"tipo":"pagina","n":1,"impresa":"1"}', 'Primera.', NULL, NULL, NULL, 'nada.png', NULL,
   'ocr', 1, '1', NULL, NULL, NULL);
INSERT INTO fragmentos VALUES
  (1, 'fa', 'd4', 'a', 1, 'Primera.', '', NULL, '{"tipo":"pagina","n":1}', NULL, NULL),
  (2, 'fb', 'd4', 'b', 2, 'Segunda.', '', NULL, '{"tipo":"pagina","n":2}', NULL, NULL);
INSERT INTO figuras VALUES ('fig', 'd4', 'a', '', 'Figura', NULL, '{"tipo":"pagina","n":1}');
INSERT INTO espacios VALUES ('e1', 'prov', 'mod', NULL, 2, 1, '["texto","imagen"]', NULL);
INSERT INTO vectores VALUES ('unidad', 'a', 'e1', 'd4', X'0000803F00000000'),
  ('fragmento', 'fa', 'e1', 'd4', X'000000000000803F'), ('figura', 'fig', 'e1', 'd4', X'0000803F0000803F'),
  ('Unidad', 'z', 'e1', 'd4', X'0000000000000000');
INSERT INTO blobs VALUES ('p2.png', 'image/png', X'89504E47'), ('fuente.pdf', 'application/pdf', X'25504446');
INSERT INTO procedencia VALUES ('d4', 'ocr', 'tess', '{"x":1}', 5, '2020-05-06T07:08:09Z');
)SQL";

// A richer 4.x document. The metadata has an author object with only an empty given name, nested
// per-field provenance and a notes field. Units 'a' and 'b' share ord 5, unit 'd' has a NULL ord,
// and unit 'c' has an anchor that is not JSON. Fragments and figures carry anchors of several
// kinds, and figure 'fig1' has an empty image. Figure 'fig3' names an image with no blob row.
// Space 'e2' gives its modalities as plain text rather than a JSON array, and a 'Unidad' vector
// again points at the absent unit 'z'.
const std::string_view kSampleLegacy4Rich = R"SQL(
INSERT INTO qorv VALUES ('generador', 'orvenalis 4.2'), ('creado', '2019-03-04T05:06:07Z'), ('version', '4.2');
INSERT INTO documentos VALUES ('d7', 'presentacion', '{"titulo":"Cien años","subtitulo":"Una novela",
  "autores":[{"apellidos":"García","nombre":"Ana","orcid":"0000-0002-1825-0097"},{"nombre":""},
  {"apellidos":"Ruiz","orcid":"0000-0001-5109-3700"}],"fecha":"1605-01-16","anio":1605,
  "editorial":"Juan de la Cuesta","procedencia":{"anio":{"fuente":"colofon","confianza":0.9},
  "titulo":{"fuente":"lectura"}},"notas":"sin equivalente"}',
  'cc33', 'fuente.pdf', 'application/pdf', 4, 4, 12.5, '2019-03-04T05:06:07Z', '2019-03-05T00:00:00Z',
  'Cien años', 'Ana García; Ruiz', 1605, 'es');
INSERT INTO unidades VALUES
  ('b', 'd7', 5, '{"tipo":"diapositiva","n":2,"origen":"deducido","region":{"tipo":"pagina","x":0}}', 'Segunda.',
   NULL, NULL, NULL, 'p2.png', '', 'ocr', 0.5, NULL, NULL, NULL, NULL),
  ('a', 'd7', 5, '{"tipo":"pagina","n":3,"impresa":"iv"}', 'Primera.', '{"nota":1}', 'Cabecera', NULL,
   'nada.png', 'm1.png', 'ocr', 1, 'iv', NULL, NULL, '[{"w":"Primera","t":0.5}]'),
  ('c', 'd7', 9, 'no es json', 'Tercera.', NULL, NULL, 'Pie', NULL, NULL, 'texto', 1, NULL, 1.5, 2.5, NULL),
  ('d', 'd7', NULL, '{"tipo":"pagina","fisica":1,"impresa":null,"origen":"ninguno"}', 'Portada.', NULL, NULL, NULL,
   NULL, NULL, 'ocr', 1, NULL, NULL, NULL, NULL);
INSERT INTO fragmentos VALUES
  (1, 'fa', 'd7', 'a', 1, 'Primera.', '', NULL, '{"tipo":"pagina","n":3,"impresa":"iv"}',
   '{"tipo":"diapositiva","n":2}', NULL),
  (2, 'fb', 'd7', 'b', 2, 'Segunda.', 'contexto', '{"titulo":"Uno"}', '{"tipo":"tiempo","t0":1.5,"hablante":"A"}',
   NULL, 'segunda');
INSERT INTO figuras VALUES
  ('fig1', 'd7', 'a', '', 'Sin imagen', NULL, '{"tipo":"imagen","hoja":"H1","filaDesde":1,"filaHasta":2}'),
  ('fig2', 'd7', 'b', 'p2.png', NULL, 'Con imagen', '{"tipo":"seccion","ruta":["1","2"],"parrafo":3}'),
  ('fig3', 'd7', 'c', 'falta.png', NULL, NULL, '{"tipo":"hoja","hoja":"H2","confianza":0.5}');
INSERT INTO espacios VALUES ('e1', 'prov', 'mod', '1', 2, 1, '["texto","imagen","audio"]', '2019-03-04T05:06:07Z'),
  ('e2', 'prov', 'mod2', NULL, 2, 0, 'texto', NULL);
INSERT INTO vectores VALUES ('unidad', 'a', 'e1', 'd7', X'0000803F00000000'),
  ('fragmento', 'fa', 'e1', 'd7', X'000000000000803F'), ('figura', 'fig2', 'e1', 'd7', X'0000803F0000803F'),
  ('Unidad', 'z', 'e1', 'd7', X'0000000000000000');
INSERT INTO blobs VALUES ('p2.png', 'image/png', X'89504E47'), ('m1.png', 'image/png', X'01'),
  ('fuente.pdf', 'application/pdf', X'25504446');
INSERT INTO procedencia VALUES ('d7', 'ocr', 'tess', '{"paginas":3}', 120, '2019-03-04T05:06:07Z'),
  ('d7', 'vectores', 'prov', NULL, NULL, '2019-03-04T05:06:08Z');
)SQL";

}  // namespace testkit
