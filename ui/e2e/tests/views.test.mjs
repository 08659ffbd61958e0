// The tree, raw and records views on the real program with generated files.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useApp } from "../lib/harness.mjs";
import { clipboardText, until } from "../lib/views.mjs";

const q = (css) => JSON.stringify(css);
const count = (css) => `document.querySelectorAll(${q(css)}).length`;
const textOf = (css) => `(document.querySelector(${q(css)}) || {}).textContent`;
const clickText = (css, text) =>
  `[...document.querySelectorAll(${q(css)})].find((b) => b.textContent === ${JSON.stringify(text)}).click();`;

const PNG =
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANBAEBVU4WrQAAAABJRU5ErkJggg==";

async function openFile(app, name, contents) {
  const file = app.writeTemp(name, contents);
  app.setDialogs({ open: [file] });
  const before = await app.execute(`return ${count(".tab")};`);
  await app.click('button[title="Open file (⌘/Ctrl+O)"]');
  await app.waitFor(`${count(".tab")} > ${before} || ${textOf(".tab.active .tab-name")} === ${JSON.stringify(name)}`);
  await app.waitFor(`${textOf(".tab.active .tab-name")} === ${JSON.stringify(name)}`);
  return file;
}

async function bothThemes(app, name) {
  await app.screenshot(`${name}-dark`);
  await app.click('button[aria-label="Toggle theme"]');
  await app.waitFor(`document.documentElement.dataset.theme === "light"`);
  await app.screenshot(`${name}-light`);
  await app.click('button[aria-label="Toggle theme"]');
  await app.waitFor(`document.documentElement.dataset.theme === "dark"`);
}

describe("document views", () => {
  const app = useApp({ prefix: "views" });

  it("expands and collapses with the mouse and the keys", async () => {
    const doc = { user: { name: "Ada", tags: ["x", "y"] }, image: PNG, count: 3, none: null, ok: false };
    await openFile(app(), "small.json", JSON.stringify(doc, null, 2));
    await app().waitFor(count("#tnode-0"));
    // depth 2 on open: the root and its members are drawn, "tags" is collapsed
    await app().waitFor(`${count('.tree-row[role=treeitem]')} >= 8`);
    const rows = () => app().execute(`return [...document.querySelectorAll('.tree-row[role=treeitem]')].map((r) => r.textContent);`);
    assert.ok((await rows()).some((t) => t.startsWith("tags:[ 2 items ]")), JSON.stringify(await rows()));
    const tagsId = await app().execute(`return [...document.querySelectorAll('.tree-row')].find((r) => r.textContent.startsWith("tags:")).id;`);
    await app().execute(`document.querySelector('#${tagsId} .twisty').click();`);
    await app().waitFor(`document.querySelector('#${tagsId}')?.getAttribute('aria-expanded') === 'true'`);
    await app().waitFor(`${count('.tree-row[role=treeitem]')} >= 10`);
    // keys: select the root, move down, collapse "user" with the left key
    await app().click("#tnode-0");
    await app().keys("\uE015"); // down
    await app().waitFor(`document.querySelector('.tree')?.getAttribute('aria-activedescendant') === 'tnode-1'`);
    await app().keys("\uE012"); // left: collapse "user"
    await app().waitFor(`document.querySelector('#tnode-1')?.getAttribute('aria-expanded') === 'false'`);
    await app().keys("\uE014"); // right: expand again
    await app().waitFor(`document.querySelector('#tnode-1')?.getAttribute('aria-expanded') === 'true'`);
    // an expansion hides the detail strip until the selection moves
    await app().keys("\uE015"); // down: "name" inside "user"
    await app().waitFor(count(".node-detail"));
    assert.equal(await app().execute(`return ${textOf(".nd-path")};`), "$.user.name");
    assert.equal(await app().execute(`return ${textOf(".nd-value")};`), '"Ada"');
    await bothThemes(app(), "views-tree");
  });

  it("copies a value from the row menu", async () => {
    const id = await app().execute(`return [...document.querySelectorAll('.tree-row')].find((r) => r.textContent.startsWith("count:")).id;`);
    await app().execute(`
      const row = document.getElementById(${JSON.stringify(id)});
      const r = row.getBoundingClientRect();
      row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: r.left + 40, clientY: r.top + 5 }));
    `);
    await app().waitFor(count(".menu"));
    await app().screenshot("views-tree-menu");
    await app().execute(clickText(".menu button", "Copy value"));
    // the copy asks the backend for the value first: wait for it to reach the clipboard
    const clip = await until(async () => {
      const c = await clipboardText(app());
      return c.ok && c.text === "3" ? c : null;
    }, { what: "the copied value \"3\"" });
    assert.equal(clip.text, "3");
  });

  it("previews a base64 PNG string", async () => {
    await app().execute(`document.querySelector('.tree-img-btn').click();`);
    await app().waitFor(count(".image-modal .image-img"));
    const size = await app().waitFor(`(() => { const i = document.querySelector('.image-img'); return i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null; })()`);
    assert.deepEqual(size, [2, 2]);
    assert.match(await app().execute(`return document.querySelector('.image-img').src;`), /^data:image\/png;base64,/);
    await app().screenshot("views-image-preview");
    await app().execute(`document.querySelector('.image-modal button[aria-label="Close"]').click();`);
    await app().waitFor(`${count(".image-modal")} === 0`);
  });

  it("reveals a deep node through a search-style request, centred and selected", async () => {
    const deep = { a: Array.from({ length: 300 }, (_, i) => ({ id: i, inner: { deeper: { target: i === 250 ? "here" : "x" } } })) };
    await openFile(app(), "deep.json", JSON.stringify(deep));
    await app().waitFor(count("#tnode-0"));
    await app().click('button[title="Search (⌘/Ctrl+F)"]');
    await app().waitFor(count(".search-panel input"));
    await app().type(".search-panel input", "here");
    await app().keys("\uE007"); // Enter
    await app().waitFor(`${textOf(".search-count")} === "1/1"`);
    const sel = await app().waitFor(`(() => {
      const t = document.querySelector('.tree');
      const id = t && t.getAttribute('aria-activedescendant');
      const row = id && document.getElementById(id);
      return row && row.textContent.startsWith('target:') ? id : null;
    })()`);
    // selected first, then scrolled to the centre: wait for where it ends
    const offCentre = () =>
      app().execute(`
      const t = document.querySelector('.tree').getBoundingClientRect();
      const r = document.getElementById(${JSON.stringify(sel)})?.getBoundingClientRect();
      return r ? Math.abs((r.top + r.height / 2) - (t.top + t.height / 2)) : null;
    `);
    const centred = await until(async () => {
      const off = await offCentre();
      return off !== null && off < 30;
    }, { what: "the revealed row centred" }).then(() => offCentre(), () => offCentre());
    assert.ok(centred !== null && centred < 30, `selected row is ${centred} px from the centre`);
    assert.equal(await app().execute(`return document.getElementById(${JSON.stringify(sel)}).getAttribute('aria-selected');`), "true");
    await app().screenshot("views-search-reveal");
    await app().click('button[aria-label="Close search"]');
  });

  it("expands a million-node file completely and scrolls to its end", async () => {
    const n = 333_333; // 1 + 3n nodes
    const parts = [];
    for (let i = 0; i < n; i++) parts.push(`{"k":${i},"s":"v"}`);
    await openFile(app(), "million.json", `[${parts.join(",")}]`);
    await app().waitFor(count("#tnode-0"), { timeout: 20000 });
    const nodes = await app().execute(`return ${textOf(".statusbar")};`);
    assert.match(nodes, /1,000,000 nodes|1\.000\.000 nodes|1000000 nodes|1 000 000 nodes/);
    await app().execute(clickText(".tree-bar button", "Expand all"));
    // 22 million px of rows, drawn in a compressed scroll space
    await app().waitFor(`document.querySelector('.tree-rows').style.height === '${Math.min(1_000_000 * 22, 15_000_000)}px'`, { timeout: 20000 });
    await app().execute(`const t = document.querySelector('.tree'); t.scrollTop = t.scrollHeight;`);
    await app().waitFor(count("#tnode-999999"), { timeout: 20000 });
    assert.equal(await app().execute(`return document.querySelector('#tnode-999999 .tree-val').textContent;`), '"v"');
  });

  it("shows a parse error in the tree and raw views", async () => {
    await openFile(app(), "broken.json", '{\n  "a": 1,\n  "b": ]\n}\n');
    // a document that failed to parse opens in the raw view
    await app().waitFor(count(".raw-view"));
    await app().waitFor(count(".raw-error-line"));
    assert.equal(await app().execute(`return document.querySelector('.raw-error-line .raw-gutter').textContent;`), "3");
    const jump = await app().execute(`return [...document.querySelectorAll('.raw-bar button')].map((b) => b.textContent);`);
    assert.ok(jump.includes("Jump to error (L3)"), JSON.stringify(jump));
    assert.ok(!jump.includes("Copy pretty"));
    await bothThemes(app(), "views-raw-error");
    await app().execute(clickText(".viewbar [role=tab]", "Tree"));
    await app().waitFor(`(${textOf(".main .placeholder")} || "").includes("could not be parsed")`);
    assert.equal(
      await app().execute(`return ${textOf(".main .placeholder")};`),
      "This document could not be parsed as a single JSON value.Open the Raw view to inspect it (error at line 3, column 8).",
    );
  });

  it("shows a JSON Lines file as a table and goes to a record's line", async () => {
    const lines = [];
    for (let i = 0; i < 50; i++) {
      const rec = {};
      for (let f = 0; f < 14; f++) rec[`f${String(f).padStart(2, "0")}`] = `${i}-${f}`;
      lines.push(JSON.stringify(rec));
    }
    lines[7] = "{not json";
    await openFile(app(), "records.jsonl", lines.join("\n") + "\n");
    await app().waitFor(count(".jsonl-th"));
    await app().waitFor(`${count(".jsonl-th")} === 12`);
    await app().waitFor(`(${textOf(".jsonl-count")} || "").includes("invalid")`);
    assert.equal(await app().execute(`return ${textOf(".jsonl-count")};`), "50 records · 1 invalid");
    assert.equal(await app().execute(`return ${count(".jsonl-row.invalid")};`), 1);
    await app().execute(clickText(".jsonl-cols .opt", "f13"));
    await app().waitFor(`${count(".jsonl-th")} === 13`);
    assert.equal(await app().execute(`return [...document.querySelectorAll('.jsonl-th')].at(-1).textContent;`), "f13");
    await app().waitFor(`[...document.querySelectorAll('.jsonl-row')].some((r) => r.textContent.includes('3-13'))`);
    await bothThemes(app(), "views-records");
    await app().execute(`[...document.querySelectorAll('.jsonl-row')].find((r) => r.querySelector('.jsonl-idx').textContent === '20').click();`);
    await app().waitFor(count(".raw-view"));
    // drawn first, then scrolled to the centre: wait for where it ends
    const offCentre = () =>
      app().execute(`
      const s = document.querySelector('.raw-view .scroll').getBoundingClientRect();
      const row = [...document.querySelectorAll('.raw-row')].find((r) => r.querySelector('.raw-gutter').textContent === '21');
      if (!row) return null;
      const r = row.getBoundingClientRect();
      return Math.abs((r.top + r.height / 2) - (s.top + s.height / 2));
    `);
    const centred = await until(async () => {
      const off = await offCentre();
      return off !== null && off < 40;
    }, { what: "line 21 centred" }).then(() => offCentre(), () => offCentre());
    assert.ok(centred !== null && centred < 40, `line 21 is ${centred} px from the centre`);
  });
});
