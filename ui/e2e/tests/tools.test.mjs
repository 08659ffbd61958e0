// Search, query, diff, the paste editor and the settings dialog on the real program.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, realpathSync } from "node:fs";
import { useApp } from "../lib/harness.mjs";
import { until, untilStored } from "../lib/views.mjs";

const q = (css) => JSON.stringify(css);
const count = (css) => `document.querySelectorAll(${q(css)}).length`;
const textOf = (css) => `(document.querySelector(${q(css)}) || {}).textContent`;
// Page actions: each answers false while its element is not there yet, and
// inPage runs one until it is.
const clickText = (css, text) =>
  `const el = [...document.querySelectorAll(${q(css)})].find((b) => b.textContent === ${JSON.stringify(text)});
   if (!el) return false;
   el.click();
   return true;`;
const setValue = (css, value) => `
  const el = document.querySelector(${q(css)});
  if (!el) return false;
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, ${JSON.stringify(value)});
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  return true;
`;
const inPage = (app, action) => app.waitFor(`(() => { ${action} })()`);

const untilTrue = (fn, what) => until(() => fn(), { what });

async function openFile(app, name, contents) {
  const file = app.writeTemp(name, contents);
  app.setDialogs({ open: [file] });
  await app.click('button[title="Open file (⌘/Ctrl+O)"]');
  await app.waitFor(`${textOf(".tab.active .tab-name")} === ${JSON.stringify(name)}`);
  return file;
}

async function bothThemes(app, name) {
  await app.screenshot(`${name}-dark`);
  await app.execute(`document.documentElement.dataset.theme = "light";`);
  await app.screenshot(`${name}-light`);
  await app.execute(`document.documentElement.dataset.theme = "dark";`);
}

const selectedRowText = (app) =>
  app.execute(`
    const t = document.querySelector('.tree');
    const id = t && t.getAttribute('aria-activedescendant');
    const row = id && document.getElementById(id);
    return row ? row.textContent : null;
  `);

describe("search, query and diff", () => {
  const app = useApp({ prefix: "tools" });

  it("reveals the first hit in the tree and steps through the hits", async () => {
    const doc = { a: { hit: 1 }, b: [{ hit: 2 }, { x: { hit: 3 } }], c: "no" };
    await openFile(app(), "search.json", JSON.stringify(doc, null, 2));
    await app().waitFor(count("#tnode-0"));
    await app().keys("\uE009", "f");
    await app().waitFor(count(".search-panel input"));
    await app().type(".search-panel input", "hit");
    await app().keys("\uE007");
    await app().waitFor(`${textOf(".search-count")} === "1/3"`);
    await app().waitFor(`(() => { const t = document.querySelector('.tree'); const id = t && t.getAttribute('aria-activedescendant'); return id && document.getElementById(id)?.textContent.startsWith('hit:1'); })()`);
    await app().click('button[aria-label="Previous"]');
    await app().waitFor(`${textOf(".search-count")} === "3/3"`);
    await app().waitFor(`(() => { const t = document.querySelector('.tree'); const id = t && t.getAttribute('aria-activedescendant'); return id && document.getElementById(id)?.textContent.startsWith('hit:3'); })()`);
    await app().click('button[aria-label="Next"]');
    await app().waitFor(`${textOf(".search-count")} === "1/3"`);
    await app().waitFor(`(() => { const t = document.querySelector('.tree'); const id = t && t.getAttribute('aria-activedescendant'); return id && document.getElementById(id)?.textContent.startsWith('hit:1'); })()`);
    assert.match(await selectedRowText(app()), /^hit:1/);
    await bothThemes(app(), "tools-search");
  });

  it("shows the message of an invalid regular expression", async () => {
    await inPage(app(), clickText(".search-opts .opt", ".*"));
    await inPage(app(), setValue(".search-panel input", "(unclosed"));
    await inPage(app(), clickText(".search-row button", "Search"));
    await app().waitFor(count(".search-error"));
    assert.match(await app().execute(`return ${textOf(".search-error")};`), /^invalid regular expression/);
    assert.equal(await app().execute(`return ${count(".search-hit")};`), 0);
    await app().click('button[aria-label="Close search"]');
  });

  it("reports the full count of a truncated query and exports JSON Lines", async () => {
    const items = Array.from({ length: 6000 }, (_, i) => i);
    await openFile(app(), "many.json", JSON.stringify(items));
    await inPage(app(), clickText(".viewbar [role=tab]", "Query"));
    await app().waitFor(count(".query-input"));
    await inPage(app(), setValue(".query-input", "$[*]"));
    await inPage(app(), clickText(".query-actions button", "Run"));
    await app().waitFor(`/^6000 matches/.test(${textOf(".query-meta")} ?? "")`);
    assert.match(await app().execute(`return ${textOf(".query-meta")};`), /^6000 matches \(truncated\) · \d+ ms$/);
    // the list holds 5,000 rows (drawn as they come into sight): its end is row 4999
    await app().execute(`const l = document.querySelector(".query-results"); l.scrollTop = l.scrollHeight;`);
    await app().waitFor(`[...document.querySelectorAll(".query-results .query-preview")].some((p) => p.textContent === "4999")`);
    assert.equal(await app().execute(`return [...document.querySelectorAll(".query-results .query-preview")].filter((p) => Number(p.textContent) >= 5000).length;`), 0);
    await app().execute(`document.querySelector(".query-results").scrollTop = 0;`);
    await bothThemes(app(), "tools-query");
    const out = app().writeTemp("export.jsonl", "");
    app().setDialogs({ save: out });
    await inPage(app(), setValue(".query-input", "$[0:3]"));
    await inPage(app(), clickText(".query-actions button", "Export JSONL"));
    await untilTrue(() => readFileSync(out, "utf8") !== "", "the export to be written");
    assert.equal(readFileSync(out, "utf8"), "0\n1\n2");
    const saves = app().dialogLog().filter((d) => d.kind === "save");
    assert.ok(saves.length >= 1);
  });

  it("compares two documents by key and jumps to the right document's line", async () => {
    const left = { users: [{ id: 1, name: "a" }, { id: 2, name: "b" }] };
    const right = { users: [{ id: 2, name: "B" }, { id: 1, name: "a" }, { id: 3, name: "c" }] };
    await openFile(app(), "left.json", JSON.stringify(left, null, 2));
    await openFile(app(), "right.json", JSON.stringify(right, null, 2));
    await inPage(app(), clickText(".viewbar [role=tab]", "Diff"));
    await app().waitFor(count(".diff-bar"));
    const leftId = await app().execute(`return [...document.querySelectorAll('select[aria-label="Left document"] option')].find((o) => o.textContent === 'left.json').value;`);
    const rightId = await app().execute(`return [...document.querySelectorAll('select[aria-label="Right document"] option')].find((o) => o.textContent === 'right.json').value;`);
    await inPage(app(), setValue('select[aria-label="Left document"]', leftId));
    await inPage(app(), setValue('select[aria-label="Right document"]', rightId));
    await inPage(app(), setValue('select[aria-label="Array matching"]', "by_key"));
    await app().waitFor(count('input[aria-label="key"]'));
    await inPage(app(), clickText(".diff-bar button", "Compare"));
    await app().waitFor(count(".diff-row"));
    const chips = await app().execute(`return [...document.querySelectorAll('.diff-chip')].map((c) => c.textContent);`);
    assert.deepEqual(chips, ["Added 1", "Removed 0", "Changed 1"]);
    await bothThemes(app(), "tools-diff");
    const line = await app().execute(`
      const side = [...document.querySelectorAll('.diff-row .diff-side')].find((s) => !s.disabled && s.title.startsWith('right line'));
      const n = Number(side.title.replace('right line ', ''));
      side.click();
      return n;
    `);
    await app().waitFor(`${textOf(".tab.active .tab-name")} === "right.json"`);
    await app().waitFor(count(".raw-view"));
    await app().waitFor(`[...document.querySelectorAll('.raw-row')].some((r) => r.querySelector('.raw-gutter').textContent === '${line}')`);
  });
});

describe("pasted documents and settings", () => {
  const app = useApp({ prefix: "tools2" });

  it("opens, edits, saves and reopens a pasted document", async () => {
    await app().click('button[title="New tab — paste/type JSON"]');
    await app().waitFor(count(".paste-area"));
    await inPage(app(), setValue(".paste-area", '{"draft": 1}'));
    await inPage(app(), setValue(".paste-name", "draft.json"));
    await bothThemes(app(), "tools-paste-editor");
    await inPage(app(), clickText(".modal button", "Open in tab"));
    await app().waitFor(`${textOf(".tab.active .tab-name")} === "draft.json"`);
    await inPage(app(), clickText(".viewbar button", "Edit content"));
    await app().waitFor(count(".paste-area"));
    await inPage(app(), setValue(".paste-area", '{"draft": 2, "more": true}'));
    await inPage(app(), clickText(".modal button", "Apply"));
    await app().waitFor(`${count(".modal")} === 0`);
    await app().waitFor(`(${textOf(".statusbar")} || "").includes("3 nodes")`);
    const out = realpathSync(app().writeTemp("saved.json", ""));
    app().setDialogs({ save: out });
    await inPage(app(), clickText(".viewbar button", "Save as…"));
    await app().waitFor(`${textOf(".tab.active .tab-name")} === "saved.json"`);
    assert.equal(readFileSync(out, "utf8"), '{"draft": 2, "more": true}');
    const names = await app().execute(`return [...document.querySelectorAll('.tab .tab-name')].map((e) => e.textContent);`);
    assert.deepEqual(names, ["saved.json"]);
    await app().waitFor(`${count('.tab.active [aria-label="watching"]')} === 1`);
  });

  it("changes the theme, the font size and the memory limit in the settings", async () => {
    const big = "[" + Array.from({ length: 700_000 }, (_, i) => `{"n":${i}}`).join(",") + "]";
    await openFile(app(), "big.json", big);
    await app().click('button[aria-label="Settings"]');
    await app().waitFor(count(".settings-modal"));
    await app().screenshot("tools-settings-dark");
    await inPage(app(), clickText(".settings-modal .seg button", "Light"));
    await app().waitFor(`document.documentElement.dataset.theme === "light"`);
    const font = await app().execute(`return [...document.querySelectorAll('.settings-label')].find((l) => l.textContent === 'Font size (px)').id;`);
    await inPage(app(), setValue(`input[aria-labelledby="${font}"]`, "30"));
    await app().waitFor(`document.documentElement.style.getPropertyValue('--mono-fs') === '22px'`);
    const mem = await app().execute(`return [...document.querySelectorAll('.settings-label')].find((l) => l.textContent === 'Query / Diff memory (MB)').id;`);
    await inPage(app(), setValue(`input[aria-labelledby="${mem}"]`, "8"));
    await app().screenshot("tools-settings-light");
    await inPage(app(), clickText(".settings-modal button", "Done"));
    await app().waitFor(`${count(".settings-modal")} === 0`);
    // the page stores the settings after the dialog closes
    const stored = await untilStored(app(), "settings.json", (s) => s.queryLimitMb === 8, "the settings to be stored");
    assert.equal(stored.theme, "light");
    assert.equal(stored.fontSize, 22);
    assert.equal(stored.queryLimitMb, 8);
    await inPage(app(), clickText(".viewbar [role=tab]", "Query"));
    await app().waitFor(count(".query-input"));
    await inPage(app(), clickText(".query-actions button", "Run"));
    await app().waitFor(count(".query-error"));
    const refusal = await app().execute(`return ${textOf(".query-error")};`);
    assert.ok(refusal.length > 0);
    console.log(`query over the 8 MB limit refused with: ${refusal}`);
    await app().screenshot("tools-query-limit");
  });
});
