// Renders exported CSL-JSON items with citeproc-js, the APA style and the English and Spanish locales, and
// checks that each rendered reference names the item's authors, its year and its title.
//
// usage: node csl_check.cjs CITEPROC_DIR CSL_DIR ITEMS.json [ITEMS.json ...]
//
// Prints every problem and exits 1 when there is one.
'use strict';

const fs = require('fs');
const path = require('path');

const [citeprocDir, cslDir, ...itemFiles] = process.argv.slice(2);
if (!citeprocDir || !cslDir || itemFiles.length === 0) {
  console.error('usage: node csl_check.cjs CITEPROC_DIR CSL_DIR ITEMS.json [ITEMS.json ...]');
  process.exit(2);
}
const CSL = require(path.resolve(citeprocDir));
const style = fs.readFileSync(path.join(cslDir, 'apa.csl'), 'utf8');
const LOCALES = {
  'en-US': {noDate: 'n.d.', era: 'B.C.E.'},
  'es-ES': {noDate: 's. f.', era: 'a. C.'},
};

// Text with typographic quotes made plain and runs of white space made one blank.
function plain(text) {
  return String(text)
    .replace(/[\u2018\u2019]/g, "'")
    .replace(/[\u201c\u201d\u00ab\u00bb]/g, '"')
    .replace(/\s+/g, ' ')
    .trim();
}

// The names a reference must show: each author's literal or family name (after its particle), else the
// given name. APA shows the first 19 and the last of a longer list.
function expectedNames(item) {
  const names = [];
  for (const a of Array.isArray(item.author) ? item.author : []) {
    if (a === null || typeof a !== 'object') continue;
    if (typeof a.literal === 'string' && a.literal !== '') names.push(a.literal);
    else if (typeof a.family === 'string' && a.family !== '') {
      const particle = a['non-dropping-particle'];
      names.push(typeof particle === 'string' && particle !== '' ? `${particle} ${a.family}` : a.family);
    } else if (typeof a.given === 'string' && a.given !== '') names.push(a.given);
  }
  return names.length > 20 ? names.slice(0, 19).concat(names.slice(-1)) : names;
}

// The year a reference must show, from the first date part: "1999", or the era form of a year before 1,
// or the locale's no-date text.
function expectedYear(item, locale) {
  const parts = item.issued && item.issued['date-parts'];
  const y = Array.isArray(parts) && Array.isArray(parts[0]) ? Number(parts[0][0]) : NaN;
  if (!Number.isInteger(y)) return LOCALES[locale].noDate;
  if (y > 0) return `(${y}`;
  return `${-y}${locale === 'en-US' ? ' ' : ''}${LOCALES[locale].era}`;
}

const problems = [];
let rendered = 0;
const files = itemFiles.map((file) => {
  const items = JSON.parse(fs.readFileSync(file, 'utf8'));
  const byId = new Map(items.map((item) => [item.id, item]));
  if (byId.size !== items.length) problems.push(`${file}: ids are not unique`);
  return {file, items, byId};
});
for (const locale of Object.keys(LOCALES)) {
  // One engine per locale (reading the style is the slow part); each file's items replace the last ones.
  let current = new Map();
  const sys = {
    retrieveLocale: (lang) => fs.readFileSync(path.join(cslDir, `locales-${lang}.xml`), 'utf8'),
    retrieveItem: (id) => current.get(id),
  };
  const engine = new CSL.Engine(sys, style, locale);
  engine.setOutputFormat('text');
  for (const {file, items, byId} of files) {
    current = byId;
    let bibliography;
    const citations = new Map();
    try {
      engine.updateItems([...byId.keys()]);
      for (const id of byId.keys()) citations.set(id, engine.makeCitationCluster([{id}]));
      bibliography = engine.makeBibliography();
    } catch (e) {
      problems.push(`${file} (${locale}): citeproc failed: ${e && e.stack ? e.stack : e}`);
      continue;
    }
    const [meta, entries] = bibliography;
    if (meta.bibliography_errors.length > 0)
      problems.push(`${file} (${locale}): ${JSON.stringify(meta.bibliography_errors)}`);
    meta.entry_ids.forEach((ids, i) => {
      const id = ids[0];
      const item = byId.get(id);
      const text = plain(entries[i]);
      rendered += 1;
      const want = expectedNames(item)
        .map(plain)
        .filter((n) => !text.includes(n))
        .map((n) => `name ${JSON.stringify(n)}`);
      if (!text.toLowerCase().includes(expectedYear(item, locale).toLowerCase()))
        want.push(`year ${JSON.stringify(expectedYear(item, locale))}`);
      if (typeof item.title === 'string' && item.title !== '' && !text.includes(plain(item.title)))
        want.push(`title ${JSON.stringify(item.title)}`);
      if (!citations.get(id) || !citations.get(id).startsWith('('))
        want.push(`a citation (got ${JSON.stringify(citations.get(id))})`);
      if (want.length > 0) problems.push(`${file} (${locale}) ${id}: missing ${want.join(', ')} in ${JSON.stringify(text)}`);
    });
    if (meta.entry_ids.length !== items.length)
      problems.push(`${file} (${locale}): ${meta.entry_ids.length} references for ${items.length} items`);
  }
}
for (const p of problems) console.log(p);
console.log(`${rendered} references rendered, ${problems.length} problems`);
process.exit(problems.length > 0 ? 1 : 0);
