// The search panel, the query view and the diff view on the real program:
// stepping with Enter and Shift+Enter, key and value hits of one node, the
// no-tree message without a request, the query history and help texts, and
// diff jumps that land centred on each side's document.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useApp } from "../lib/harness.mjs";
import {
  KEY, activateTab, clickText, commandsSent, count, fill, openFiles, pointer, recordCommands, setView, settled,
  shootBothThemes, textOf, texts, until,
} from "../lib/views.mjs";

const selectedKey = `${textOf(".tree [aria-selected=true] .tree-key")}`;

/** Counts the page's commands by name from now on. */
const countCommands = recordCommands;

// The raw rows in sight with their distance from the area's centre.
const rawLine = (app, line) =>
  app.execute(
    `const area = document.querySelector(".raw-view .scroll").getBoundingClientRect();
     const row = [...document.querySelectorAll(".raw-row")].find((r) => r.querySelector(".raw-gutter").textContent === String(arguments[0]));
     if (!row) return null;
     const b = row.getBoundingClientRect();
     return { text: row.querySelector(".raw-line").textContent, off: Math.abs((b.top + b.bottom) / 2 - (area.top + area.bottom) / 2) };`,
    [line],
  );

describe("search, query and diff", () => {
  const app = useApp({ prefix: "find" });

  it("steps through hits with Enter and Shift+Enter and lists a key and a value hit of one node", async () => {
    const doc = { first: { needle: "needle" }, list: [{ x: "a needle here" }, { needle: 2 }], tail: "none" };
    const file = app().writeTemp("find.json", JSON.stringify(doc, null, 2));
    await openFiles(app(), [file], 1);
    await app().waitFor(count("#tnode-0"));
    await app().click('button[title="Search (⌘/Ctrl+F)"]');
    await app().waitFor(`document.activeElement?.matches(".search-panel input")`);
    await app().type(".search-panel input", "needle");
    await app().keys(KEY.enter);
    await app().waitFor(`${textOf(".search-count")} === "1/4"`);
    const hits = await app().execute(`return [...document.querySelectorAll(".search-hit")].map((h) => [h.querySelector(".hit-kind").textContent, h.querySelector(".hit-path").textContent]);`);
    assert.deepEqual(hits, [
      ["K", "$.first.needle"],
      ["V", "$.first.needle"],
      ["V", "$.list[0].x"],
      ["K", "$.list[1].needle"],
    ]);
    await app().waitFor(`${selectedKey} === "needle"`);
    // the reveal leaves the focus in the field, so Enter steps on and never
    // toggles the revealed row
    const inField = `document.activeElement?.matches(".search-panel input")`;
    await app().waitFor(`${textOf(".tree [aria-selected=true]")} !== null`);
    await settled(app()); // past the reveal's animation frame
    assert.equal(await app().execute(`return ${inField};`), true, "the field keeps the focus");
    const enter = async (...mods) => {
      await app().keys(...mods, KEY.enter);
    };
    await enter();
    await app().waitFor(`${textOf(".search-count")} === "2/4"`);
    await enter();
    await app().waitFor(`${textOf(".search-count")} === "3/4"`);
    await app().waitFor(`${selectedKey} === "x"`);
    await enter(KEY.shift);
    await app().waitFor(`${textOf(".search-count")} === "2/4"`);
    await enter(KEY.shift);
    await app().waitFor(`${textOf(".search-count")} === "1/4"`);
    await enter(KEY.shift); // from the first back round to the last
    await app().waitFor(`${textOf(".search-count")} === "4/4"`);
    await app().waitFor(`${textOf(".tree [aria-selected=true]")}?.startsWith("needle:2")`);
    await app().waitFor(`${count(".search-hit.selected")} === 1 && ${textOf(".search-hit.selected .hit-path")} === "$.list[1].needle"`);
    assert.equal(await app().execute(`return ${inField};`), true, "still in the field after stepping");
    await shootBothThemes(app(), "find-search");

    // the panel goes back to the tree from another view
    await setView(app(), "Raw");
    await clickText(app(), ".search-hit .hit-path", "$.list[0].x");
    await app().waitFor(`${textOf(".viewbar [role=tab][aria-selected=true]")} === "Tree"`);
    await app().waitFor(`${selectedKey} === "x"`);
    assert.equal(await app().execute(`return ${textOf(".search-count")};`), "3/4");
  });

  it("steps on with Enter from a revealed container instead of toggling it; a hit click keeps the field focused", async () => {
    const doc = { box: { inner: 1 }, other: { box: [1, 2] } };
    const file = app().writeTemp("boxes.json", JSON.stringify(doc, null, 2));
    await openFiles(app(), [file], 2);
    await app().waitFor(`${textOf(".tab.active .tab-name")} === "boxes.json"`);
    await app().waitFor(count("#tnode-0"));
    if (!(await app().execute(`return ${count(".search-panel")};`))) await app().click('button[title="Search (⌘/Ctrl+F)"]');
    await fill(app(), ".search-panel input", "box");
    await app().keys(KEY.enter);
    await app().waitFor(`${textOf(".search-count")} === "1/2"`);
    const boxRow = `document.querySelector(".tree [aria-selected=true]")`;
    await app().waitFor(`${boxRow}?.querySelector(".tree-key")?.textContent === "box" && ${boxRow}.getAttribute("aria-level") === "2"`);
    await settled(app()); // past the reveal's animation frame
    const inField = `document.activeElement?.matches(".search-panel input")`;
    assert.equal(await app().execute(`return ${inField};`), true);
    assert.equal(await app().execute(`return ${boxRow}.getAttribute("aria-expanded");`), "true");
    await app().keys(KEY.enter); // steps to the second hit; the open "box" stays open
    await app().waitFor(`${textOf(".search-count")} === "2/2"`);
    await app().waitFor(`${boxRow}?.getAttribute("aria-level") === "3"`);
    assert.equal(await app().execute(`return document.querySelector("#tnode-1").getAttribute("aria-expanded");`), "true");
    assert.equal(await app().execute(`return ${inField};`), true);
    await pointer(app(), ".search-hit .hit-path", { text: "$.box" });
    await app().waitFor(`${textOf(".search-count")} === "1/2"`);
    await app().waitFor(`${boxRow}?.getAttribute("aria-level") === "2"`);
    await settled(app());
    assert.equal(await app().execute(`return ${inField};`), true, "a click on a hit hands the focus back to the field");
    await app().keys(KEY.enter);
    await app().waitFor(`${textOf(".search-count")} === "2/2"`);
    await app().screenshot("find-focus-stays-in-field");
  });

  it("answers a search on a JSON Lines tab with the no-tree message and sends nothing", async () => {
    const lines = app().writeTemp("lines.jsonl", '{"needle": 1}\n{"needle": 2}\n');
    await openFiles(app(), [lines], 3);
    await app().waitFor(`${textOf(".tab.active .tab-name")} === "lines.jsonl"`);
    await app().waitFor(count(".search-panel input"));
    await fill(app(), ".search-panel input", "needle");
    await countCommands(app());
    await clickText(app(), ".search-row button", "Search");
    await app().waitFor(`${textOf(".search-error")} === "Document has no parsed tree (open it in Raw view)."`);
    await settled(app());
    assert.ok(!(await commandsSent(app())).includes("run_search"));
    assert.equal(await app().execute(`return ${count(".search-hit")};`), 0);
    await app().keys(KEY.escape);
    await app().waitFor(`${count(".search-panel")} === 0`);
  });

  it("keeps a query history and shows the help texts", async () => {
    await activateTab(app(), "find.json");
    await setView(app(), "Query");
    const help = await app().execute(`return ${textOf(".query-empty")};`);
    assert.equal(help, "Enter a JSONPath and press Run (⌘/Ctrl+Enter).Examples: $ (root), $[*] (array items), $.store.book[*].author, $..price");
    await fill(app(), ".query-input", "$.list[*]");
    await app().keys(KEY.control, KEY.enter);
    await app().waitFor(`${textOf(".query-meta")}?.startsWith("2 matches · ")`);
    await fill(app(), ".query-input", "$.nothing");
    await clickText(app(), ".query-actions button", "Run");
    await app().waitFor(`${textOf(".query-meta")}?.startsWith("0 matches · ")`);
    assert.equal(await app().execute(`return ${textOf(".query-empty")};`), "No matches for $.nothing. If the root is an array, try $[*].");
    assert.equal(await app().execute(`return [...document.querySelectorAll(".query-actions")].length;`), 1, "no result actions without rows");
    const history = await app().execute(`return [...document.querySelectorAll("select.query-history option")].map((o) => o.textContent);`);
    assert.deepEqual(history, ["History…", "$.nothing", "$.list[*]"]);
    // choosing an entry fills the editor and runs nothing
    await countCommands(app());
    await app().execute(`const s = document.querySelector("select.query-history");
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(s, "1");
      s.dispatchEvent(new Event("change", { bubbles: true }));`);
    await app().waitFor(`document.querySelector(".query-input").value === "$.list[*]"`);
    await settled(app());
    // The session autosave may run meanwhile; no query may.
    assert.ok(!(await commandsSent(app())).includes("run_query"));
    assert.equal(await app().execute(`return document.querySelector("select.query-history").value;`), "");
    assert.equal(await app().execute(`return ${count('.query-actions button[title="Queries run locally and return immediately"]:disabled')};`), 1);
    await clickText(app(), ".query-actions button", "Run");
    await app().waitFor(`${count(".query-results .search-hit")} === 2`);
    await shootBothThemes(app(), "find-query");
  });

  it("compares by key and lands centred on either side's line", async () => {
    const users = (n, f) => Array.from({ length: n }, (_, i) => f(i)).filter(Boolean);
    const left = { users: users(400, (i) => ({ id: i, name: `user ${i}` })) };
    const right = {
      users: users(401, (i) => (i === 120 ? null : i === 400 ? { id: 400, name: "new" } : { id: i, name: i === 250 ? "renamed" : `user ${i}` })).reverse(),
    };
    const l = app().writeTemp("left.json", JSON.stringify(left, null, 2));
    const r = app().writeTemp("right.json", JSON.stringify(right, null, 2));
    await openFiles(app(), [l, r], 5);
    await app().waitFor(`${textOf(".tab.active .tab-name")} === "right.json"`);
    await setView(app(), "Diff");
    // from the right tab: it is the left choice, the first other comparable document the right one
    // the choices are made once the view knows the open documents
    const chosen = await until(
      () => app().execute(`const c = [...document.querySelectorAll(".diff-bar select")].slice(0, 2).map((s) => s.selectedOptions[0]?.textContent);
        return c.length === 2 && c.every(Boolean) && c;`),
      { what: "the diff view's two choices" },
    );
    assert.deepEqual(chosen, ["right.json", "find.json"]);
    const pick = (label, name) =>
      app().execute(
        `const s = document.querySelector('select[aria-label="${label}"]');
         const o = [...s.options].find((o) => o.textContent === arguments[0]);
         Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(s, o.value);
         s.dispatchEvent(new Event("change", { bubbles: true }));`,
        [name],
      );
    await pick("Right document", "right.json");
    await clickText(app(), ".diff-bar button", "Compare");
    await app().waitFor(`${textOf(".diff-error")} === "Pick two different documents."`);
    await pick("Left document", "left.json");
    const byKey = () =>
      app().execute(`const s = document.querySelector('select[aria-label="Array matching"]');
        Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(s, "by_key");
        s.dispatchEvent(new Event("change", { bubbles: true }));`);
    await byKey();
    await app().waitFor(`document.querySelector('input[aria-label="key"]')?.value === "id"`);
    await clickText(app(), ".diff-bar button", "Compare");
    await app().waitFor(count(".diff-chip"));
    assert.deepEqual(await app().execute(`return ${texts(".diff-chip")};`), ["Added 1", "Removed 1", "Changed 1"]);
    const rows = await app().execute(`return [...document.querySelectorAll(".diff-row")].map((r) => [r.querySelector(".diff-tag").textContent,
      ...[...r.querySelectorAll(".diff-side")].map((s) => s.disabled ? "-" : s.title)]);`);
    assert.equal(rows.length, 3);
    const removed = rows.find((x) => x[0] === "R");
    assert.equal(removed[2], "-", "a removed entry has no right side");
    const changed = rows.find((x) => x[0] === "C");
    await shootBothThemes(app(), "find-diff");

    // the chip filter hides rows but keeps the counts
    await clickText(app(), ".diff-chip", "Changed 1");
    await app().waitFor(`${count(".diff-row")} === 2`);
    assert.deepEqual(await app().execute(`return ${texts(".diff-chip")};`), ["Added 1", "Removed 1", "Changed 1"]);
    await clickText(app(), ".diff-chip", "Changed 1");
    await app().waitFor(`${count(".diff-row")} === 3`);

    const rightLine = Number(changed[2].replace("right line ", ""));
    await app().execute(`[...document.querySelectorAll(".diff-row")].find((r) => r.querySelector(".diff-tag").textContent === "C").querySelectorAll(".diff-side")[1].click();`);
    await app().waitFor(`${textOf(".tab.active .tab-name")} === "right.json" && ${textOf(".viewbar [role=tab][aria-selected=true]")} === "Raw"`);
    const landed = await until(async () => {
      const x = await rawLine(app(), rightLine);
      return x && x.off <= 20 && x.text ? x : null;
    }, { what: `right.json line ${rightLine} centred` });
    assert.match(landed.text, /"renamed"|"id": 250/);

    // and the left side of the removed entry opens left.json; the view starts afresh (by index)
    await setView(app(), "Diff");
    assert.equal(await app().execute(`return ${count('input[aria-label="key"]')};`), 0);
    await pick("Left document", "left.json");
    await pick("Right document", "right.json");
    await byKey();
    await clickText(app(), ".diff-bar button", "Compare");
    await app().waitFor(count(".diff-row"));
    const leftLine = Number(removed[1].replace("left line ", ""));
    await app().execute(`[...document.querySelectorAll(".diff-row")].find((r) => r.querySelector(".diff-tag").textContent === "R").querySelector(".diff-side").click();`);
    await app().waitFor(`${textOf(".tab.active .tab-name")} === "left.json" && ${textOf(".viewbar [role=tab][aria-selected=true]")} === "Raw"`);
    const leftLanded = await until(async () => {
      const x = await rawLine(app(), leftLine);
      return x && x.off <= 20 && x.text ? x : null;
    }, { what: `left.json line ${leftLine} centred` });
    assert.ok(leftLanded);
  });
});
