// Legacy 4.x files read as format-5 records: the translation of legacy kinds, anchors and modalities, the row
// hook for every table, the conversion of legacy metadata to CSL-JSON, and whole legacy files through the readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qorv/legacy.hpp"
#include "qorv/reader.hpp"
#include "qorv/space.hpp"
#include "testkit/testkit.hpp"

namespace {

using qorv::Reader;
using Json = base::Json;

// Parses JSON text written in a test.
Json j(std::string_view text) {
    // Every literal in these tests is valid JSON text; the empty strings that stand for "none" in
    // LegacyCsl.IssuedDate are filtered out by their callers before they reach this parse.
    return Json::parse(text);
}

// The same JSON value: member order and number kinds (unsigned, signed, float) included.
void expect_json(const Json& got, const Json& want) {
    // Comparing dumps catches member order and tells 2 from 2.0. It cannot tell an unsigned 5 from
    // a signed 5, because both print as "5", so the strict comparison checks the number kinds as
    // well.
    EXPECT_EQ(got.dump(), want.dump());
    EXPECT_TRUE(qorv::json_equal_strict(got, want)) << "number kinds differ: " << got.dump();
}

// The rich legacy sample as SQL text.
std::string rich_sql() {
    // The schema text comes first and the sample rows follow. Later tests append their own UPDATE,
    // DELETE or INSERT statements to this string, so those statements run after the sample's rows
    // are in place.
    return std::string(testkit::kSchemaLegacy4) + std::string(testkit::kSampleLegacy4Rich);
}

// Opens a document made from SQL text in memory.
tl::expected<Reader, qorv::QorvError> open_sql(const std::string& sql) {
    // Each call builds a fresh in-memory database from the SQL with default reader options, so a
    // test's edits to the SQL never leak into another test.
    return Reader::from_bytes(testkit::db_bytes(sql), qorv::ReaderOptions{});
}

// ---------------------------------------------------------------------------------------------------------
// Kinds, anchors, modalities

TEST(LegacyKind, TranslatesExactWordsOnly) {
    // Only six exact lowercase legacy words are translated. Any other text comes back unchanged: a
    // current word such as "libro", a case variant such as "Presentacion", a word with a trailing
    // space, and the empty string.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"hoja", "sheet"},          {"fotos", "photos"},
        {"imagen", "image"},        {"documento", "document"},
        {"presentacion", "slides"}, {"pdf_escaneado", "scanned_pdf"},
        {"libro", "libro"},         {"Presentacion", "Presentacion"},
        {"hoja ", "hoja "},         {"", ""},
    };
    // The legacy word is streamed into the failure message so a failing row can be told apart from
    // the others.
    for (const auto& [legacy, kind] : cases)
        EXPECT_EQ(qorv::legacy_kind(legacy), kind) << legacy;
}

// legacy_anchor renames known top-level keys and maps the "tipo" and "origen" values through fixed
// word lists. A "tipo" that is not a string becomes "". When a legacy key and its current key both
// occur, the first one's position is kept and the later value wins. Nested objects and values that
// are not objects are returned untouched.
TEST(LegacyAnchor, TranslatesTopLevelKeysAndValues) {
    // Each case pairs a trace name with input and expected JSON text. Both are parsed with j, so
    // their member order is part of what is compared.
    struct Case {
        std::string_view name;
        std::string_view anchor;
        std::string_view expected;
    } cases[] = {
        {"page with printed folio, order kept", R"({"tipo":"pagina","n":3,"impresa":"iv"})",
         R"({"type":"page","n":3,"printed":"iv"})"},
        {"every other key",
         R"({"ruta":["a"],"hoja":"H","parrafo":2,"fisica":4.0,"romana":true,"hablante":"S","confianza":0.5,)"
         R"("filaDesde":1,"filaHasta":-2,"consultado":"2020"})",
         R"({"path":["a"],"sheet":"H","paragraph":2,"physical":4.0,"roman":true,"speaker":"S","confidence":0.5,)"
         R"("row_from":1,"row_to":-2,"accessed":"2020"})"},
        {"type sheet", R"({"tipo":"hoja"})", R"({"type":"sheet"})"},
        {"type time", R"({"tipo":"tiempo"})", R"({"type":"time"})"},
        {"type image", R"({"tipo":"imagen"})", R"({"type":"image"})"},
        {"type section", R"({"tipo":"seccion"})", R"({"type":"section"})"},
        {"type slide", R"({"tipo":"diapositiva"})", R"({"type":"slide"})"},
        {"other type text stays", R"({"tipo":"verso"})", R"({"type":"verso"})"},
        {"type words are case-sensitive", R"({"tipo":"Pagina"})", R"({"type":"Pagina"})"},
        {"type a number", R"({"tipo":5})", R"({"type":""})"},
        {"type null", R"({"tipo":null,"n":1})", R"({"type":"","n":1})"},
        {"type an array", R"({"tipo":["pagina"]})", R"({"type":""})"},
        {"source none", R"({"origen":"ninguno"})", R"({"source":"none"})"},
        {"source read", R"({"tipo":"pagina","origen":"leido"})", R"({"type":"page","source":"read"})"},
        {"source inferred", R"({"origen":"deducido"})", R"({"source":"inferred"})"},
        {"other source text stays", R"({"origen":"Leido"})", R"({"source":"Leido"})"},
        {"source not a string stays", R"({"origen":3})", R"({"source":3})"},
        {"source null stays", R"({"origen":null})", R"({"source":null})"},
        {"tipo then type: first place, later value", R"({"tipo":"pagina","n":1,"type":"slide"})",
         R"({"type":"slide","n":1})"},
        {"type then tipo: first place, later value translated", R"({"type":"x","n":1,"tipo":"pagina"})",
         R"({"type":"page","n":1})"},
        {"a current type value is not translated", R"({"type":"pagina","source":5})",
         R"({"type":"pagina","source":5})"},
        {"origen after source", R"({"source":"x","origen":"leido"})", R"({"source":"read"})"},
        {"nested objects copied as they are", R"({"tipo":"pagina","region":{"tipo":"pagina","impresa":"i"}})",
         R"({"type":"page","region":{"tipo":"pagina","impresa":"i"}})"},
        {"keys are case-sensitive", R"({"Tipo":"pagina","IMPRESA":"i"})", R"({"Tipo":"pagina","IMPRESA":"i"})"},
        {"empty object", R"({})", R"({})"},
        {"a text that was not JSON stays a string", R"("no es json")", R"("no es json")"},
        {"number", R"(5)", R"(5)"},
        {"null", R"(null)", R"(null)"},
        {"array", R"([{"tipo":"pagina"}])", R"([{"tipo":"pagina"}])"},
    };
    // Cases are independent; each is traced by name so a failure points to the rule it exercises.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // expect_json checks member order too. That matters here because several cases are about
        // which of two colliding keys keeps its place.
        expect_json(qorv::legacy_anchor(j(c.anchor)), j(c.expected));
    }
}

// legacy_modalities translates only the elements of an array that are strings exactly matching a
// legacy word. Other elements, such as "Texto", numbers, null and nested arrays, are kept in
// place. Input that is not an array passes through whole.
TEST(LegacyModalities, TranslatesArrayElements) {
    struct Case {
        std::string_view modalities;
        std::string_view expected;
    } cases[] = {
        {R"(["texto","imagen","audio"])", R"(["text","image","audio"])"},
        {R"(["Texto",5,null,["texto"],"texto","imagen"])", R"(["Texto",5,null,["texto"],"text","image"])"},
        {R"([])", R"([])"},
        {R"("texto")", R"("texto")"},
        {R"({"a":"texto"})", R"({"a":"texto"})"},
        {R"(null)", R"(null)"},
    };
    // The input text doubles as the trace label, since it identifies each case on its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modalities);
        expect_json(qorv::legacy_modalities(j(c.modalities)), j(c.expected));
    }
}

// ---------------------------------------------------------------------------------------------------------
// The row hook, table by table

TEST(LegacyRowTranslation, EveryTable) {
    // translate_legacy_row needs an open reader because blob references depend on the document's
    // blobs. "fuente.pdf" exists, so it becomes "blob:fuente.pdf", while "nada.pdf" has no blob
    // and stays as written.
    auto reader = open_sql(rich_sql());  // blobs p2.png, m1.png, fuente.pdf
    ASSERT_TRUE(reader) << reader.error().to_string();
    // The table name selects which columns are translated. The same JSON row can therefore change
    // in one table and stay as it is in another, for example "sections" versus "units".
    struct Case {
        std::string_view table;
        std::string_view row;
        std::string_view expected;
    } cases[] = {
        {"qorv_meta", R"({"key":"generador","value":"orvenalis"})", R"({"key":"generator","value":"orvenalis"})"},
        {"qorv_meta", R"({"key":"creado","value":"creado"})", R"({"key":"created","value":"creado"})"},
        {"qorv_meta", R"({"key":"version","value":"4.2"})", R"({"key":"version","value":"4.2"})"},
        {"qorv_meta", R"({"key":"Generador"})", R"({"key":"Generador"})"},
        {"qorv_meta", R"({"key":5})", R"({"key":5})"},
        {"qorv_meta", R"({"value":"generador"})", R"({"value":"generador"})"},
        // The metadata is converted with the stored kind ("presentacion" gives type speech, "slides" would not).
        {"documents",
         R"({"id":"d","kind":"presentacion","metadata":{"titulo":"T"},"source_ref":"fuente.pdf","x":"p2.png"})",
         R"({"id":"d","kind":"slides","metadata":{"type":"speech","title":"T"},"source_ref":"blob:fuente.pdf",)"
         R"("x":"p2.png"})"},
        {"documents", R"({"metadata":{"tipoCSL":"x"},"kind":"hoja"})",
         R"({"metadata":{"type":"x","title":""},"kind":"sheet"})"},
        {"documents", R"({"kind":null,"metadata":{},"source_ref":""})",
         R"({"kind":"","metadata":{"type":"book","title":""},"source_ref":null})"},
        {"documents", R"({"kind":5,"metadata":{}})", R"({"kind":"","metadata":{"type":"book","title":""}})"},
        {"documents", R"({"kind":"fotos","metadata":"no es json","source_ref":"nada.pdf"})",
         R"({"kind":"photos","metadata":"no es json","source_ref":"nada.pdf"})"},
        {"documents", R"({"metadata":{"revista":"R"}})",
         R"({"metadata":{"type":"article-journal","title":"","container-title":"R"}})"},
        {"documents", R"({"id":"d"})", R"({"id":"d"})"},
        {"units", R"({"id":"u","anchor":{"tipo":"hoja","hoja":"H"},"image":"m1.png","thumbnail":"","text":"t"})",
         R"({"id":"u","anchor":{"type":"sheet","sheet":"H"},"image":"blob:m1.png","thumbnail":null,"text":"t"})"},
        {"units", R"({"anchor":"no es json","image":""})", R"({"anchor":"no es json","image":null})"},
        {"units", R"({"id":"u"})", R"({"id":"u"})"},
        {"fragments", R"({"anchor":{"tipo":"pagina","n":1},"anchor_end":{"tipo":"pagina","impresa":"2"},"n":1})",
         R"({"anchor":{"type":"page","n":1},"anchor_end":{"type":"page","printed":"2"},"n":1})"},
        {"fragments", R"({"anchor":{"tipo":"tiempo"},"anchor_end":null,"image":""})",
         R"({"anchor":{"type":"time"},"anchor_end":null,"image":""})"},
        {"figures", R"({"image":"","anchor":{"tipo":"imagen","confianza":1}})",
         R"({"image":"","anchor":{"type":"image","confidence":1}})"},
        {"spaces", R"({"id":"e","dtype":"f16","modalities":["imagen"],"truncated_from":null})",
         R"({"id":"e","dtype":"f32","modalities":["image"],"truncated_from":null})"},
        {"spaces", R"({"dtype":null,"modalities":"texto"})", R"({"dtype":"f32","modalities":"texto"})"},
        {"spaces", R"({"id":"e"})", R"({"id":"e"})"},
        {"sections", R"({"anchor":{"tipo":"pagina"},"kind":"hoja","image":""})",
         R"({"anchor":{"tipo":"pagina"},"kind":"hoja","image":""})"},
        {"provenance", R"({"detail":{"tipo":"pagina"},"key":"generador","model":null})",
         R"({"detail":{"tipo":"pagina"},"key":"generador","model":null})"},
        {"units", R"([{"anchor":{"tipo":"pagina"}}])", R"([{"anchor":{"tipo":"pagina"}}])"},
    };
    // Rows are translated in place. As the expectations show, only the columns a table names are
    // touched: an extra "x" holding a blob name stays plain, and absent columns are not added.
    for (const auto& c : cases) {
        // Both the table and the raw row go into the trace, because several cases share a table
        // name.
        SCOPED_TRACE(testing::Message() << c.table << " " << c.row);
        Json row = j(c.row);
        // Across the cases, an empty image, thumbnail or source_ref becomes null in "documents"
        // and "units", but an empty image stays "" in "fragments" and "figures". "spaces" always
        // ends with dtype "f32", even when the stored value is "f16" or null.
        qorv::translate_legacy_row(*reader, c.table, row);
        expect_json(row, j(c.expected));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Legacy metadata to CSL-JSON

TEST(LegacyCsl, Conversion) {
    // legacy_metadata_to_csl takes the legacy metadata object and the legacy document kind. The
    // cases show that a title is used only when it is truthy, so false, 0 and [] give "". A
    // subtitle counts as present unless it is null, "" or []. The result's members come in a fixed
    // order whatever the input order.
    struct Case {
        std::string_view name;
        std::string_view metadata;
        std::string_view kind;
        std::string_view expected;
    } cases[] = {
        // Titles.
        {"title and subtitle", R"({"titulo":"Cien años","subtitulo":"Una novela"})", "",
         R"({"type":"book","title":"Cien años: Una novela","title-short":"Cien años","qorv":{"subtitle":"Una novela"}})"},
        {"no title", R"({"anio":null})", "", R"({"type":"book","title":""})"},
        {"subtitle without title", R"({"subtitulo":"S"})", "",
         R"({"type":"book","title":": S","title-short":"","qorv":{"subtitle":"S"}})"},
        {"only keys outside the tables", R"({"notas":"x","Titulo":"y","autor":"z"})", "documento",
         R"({"type":"book","title":""})"},
        {"title a number", R"({"titulo":42})", "", R"({"type":"book","title":"42"})"},
        {"title true", R"({"titulo":true})", "", R"({"type":"book","title":"true"})"},
        {"title a whole double keeps its fraction", R"({"titulo":2.0})", "", R"({"type":"book","title":"2.0"})"},
        {"title an array", R"({"titulo":[1,"a",0.5]})", "", R"({"type":"book","title":"[1,\"a\",0.5]"})"},
        {"title an object", R"({"titulo":{"a":[2.0]}})", "", R"({"type":"book","title":"{\"a\":[2.0]}"})"},
        {"title false is not truthy", R"({"titulo":false})", "", R"({"type":"book","title":""})"},
        {"title 0 is not truthy", R"({"titulo":0})", "", R"({"type":"book","title":""})"},
        {"title empty array is not truthy", R"({"titulo":[]})", "", R"({"type":"book","title":""})"},
        {"subtitle false is present", R"({"titulo":"T","subtitulo":false})", "",
         R"({"type":"book","title":"T: false","title-short":"T","qorv":{"subtitle":false}})"},
        {"subtitle 0 is present", R"({"titulo":"T","subtitulo":0})", "",
         R"({"type":"book","title":"T: 0","title-short":"T","qorv":{"subtitle":0}})"},
        {"subtitle empty object is present", R"({"titulo":"T","subtitulo":{}})", "",
         R"({"type":"book","title":"T: {}","title-short":"T","qorv":{"subtitle":{}}})"},
        {"subtitle empty text is absent", R"({"titulo":"T","subtitulo":""})", "", R"({"type":"book","title":"T"})"},
        {"subtitle empty array is absent", R"({"titulo":"T","subtitulo":[]})", "", R"({"type":"book","title":"T"})"},
        {"original title", R"({"tituloOriginal":0})", "", R"({"type":"book","title":"","original-title":0})"},
        {"original title empty", R"({"tituloOriginal":""})", "", R"({"type":"book","title":""})"},
        // Persons.
        {"authors with an ORCID and an empty person",
         R"({"autores":[{"apellidos":"García","nombre":"Ana","orcid":"X"},{"nombre":""}]})", "",
         R"({"type":"book","title":"","author":[{"family":"García","given":"Ana"}],)"
         R"("qorv":{"orcid":{"García, Ana":"X"}}})"},
        {"every role",
         R"({"entrevistadores":[{"apellidos":"D"}],"traductores":[{"apellidos":"C"}],"editores":[{"apellidos":"B"}],)"
         R"("autores":[{"apellidos":"A"}]})",
         "",
         R"({"type":"book","title":"","author":[{"family":"A"}],"editor":[{"family":"B"}],)"
         R"("translator":[{"family":"C"}],"interviewer":[{"family":"D"}]})"},
        {"persons that are not an array", R"({"autores":"Pérez, Luis","editores":{"apellidos":"B","orcid":"X"}})", "",
         R"({"type":"book","title":""})"},
        {"persons giving no name", R"({"autores":["Pérez, Luis",{},{"apellidos":"","nombre":0}]})", "",
         R"({"type":"book","title":""})"},
        {"ORCID of a person without a name, none when not truthy",
         R"({"autores":[{"orcid":"Q"},{"apellidos":"","orcid":""},{"nombre":"N","orcid":false}]})", "",
         R"({"type":"book","title":"","author":[{"given":"N"}],"qorv":{"orcid":{"":"Q"}}})"},
        {"ORCID name from texts only", R"({"autores":[{"apellidos":7,"nombre":8,"orcid":5}]})", "",
         R"({"type":"book","title":"","author":[{"family":7,"given":8}],"qorv":{"orcid":{", ":5}}})"},
        {"a repeated ORCID name keeps its place",
         R"({"autores":[{"apellidos":"A","orcid":"1"},{"apellidos":"B","orcid":"2"}],)"
         R"("editores":[{"apellidos":"A","orcid":"3"}]})",
         "",
         R"({"type":"book","title":"","author":[{"family":"A"},{"family":"B"}],"editor":[{"family":"A"}],)"
         R"("qorv":{"orcid":{"A":"3","B":"2"}}})"},
        // Dates other than "fecha" (see LegacyCsl.IssuedDate).
        {"original year", R"({"anioOriginal":1500})", "",
         R"({"type":"book","title":"","original-date":{"date-parts":[[1500]]}})"},
        {"original year a text", R"({"anioOriginal":"c. 1500"})", "",
         R"({"type":"book","title":"","original-date":{"date-parts":[["c. 1500"]]}})"},
        {"original year empty", R"({"anioOriginal":""})", "", R"({"type":"book","title":""})"},
        // Copied variables.
        {"every copied key, in result order",
         R"({"resumen":"R","idioma":"es","url":"U","isbn":"I","doi":"D","edicion":2,"paginas":"1-9",)"
         R"("numero":"3","volumen":4,"coleccion":"C","lugar":"Madrid","editorial":"E"})",
         "",
         R"({"type":"book","title":"","publisher":"E","publisher-place":"Madrid","collection-title":"C","volume":4,)"
         R"("issue":"3","page":"1-9","edition":2,"DOI":"D","ISBN":"I","URL":"U","language":"es","abstract":"R"})"},
        {"present and absent copies",
         R"({"volumen":0,"edicion":false,"lugar":{},"numero":"","paginas":[],"resumen":null})", "",
         R"({"type":"book","title":"","publisher-place":{},"volume":0,"edition":false})"},
        {"journal before container", R"({"contenedor":"C","revista":"R"})", "",
         R"({"type":"article-journal","title":"","container-title":"R"})"},
        {"empty journal gives the container", R"({"revista":"","contenedor":"C"})", "",
         R"({"type":"book","title":"","container-title":"C"})"},
        {"journal 0 is present but not truthy", R"({"revista":0,"contenedor":"C"})", "hoja",
         R"({"type":"dataset","title":"","container-title":0})"},
        // Members of "qorv".
        {"original language", R"({"idiomaOriginal":"la"})", "",
         R"({"type":"book","title":"","qorv":{"original_language":"la"}})"},
        {"undated with bounds and basis", R"({"sinFecha":{"fundamento":"estilo","hasta":1650,"desde":1600}})", "",
         R"({"type":"book","title":"","qorv":{"undated":{"from":1600,"to":1650,"basis":"estilo"}}})"},
        {"undated keeps empty bounds, drops null ones and an empty basis",
         R"({"sinFecha":{"desde":null,"hasta":"","fundamento":false}})", "",
         R"({"type":"book","title":"","qorv":{"undated":{"to":""}}})"},
        {"undated not an object", R"({"sinFecha":true})", "", R"({"type":"book","title":"","qorv":{"undated":{}}})"},
        {"undated false is present", R"({"sinFecha":false})", "",
         R"({"type":"book","title":"","qorv":{"undated":{}}})"},
        {"undated empty object", R"({"sinFecha":{}})", "", R"({"type":"book","title":"","qorv":{"undated":{}}})"},
        {"undated empty text", R"({"sinFecha":""})", "", R"({"type":"book","title":""})"},
        {"provenance by CSL names",
         R"({"procedencia":{"anio":{"fuente":"impresores","confianza":0.5},"doi":{},)"
         R"("fecha":{"fuente":"usuario","confianza":"alta"},"otro":{"fuente":"Lectura","confianza":1},)"
         R"("tipoCSL":{"fuente":5},"titulo":"texto","isbn":{"fuente":null}}})",
         "",
         R"({"type":"book","title":"","qorv":{"provenance":{"issued":{"source":"user","confidence":"alta"},)"
         R"("DOI":{"source":null,"confidence":null},"otro":{"source":"Lectura","confidence":1},)"
         R"("type":{"source":5,"confidence":null},"title":{"source":null,"confidence":null},)"
         R"("ISBN":{"source":null,"confidence":null}}}})"},
        {"provenance sources", R"({"procedencia":{"lectura":{"fuente":"lectura"},"colofon":{"fuente":"colofon"}}})", "",
         R"({"type":"book","title":"","qorv":{"provenance":{"lectura":{"source":"reading","confidence":null},)"
         R"("colofon":{"source":"colophon","confidence":null}}}})"},
        {"provenance not an object", R"({"procedencia":"x"})", "",
         R"({"type":"book","title":"","qorv":{"provenance":{}}})"},
        {"provenance a non-empty array", R"({"procedencia":[1]})", "",
         R"({"type":"book","title":"","qorv":{"provenance":{}}})"},
        {"provenance empty object", R"({"procedencia":{}})", "",
         R"({"type":"book","title":"","qorv":{"provenance":{}}})"},
        {"provenance empty array", R"({"procedencia":[]})", "", R"({"type":"book","title":""})"},
        {"qorv members in their order",
         R"({"autores":[{"apellidos":"A","orcid":"1"}],"procedencia":{},"sinFecha":{},"idiomaOriginal":"la",)"
         R"("subtitulo":"S"})",
         "",
         R"({"type":"book","title":": S","title-short":"","author":[{"family":"A"}],)"
         R"("qorv":{"subtitle":"S","original_language":"la","undated":{},"provenance":{},"orcid":{"A":"1"}}})"},
        {"every member in its order",
         R"({"procedencia":{"doi":{"fuente":"lectura","confianza":1}},"revista":"J","resumen":"R","anioOriginal":1,)"
         R"("fecha":"2001-02","autores":[{"apellidos":"A"}],"tituloOriginal":"O","subtitulo":"S","titulo":"T",)"
         R"("tipoCSL":"chapter","editorial":"E"})",
         "web",
         R"({"type":"chapter","title":"T: S","title-short":"T","original-title":"O","author":[{"family":"A"}],)"
         R"("issued":{"date-parts":[[2001,2]]},"original-date":{"date-parts":[[1]]},"publisher":"E","abstract":"R",)"
         R"("container-title":"J","qorv":{"subtitle":"S","provenance":{"DOI":{"source":"reading","confidence":1}}}})"},
        // Values that are not objects pass through.
        {"a text", R"("no es json")", "hoja", R"("no es json")"},
        {"null", R"(null)", "", R"(null)"},
        {"an array", R"([{"titulo":"T"}])", "", R"([{"titulo":"T"}])"},
        {"a number", R"(5)", "", R"(5)"},
    };
    // Each case converts one metadata value with its own kind. A kind of "" falls back to type
    // "book" unless "revista" or "tipoCSL" decides otherwise.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The kind argument matters only for the type. For example, "hoja" with a falsy journal 0
        // gives "dataset", and a truthy journal would give "article-journal".
        expect_json(qorv::legacy_metadata_to_csl(j(c.metadata), c.kind), j(c.expected));
    }
}

// The issued date comes from "fecha" when it is a string. After trimming Unicode white space, an
// optional "-" is read, then up to four ASCII digits, then optional "-month" and "-day" of up to
// two digits each. Parsing stops at the first thing that breaks this pattern: "1999-123-45" stops
// after month 12 because "3" follows, not "-".
TEST(LegacyCsl, IssuedDate) {
    // An empty view marks a field as absent. A JSON empty string is written R"("")", so the two
    // never clash.
    constexpr std::string_view kNone = "";
    struct Case {
        std::string_view fecha;       // the JSON value of "fecha", or "" for none
        std::string_view anio;        // the JSON value of "anio", or "" for none
        std::string_view date_parts;  // the one array of parts, or "" for no issued date
    } cases[] = {
        {R"("1605-01-16")", kNone, "[1605,1,16]"},
        {R"("-0050")", kNone, "[-50]"},
        {R"("12345")", kNone, "[1234]"},
        {R"("9999999")", kNone, "[9999]"},
        {R"("1999-1x")", kNone, "[1999,1]"},
        {R"("hacia 1600")", kNone, kNone},
        {R"("hacia 1600")", "1600", "[1600]"},
        {R"("2019-05")", "2020", "[2020]"},
        {R"("2019-05")", "2019", "[2019,5]"},
        {R"("2019-05")", R"("2019")", R"(["2019"])"},
        {R"("2019-05")", "2019.0", "[2019,5]"},  // compared as floating-point numbers
        {R"("2019")", "2019.5", "[2019.5]"},
        {R"("-0050")", "-50", "[-50]"},
        {R"("-0050")", "-50.0", "[-50]"},
        {R"("1999")", "false", "[false]"},  // present, not a number: the date is dropped
        {R"("1999")", "null", "[1999]"},
        {R"("1999")", R"("")", "[1999]"},
        {R"("1999")", "[]", "[1999]"},
        {R"("1999")", "[1999]", "[[1999]]"},
        {R"(" \t1999-12-31\n")", kNone, "[1999,12,31]"},
        {"\"\u00a01999\u3000\"", kNone, "[1999]"},  // Unicode white space
        {R"("1999-123-45")", kNone, "[1999,12]"},
        {R"("1999-05-")", kNone, "[1999,5]"},
        {R"("1999--05")", kNone, "[1999]"},
        {R"("1999-5-7")", kNone, "[1999,5,7]"},
        {R"("1999-05-16T10:00")", kNone, "[1999,5,16]"},
        {R"("1999-13-99")", kNone, "[1999,13,99]"},  // no range check
        {R"("0000-00-00")", kNone, "[0,0,0]"},
        {R"("-0")", kNone, "[0]"},
        {R"("-")", kNone, kNone},
        {R"("+1999")", kNone, kNone},
        {R"("x1999")", kNone, kNone},
        {"\"\u0661\u0669\u0669\u0669\"", kNone, kNone},  // digits, but not ASCII ones
        {R"("")", "1999", "[1999]"},
        {"1999", kNone, kNone},  // not a string
        {"1999", "1999", "[1999]"},
        {kNone, "0", "[0]"},
        {kNone, R"("s. XVII")", R"(["s. XVII"])"},
        {kNone, kNone, kNone},
    };
    // When "anio" is present and not null, "" or [], the parsed parts are kept only if "anio" is a
    // number equal to the parsed year. Otherwise "anio" itself is the single part, as it stands:
    // "2019-05" with 2020 gives [2020], with 2019.0 gives [2019,5], and with "2019" gives
    // ["2019"].
    for (const auto& c : cases) {
        // Both raw inputs go into the trace, since many cases share a "fecha" or an "anio".
        SCOPED_TRACE(testing::Message() << "fecha " << c.fecha << ", anio " << c.anio);
        Json metadata = Json::object();
        // Keys are added only for non-empty inputs, so "absent" and "present but empty text" stay
        // distinct cases.
        if (!c.fecha.empty())
            metadata["fecha"] = j(c.fecha);
        if (!c.anio.empty())
            metadata["anio"] = j(c.anio);
        // Every expected result starts from the minimal conversion of empty metadata, type "book"
        // and title "", because these cases set no other key.
        Json expected = j(R"({"type":"book","title":""})");
        // A single array of parts is wrapped as date-parts [[...]]. A case with no parts expects
        // no "issued" member at all.
        if (!c.date_parts.empty())
            expected["issued"] = Json{{"date-parts", Json::array({j(c.date_parts)})}};
        // The kind is empty, so the type stays "book" and only the date varies between cases.
        expect_json(qorv::legacy_metadata_to_csl(metadata, ""), expected);
    }
}

// legacy_csl_type uses "tipoCSL" as it stands whenever it is truthy, even a number or an object.
// Otherwise a truthy "revista" gives "article-journal". Otherwise the exact legacy kind word
// decides, and "book" is the fallback. Current kind words such as "slides", and case variants such
// as "Web", get "book".
TEST(LegacyCsl, Type) {
    struct Case {
        std::string_view kind;
        std::string_view metadata;
        std::string_view type;
    } cases[] = {
        {"web", "{}", R"("webpage")"},
        {"hoja", "{}", R"("dataset")"},
        {"audio", "{}", R"("speech")"},
        {"video", "{}", R"("motion_picture")"},
        {"fotos", "{}", R"("graphic")"},
        {"imagen", "{}", R"("graphic")"},
        {"presentacion", "{}", R"("speech")"},
        {"documento", "{}", R"("book")"},
        {"pdf_escaneado", "{}", R"("book")"},
        {"", "{}", R"("book")"},
        {"Web", "{}", R"("book")"},
        {"slides", "{}", R"("book")"},
        {"hoja", R"({"revista":"R"})", R"("article-journal")"},
        {"hoja", R"({"tipoCSL":"chapter"})", R"("chapter")"},
        {"hoja", R"({"revista":"R","tipoCSL":"chapter"})", R"("chapter")"},
        {"hoja", R"({"tipoCSL":"","revista":true})", R"("article-journal")"},
        {"hoja", R"({"tipoCSL":0,"revista":0})", R"("dataset")"},
        {"hoja", R"({"tipoCSL":5})", "5"},
        {"hoja", R"({"tipoCSL":{"a":1}})", R"({"a":1})"},
        {"web", R"("no es un objeto")", R"("webpage")"},
    };
    // Metadata that is not an object, like the last case, falls straight to the kind mapping.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.metadata);
        // The type is compared as JSON, so a number 5 and an object returned from "tipoCSL" are
        // checked by kind and value.
        expect_json(qorv::legacy_csl_type(c.kind, j(c.metadata)), j(c.type));
    }
}

// legacy_csl_names keeps only object entries that give a truthy "apellidos" or "nombre", mapped to
// family and given. Family is always written before given, whatever order the input uses. Values
// are copied as they are, even when they are not text. The ORCID is not part of the name, and
// input that is not an array gives an empty list.
TEST(LegacyCsl, Names) {
    struct Case {
        std::string_view persons;
        std::string_view names;  // as a JSON array
    } cases[] = {
        {R"([{"apellidos":"García","nombre":"Ana","orcid":"X"},{"nombre":""}])",
         R"([{"family":"García","given":"Ana"}])"},
        {R"([{"nombre":"Ana","apellidos":"Ruiz"}])", R"([{"family":"Ruiz","given":"Ana"}])"},
        {R"([{"nombre":"Ana"},{"apellidos":"Ruiz"}])", R"([{"given":"Ana"},{"family":"Ruiz"}])"},
        {R"([{"apellidos":5,"nombre":true}])", R"([{"family":5,"given":true}])"},
        {R"([{"apellidos":["R"],"nombre":{"a":1}}])", R"([{"family":["R"],"given":{"a":1}}])"},
        {R"([{"apellidos":"","nombre":0,"orcid":"X"},{},"Pérez, Luis",5,null,[]])", "[]"},
        {R"([])", "[]"},
        {R"("García")", "[]"},
        {R"({"apellidos":"García"})", "[]"},
    };
    // The input text is the trace, since each persons array is distinct.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.persons);
        // The returned names are wrapped into a JSON array so they can be compared member by
        // member with the expected text.
        expect_json(Json(qorv::legacy_csl_names(j(c.persons))), j(c.names));
    }
}

// legacy_csl_key is an exact, case-sensitive lookup. Both "revista" and "contenedor" map to
// "container-title", and both "anio" and "fecha" map to "issued". Unknown keys, "DOI" and the
// empty string come back unchanged.
TEST(LegacyCsl, Keys) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"doi", "DOI"},
        {"url", "URL"},
        {"isbn", "ISBN"},
        {"anio", "issued"},
        {"fecha", "issued"},
        {"lugar", "publisher-place"},
        {"titulo", "title"},
        {"numero", "issue"},
        {"idioma", "language"},
        {"autores", "author"},
        {"revista", "container-title"},
        {"volumen", "volume"},
        {"tituloOriginal", "original-title"},
        {"entrevistadores", "interviewer"},
        {"paginas", "page"},
        {"edicion", "edition"},
        {"tipoCSL", "type"},
        {"resumen", "abstract"},
        {"editores", "editor"},
        {"sinFecha", "undated"},
        {"subtitulo", "subtitle"},
        {"editorial", "publisher"},
        {"coleccion", "collection-title"},
        {"contenedor", "container-title"},
        {"traductores", "translator"},
        {"anioOriginal", "original-date"},
        {"idiomaOriginal", "original_language"},
        {"otro", "otro"},
        {"DOI", "DOI"},
        {"Anio", "Anio"},
        {"", ""},
    };
    // The legacy key is streamed into the message so the failing row is named.
    for (const auto& [legacy, csl] : cases)
        EXPECT_EQ(qorv::legacy_csl_key(legacy), csl) << legacy;
}

// ---------------------------------------------------------------------------------------------------------
// Whole legacy files through the readers

// Every record reader of the rich legacy sample, opened by path and from bytes.
TEST(LegacyFile, ReadsAsCurrentRecords) {
    // The file is written to disk once so the same bytes can be opened both by path and from
    // memory.
    testkit::TempDir dir;
    const std::string path = dir.file("legado.qorv");
    testkit::make_db(path, rich_sql());
    auto by_path = Reader::open(path);
    ASSERT_TRUE(by_path) << by_path.error().to_string();
    auto by_bytes = Reader::from_bytes(testkit::read_file(path), qorv::ReaderOptions{});
    ASSERT_TRUE(by_bytes) << by_bytes.error().to_string();

    // Both readers must give identical records. Each later expectation runs twice, and the trace
    // names which opening failed.
    for (const Reader* reader : {&*by_path, &*by_bytes}) {
        SCOPED_TRACE(reader == &*by_path ? "by path" : "from bytes");
        // The legacy dialect is detected from the file itself; neither reader is told it.
        EXPECT_EQ(reader->dialect(), qorv::Dialect::Legacy4);

        auto meta = reader->meta();
        ASSERT_TRUE(meta) << meta.error().to_string();
        // Meta keys come back translated ("generador" to "generator", "creado" to "created") while
        // their values stay as stored.
        EXPECT_EQ(*meta, (std::map<std::string, std::string>{
                             {"created", "2019-03-04T05:06:07Z"}, {"generator", "orvenalis 4.2"}, {"version", "4.2"}}));

        auto document = reader->document();
        ASSERT_TRUE(document) << document.error().to_string();
        // The document row combines the conversions tested above. The kind "presentacion" becomes
        // "slides", while its metadata type comes from the untranslated kind, so it is "speech".
        // The source_ref is turned into a blob reference because fuente.pdf exists.
        EXPECT_EQ(qorv::to_json(*document).dump(),
                  j(R"({"id":"d7","kind":"slides","metadata":{"type":"speech","title":"Cien años: Una novela",)"
                    R"("title-short":"Cien años","author":[{"family":"García","given":"Ana"},{"family":"Ruiz"}],)"
                    R"("issued":{"date-parts":[[1605,1,16]]},"publisher":"Juan de la Cuesta","qorv":{)"
                    R"("subtitle":"Una novela","provenance":{"issued":{"source":"colophon","confidence":0.9},)"
                    R"("title":{"source":"reading","confidence":null}},)"
                    R"("orcid":{"García, Ana":"0000-0002-1825-0097","Ruiz":"0000-0001-5109-3700"}}},)"
                    R"("source_sha256":"cc33","source_ref":"blob:fuente.pdf","mime":"application/pdf","bytes":4,)"
                    R"("unit_count":4,"duration":12.5,"created":"2019-03-04T05:06:07Z",)"
                    R"("updated":"2019-03-05T00:00:00Z","title":"Cien años","authors":"Ana García; Ruiz",)"
                    R"("year":1605,"language":"es","rights":null})")
                      .dump());

        // Stored numbers NULL, 5 (b), 5 (a), 9: numbered d, a, b, c. An image with a blob becomes a reference,
        // one without stays, an empty one becomes null; an anchor text that is not JSON stays a string.
        auto units = reader->units();
        // The expected order follows the computed ord values 1 to 4, not the stored numbers.
        ASSERT_TRUE(units) << units.error().to_string();
        // got is reused for each record list below, cleared before each refill.
        std::vector<std::string> got;
        for (const auto& unit : *units)
            got.push_back(qorv::to_json(unit).dump());
        // Unit "a" keeps "nada.png" because no blob has that name, while its thumbnail m1.png does
        // exist and becomes a reference. Unit "b"'s nested region keeps its legacy keys.
        const std::string_view expected_units[] = {
            R"({"id":"d","document":"d7","ord":1,"anchor":{"type":"page","physical":1,"printed":null,)"
            R"("source":"none"},"text":"Portada.","notes":null,"header":null,"footer":null,"image":null,)"
            R"("thumbnail":null,"reader":"ocr","confidence":1.0,"printed":null,"t0":null,"t1":null,"words":null})",
            R"({"id":"a","document":"d7","ord":2,"anchor":{"type":"page","n":3,"printed":"iv"},"text":"Primera.",)"
            R"("notes":{"nota":1},"header":"Cabecera","footer":null,"image":"nada.png","thumbnail":"blob:m1.png",)"
            R"("reader":"ocr","confidence":1.0,"printed":"iv","t0":null,"t1":null,)"
            R"("words":[{"w":"Primera","t":0.5}]})",
            R"({"id":"b","document":"d7","ord":3,"anchor":{"type":"slide","n":2,"source":"inferred",)"
            R"("region":{"tipo":"pagina","x":0}},"text":"Segunda.","notes":null,"header":null,"footer":null,)"
            R"("image":"blob:p2.png","thumbnail":null,"reader":"ocr","confidence":0.5,"printed":null,"t0":null,)"
            R"("t1":null,"words":null})",
            R"({"id":"c","document":"d7","ord":4,"anchor":"no es json","text":"Tercera.","notes":null,)"
            R"("header":null,"footer":"Pie","image":null,"thumbnail":null,"reader":"texto","confidence":1.0,)"
            R"("printed":null,"t0":1.5,"t1":2.5,"words":null})",
        };
        EXPECT_EQ(got, std::vector<std::string>(std::begin(expected_units), std::end(expected_units)));

        // Lookup by ord uses the computed numbering: ord 1 is "d", whose stored number is NULL,
        // and ord 4 is "c", whose stored number is 9.
        for (std::int64_t ord : {1, 4}) {
            auto unit = reader->unit_by_ord(ord);
            ASSERT_TRUE(unit) << unit.error().to_string();
            ASSERT_TRUE(unit->has_value()) << ord;
            EXPECT_EQ((*unit)->id, ord == 1 ? "d" : "c");
        }
        // Numbers outside 1 to 4 find nothing, and the lookup still succeeds: an empty optional is
        // returned, not an error.
        for (std::int64_t ord : {0, 5, 9}) {  // 9 is only a stored number
            auto unit = reader->unit_by_ord(ord);
            ASSERT_TRUE(unit) << unit.error().to_string();
            EXPECT_FALSE(unit->has_value()) << ord;
        }

        auto fragments = reader->fragments();
        ASSERT_TRUE(fragments) << fragments.error().to_string();
        got.clear();
        for (const auto& fragment : *fragments)
            got.push_back(qorv::to_json(fragment).dump());
        // Fragment anchors and anchor_end are translated, but "section" keeps its legacy "titulo"
        // key.
        EXPECT_EQ(got, (std::vector<std::string>{
                           R"({"n":1,"id":"fa","document":"d7","unit":"a","ord":1,"text":"Primera.","context":"",)"
                           R"("section":null,"anchor":{"type":"page","n":3,"printed":"iv"},)"
                           R"("anchor_end":{"type":"slide","n":2},"search_text":null})",
                           R"({"n":2,"id":"fb","document":"d7","unit":"b","ord":2,"text":"Segunda.",)"
                           R"("context":"contexto","section":{"titulo":"Uno"},)"
                           R"("anchor":{"type":"time","t0":1.5,"speaker":"A"},"anchor_end":null,)"
                           R"("search_text":"segunda"})",
                       }));

        auto figures = reader->figures();
        ASSERT_TRUE(figures) << figures.error().to_string();
        got.clear();
        for (const auto& figure : *figures)
            got.push_back(qorv::to_json(figure).dump());
        // In figures an empty image stays "", and "falta.png" stays plain because it has no blob;
        // only p2.png becomes a reference.
        EXPECT_EQ(got, (std::vector<std::string>{
                           R"({"id":"fig1","document":"d7","unit":"a","image":"","caption":"Sin imagen",)"
                           R"("description":null,"anchor":{"type":"image","sheet":"H1","row_from":1,"row_to":2}})",
                           R"({"id":"fig2","document":"d7","unit":"b","image":"blob:p2.png","caption":null,)"
                           R"("description":"Con imagen","anchor":{"type":"section","path":["1","2"],)"
                           R"("paragraph":3}})",
                           R"({"id":"fig3","document":"d7","unit":"c","image":"falta.png","caption":null,)"
                           R"("description":null,"anchor":{"type":"sheet","sheet":"H2","confidence":0.5}})",
                       }));

        auto spaces = reader->spaces();
        ASSERT_TRUE(spaces) << spaces.error().to_string();
        got.clear();
        for (const auto& space : *spaces)
            got.push_back(qorv::to_json(space).dump());
        // Both spaces read with dtype "f32". A modalities value that is a string, not an array,
        // stays untranslated.
        EXPECT_EQ(got, (std::vector<std::string>{
                           R"({"id":"e1","provider":"prov","model":"mod","version":"1","dims":2,"dtype":"f32",)"
                           R"("normalized":true,"truncated_from":null,"modalities":["text","image","audio"],)"
                           R"("task_prefixes":null,"created":"2019-03-04T05:06:07Z"})",
                           R"({"id":"e2","provider":"prov","model":"mod2","version":null,"dims":2,"dtype":"f32",)"
                           R"("normalized":false,"truncated_from":null,"modalities":"texto","task_prefixes":null,)"
                           R"("created":null})",
                       }));

        auto provenance = reader->provenance();
        ASSERT_TRUE(provenance) << provenance.error().to_string();
        got.clear();
        for (const auto& stage : *provenance)
            got.push_back(qorv::to_json(stage).dump());
        // Provenance rows keep their legacy stage names and detail objects unchanged.
        EXPECT_EQ(got, (std::vector<std::string>{
                           R"({"document":"d7","stage":"ocr","provider":"tess","model":null,)"
                           R"("detail":{"paginas":3},"ms":120,"at":"2019-03-04T05:06:07Z"})",
                           R"({"document":"d7","stage":"vectores","provider":"prov","model":null,"detail":null,)"
                           R"("ms":null,"at":"2019-03-04T05:06:08Z"})",
                       }));

        // Vector targets are not translated: "Unidad" stays as stored beside the current target
        // words.
        auto vectors = reader->vectors_of_space("e1");
        ASSERT_TRUE(vectors) << vectors.error().to_string();
        std::vector<std::pair<std::string, std::string>> targets;
        for (const auto& row : *vectors)
            targets.emplace_back(row.target, row.id);
        EXPECT_EQ(targets, (std::vector<std::pair<std::string, std::string>>{
                               {"Unidad", "z"}, {"figure", "fig2"}, {"fragment", "fa"}, {"unit", "a"}}));

        // The blob list includes each of the three blobs the sample stores, with mime type, digest
        // and byte size.
        auto blobs = reader->blob_list();
        ASSERT_TRUE(blobs) << blobs.error().to_string();
        EXPECT_EQ(*blobs,
                  (std::vector<qorv::BlobInfo>{
                      {"fuente.pdf", "application/pdf",
                       "315d429b7714cedb6ad04ac31240145257692630457f3c88253c5beceac76027", 4},
                      {"m1.png", "image/png", "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a", 1},
                      {"p2.png", "image/png", "0f4636c78f65d3639ece5a064b5ae753e3408614a14fb18ab4d7540d2c248543", 4},
                  }));
    }
}

// Each case rewrites the kind of the sample's document and reopens it. The CSL type comes from the
// stored word: 'presentacion' gives "speech", though its translation "slides" would give "book".
TEST(LegacyFile, DocumentKinds) {
    struct Case {
        std::string_view stored;  // SQL value of the legacy kind
        std::string_view kind;
        std::string_view csl_type;  // from the untranslated kind
    } cases[] = {
        {"'presentacion'", "slides", "speech"},
        {"'libro'", "libro", "book"},
        {"NULL", "", "book"},
        {"5", "", "book"},
        {"'hoja'", "sheet", "dataset"},
        {"'fotos'", "photos", "graphic"},
        {"'imagen'", "image", "graphic"},
        {"'documento'", "document", "book"},
        {"'pdf_escaneado'", "scanned_pdf", "book"},
        {"'Hoja'", "Hoja", "book"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // The UPDATE is appended after the sample's rows so it overrides their stored kind. NULL
        // and the number 5 both read as kind "".
        auto reader = open_sql(rich_sql() + "UPDATE documentos SET tipo = " + std::string(c.stored) + ";");
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto document = reader->document();
        ASSERT_TRUE(document) << document.error().to_string();
        // 'Hoja' shows that kind translation is case-sensitive, and that the same case rule holds
        // for the CSL type.
        EXPECT_EQ(document->kind, c.kind);
        EXPECT_EQ(document->metadata["type"], c.csl_type);
    }
}

// Units are numbered 1, 2, 3 in order of stored number, then id. For "('x', NULL), ('y', 2), ('z',
// -1)" the sort keys are x=0, y=2 and z=-1, so the reading order is z, x, y.
TEST(LegacyFile, UnitsNumberedByStoredOrderThenId) {
    struct Case {
        std::string_view name;
        // A case's rows are spliced straight into an INSERT statement, so they must be valid SQL
        // values.
        std::string_view rows;                                       // (id, orden) pairs as SQL values
        std::vector<std::pair<std::string, std::int64_t>> expected;  // in reading order
    } cases[] = {
        {"ties broken by id", "('b', 5), ('a', 5), ('c', 9)", {{"a", 1}, {"b", 2}, {"c", 3}}},
        {"null counts as 0", "('x', NULL), ('y', 2), ('z', -1)", {{"z", 1}, {"x", 2}, {"y", 3}}},
        {"all null: by id", "('c', NULL), ('a', NULL), ('b', NULL)", {{"a", 1}, {"b", 2}, {"c", 3}}},
        // Untyped columns keep a text or a fraction as stored; both count as 0.
        {"text and fraction count as 0", "('p', 3), ('r', 2.5), ('q', '1')", {{"q", 1}, {"r", 2}, {"p", 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All sample units are deleted, the case's (id, orden) pairs are inserted, and the UPDATE
        // then fills the remaining columns on every row so each unit reads.
        auto reader = open_sql(rich_sql() + "DELETE FROM unidades; INSERT INTO unidades (id, orden) VALUES " +
                               std::string(c.rows) +
                               "; UPDATE unidades SET documento = 'd7', ancla = '{\"tipo\":\"pagina\"}', "
                               "texto = 'texto', lector = 'ocr', confianza = 1;");
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto units = reader->units();
        ASSERT_TRUE(units) << units.error().to_string();
        std::vector<std::pair<std::string, std::int64_t>> got;
        for (const auto& unit : *units)
            got.emplace_back(unit.id, unit.ord);
        // Each pair is checked in full, so both the reading order and the numbers given must
        // match.
        EXPECT_EQ(got, c.expected);
        // Lookup of ord 1 must agree with the first unit in reading order under the same
        // numbering.
        auto first = reader->unit_by_ord(1);
        ASSERT_TRUE(first) << first.error().to_string();
        ASSERT_TRUE(first->has_value());
        EXPECT_EQ((*first)->id, c.expected.front().first);
    }
}

}  // namespace
