// Long result lists on the real program: 20,000 search hits stepped across
// both ends with Enter and Shift+Enter, and 5,000 query rows whose last row
// the keys reach and a click reveals. Only the rows in sight are in the page,
// so the counter, the selected row and the focus must follow the list.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useApp } from "../lib/harness.mjs";
import { KEY, count, fill, openFiles, pointer, setView, textOf } from "../lib/views.mjs";

const N = 20_000;
const TAB = "\uE004";
// One record a line from line 2: {"id":i,"state":"deleted"}; "deleted" matches every record's value once.
const records = () => `{"records":[\n${Array.from({ length: N }, (_, i) => `{"id":${i},"state":"deleted"}`).join(",\n")}\n]}\n`;

/** The selected hit, whether it lies whole inside the list, and the counter. */
const selectedHit = `(() => {
  const list = document.querySelector(".search-results");
  const sel = document.querySelector(".search-results .search-hit.selected");
  if (!list || !sel) return null;
  const a = list.getBoundingClientRect(), b = sel.getBoundingClientRect();
  return { counter: document.querySelector(".search-count").textContent, path: sel.querySelector(".hit-path").textContent,
           title: sel.title, inView: b.top >= a.top - 0.5 && b.bottom <= a.bottom + 0.5, listHeight: a.height };
})()`;

describe("long result lists", () => {
  const app = useApp({ prefix: "lists", configFiles: { "settings.json": { searchLimit: N } } });

  it("steps through 20,000 hits across both ends with Enter and Shift+Enter, the selected row in view", async () => {
    const file = app().writeTemp("records.json", records());
    await openFiles(app(), [file], 1);
    await app().waitFor(count("#tnode-0"), { timeout: 20000 });
    await app().click('button[title="Search (⌘/Ctrl+F)"]');
    await app().waitFor(`document.activeElement?.matches(".search-panel input")`);
    await app().type(".search-panel input", "deleted");
    await app().keys(KEY.enter);
    await app().waitFor(`${textOf(".search-count")} === "1/${N}"`, { timeout: 30000 });
    // the rows in sight only, in a list of at most 320 px
    const drawn = await app().execute(`return ${count(".search-results .search-hit")};`);
    assert.ok(drawn > 5 && drawn < 200, `${drawn} rows in the page`);

    // The counter, the selected row and the tree agree after each step.
    const expectAt = async (k) => {
      const s = await app().waitFor(`(() => { const s = ${selectedHit}; return s && s.counter === "${k}/${N}" && s.inView ? s : null; })()`, { timeout: 15000 });
      assert.equal(s.path, `$.records[${k - 1}].state`);
      assert.equal(s.title, s.path, "the tooltip is the hit's path");
      assert.ok(s.listHeight <= 320.5, `list ${s.listHeight} px high`);
      // the tree reveals the hit's node: the selected row is the "state" member holding "deleted", on the record's line
      await app().waitFor(
        `(() => { const r = document.querySelector(".tree [role=treeitem][aria-selected=true]");
           return r && r.querySelector(".tree-key")?.textContent === "state" && r.textContent.includes("deleted"); })()`,
        { timeout: 15000 },
      );
    };
    await expectAt(1);
    const steps = [
      [KEY.shift, N], // from the first back round to the last
      [KEY.shift, N - 1],
      [null, N],
      [null, 1], // and from the last on to the first
      [null, 2],
      [KEY.shift, 1],
      [KEY.shift, N],
    ];
    for (const [mod, k] of steps) {
      if (mod) await app().keys(mod, KEY.enter);
      else await app().keys(KEY.enter);
      await expectAt(k);
    }
    assert.equal(await app().execute(`return document.activeElement?.matches(".search-panel input");`), true, "the field keeps the focus");

    // the buttons step the same way; a click on a drawn row selects it
    await app().click('button[aria-label="Next"]');
    await expectAt(1);
    await app().click('button[aria-label="Previous"]');
    await expectAt(N);
    await pointer(app(), ".search-results .search-hit .hit-path", { text: `$.records[${N - 3}].state` });
    await expectAt(N - 2);
    await app().screenshot("lists-search-end");
    await app().keys(KEY.escape);
    await app().waitFor(`${count(".search-panel")} === 0`);
  });

  it("reaches the last of 5,000 query rows by keys and reveals it with a click", async () => {
    await setView(app(), "Query");
    await fill(app(), ".query-input", "$.records[*]");
    await app().keys(KEY.control, KEY.enter);
    await app().waitFor(`${textOf(".query-meta")}?.startsWith("${N} matches (truncated) · ")`, { timeout: 30000 });
    const drawn = await app().execute(`return ${count(".query-results .search-hit")};`);
    assert.ok(drawn > 5 && drawn < 300, `${drawn} rows in the page`);
    // Tab from the editor to the first row
    const onRow = `document.activeElement?.matches(".query-results .search-hit")`;
    for (let i = 0; i < 20 && !(await app().execute(`return ${onRow};`)); i++) await app().keys(TAB);
    await app().waitFor(`${onRow} && document.activeElement.title === "Reveal in tree · line 2"`);
    /** The focused row and whether it lies whole inside the list. */
    const focused = `(() => {
      const list = document.querySelector(".query-results"), row = document.activeElement;
      if (!row?.matches(".query-results .search-hit")) return null;
      const a = list.getBoundingClientRect(), b = row.getBoundingClientRect();
      return { title: row.title, inView: b.top >= a.top - 0.5 && b.bottom <= a.bottom + 0.5 };
    })()`;
    const focusOn = (line) => app().waitFor(`(() => { const f = ${focused}; return f && f.title === "Reveal in tree · line ${line}" && f.inView; })()`, { timeout: 15000 });
    await app().keys(KEY.end);
    await focusOn(5001);
    await app().keys(KEY.up);
    await focusOn(5000);
    await app().keys(KEY.home);
    await focusOn(2);
    await app().keys(KEY.end);
    await focusOn(5001);
    await app().screenshot("lists-query-end");
    // a real click on the last row reveals record 4999 in the tree
    await pointer(app(), '.query-results .search-hit[title="Reveal in tree · line 5001"]');
    await app().waitFor(`${textOf(".viewbar [role=tab][aria-selected=true]")} === "Tree"`);
    await app().waitFor(
      `(() => { const r = document.querySelector(".tree [role=treeitem][aria-selected=true]"); return r && r.querySelector(".tree-index")?.textContent === "4999"; })()`,
      { timeout: 15000 },
    );
  });
});
