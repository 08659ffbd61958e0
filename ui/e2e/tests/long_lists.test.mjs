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
      const s = await app().waitFor(`(() => { const s = ${selectedHit}; return s && s.counter === "${k}/${N}" && s.inView ? s : null; })()`);
      assert.equal(s.path, `$.records[${k - 1}].state`);
      assert.equal(s.title, s.path, "the tooltip is the hit's path");
      assert.ok(s.listHeight <= 320.5, `list ${s.listHeight} px high`);
      // the tree reveals the hit's node: the selected row is the "state" member holding "deleted", on the record's line
      await app().waitFor(
        `(() => { const r = document.querySelector(".tree [role=treeitem][aria-selected=true]");
           return r && r.querySelector(".tree-key")?.textContent === "state" && r.textContent.includes("deleted"); })()`,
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
  });

  it("keeps the keys on the hit list when the focused row is scrolled away by the wheel or the bar", async () => {
    // the selected row of the last step (hit N - 3) takes the focus, as Tab would give it
    await app().execute(`document.querySelector(".search-results .search-hit.selected").focus();`);
    await app().waitFor(`document.activeElement?.dataset.index === "${N - 3}"`);
    const list = await app().execute(`return document.querySelector(".search-results");`);
    const wheel = async (deltaY) => {
      await app().driver.request("POST", `/session/${app().sessionId}/actions`, {
        actions: [{ type: "wheel", id: "wheel", actions: [{ type: "scroll", x: 0, y: 0, deltaX: 0, deltaY, origin: list, duration: 0 }] }],
      });
      await app().driver.request("DELETE", `/session/${app().sessionId}/actions`);
    };
    /** The focused hit row, whether it is whole in the list, or "list" when the list itself has the focus. */
    const focus = `(() => {
      const list = document.querySelector(".search-results"), at = document.activeElement;
      if (at === list) return "list";
      if (!at?.matches(".search-results .search-hit")) return at === document.body ? "body" : at?.className ?? null;
      const a = list.getBoundingClientRect(), b = at.getBoundingClientRect();
      return { path: at.querySelector(".hit-path").textContent, inView: b.top >= a.top - 0.5 && b.bottom <= a.bottom + 0.5 };
    })()`;
    const rowFocused = (k) => app().waitFor(`(() => { const f = ${focus}; return f?.path === "$.records[${k}].state" && f.inView; })()`);
    const cases = [
      ["the wheel", () => wheel(-4000), N - 2],
      // a drag of the scroll bar moves the list's scroll position
      ["the scroll bar", () => app().execute(`document.querySelector(".search-results").scrollTop = 0;`), N - 1],
    ];
    for (const [how, scrollAway, next] of cases) {
      await scrollAway();
      // the row left the page: the list holds the keys, not the page body
      await app().waitFor(`${count(`.search-results .search-hit[data-index="${next - 1}"]`)} === 0 && ${focus} === "list"`);
      // and Down goes on from the row the focus was on
      await app().keys(KEY.down);
      await rowFocused(next);
      assert.ok(true, how);
    }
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
    const focusOn = (line) => app().waitFor(`(() => { const f = ${focused}; return f && f.title === "Reveal in tree · line ${line}" && f.inView; })()`);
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
    );
  });

  it("walks a 20,000-entry diff by keys from Compare to its end and back, the focus in the list", async () => {
    const kept = app().writeTemp("records-kept.json", records().replaceAll('"deleted"', '"kept"'));
    await openFiles(app(), [kept], 2);
    await setView(app(), "Diff");
    // from records-kept.json: it is the left side, records.json the right
    await pointer(app(), ".diff-bar button", { text: "Compare" });
    await app().waitFor(`${count(".diff-row")} > 0 && document.activeElement === document.querySelector(".diff-results")`, { timeout: 30000 });
    assert.match(await app().execute(`return ${textOf(".diff-summary")};`), /Changed 20000/);
    /** The first and the last entry whose row lies whole inside the list, and where the focus is. */
    const shown = `(() => {
      const list = document.querySelector(".diff-results"), a = list.getBoundingClientRect();
      const whole = [...list.querySelectorAll(".diff-row")].filter((r) => { const b = r.getBoundingClientRect(); return b.top >= a.top - 0.5 && b.bottom <= a.bottom + 0.5; })
        .map((r) => Number(r.dataset.index)).sort((x, y) => x - y);
      const at = document.activeElement;
      return { first: whole[0], last: whole[whole.length - 1], focus: at === document.body ? "body" : list.contains(at) ? "list" : at?.className };
    })()`;
    const start = await app().waitFor(`(() => { const s = ${shown}; return s.focus === "list" && s.first === 0 ? s : null; })()`);
    const steps = [
      [KEY.down, "s.first === 1"],
      [KEY.pageDown, `s.first > ${start.last - 5} && s.first < 200`], // about a page further
      [KEY.end, `s.last === ${N - 1}`],
      [KEY.up, `s.last === ${N - 2}`],
      [KEY.home, "s.first === 0"],
      [KEY.pageDown, "s.first > 1"],
      [KEY.pageUp, "s.first === 0"],
    ];
    for (const [key, ok] of steps) {
      await app().keys(key);
      await app().waitFor(`(() => { const s = ${shown}; return s.focus === "list" && ${ok}; })()`);
    }
    await app().keys(KEY.end);
    await app().waitFor(`${shown}.last === ${N - 1}`);
    assert.match(await app().execute(`return document.querySelector('.diff-row[data-index="${N - 1}"] .diff-path').textContent;`), /\b19999\b/);
    await app().screenshot("lists-diff-end");
    await app().keys(KEY.home);
    await app().waitFor(`${shown}.first === 0`);
    assert.match(await app().execute(`return document.querySelector('.diff-row[data-index="0"] .diff-path').textContent;`), /\/records\/0\//);

    // Enter on Compare: the keys again on the list; with nothing listed, on Compare itself
    await app().execute(`[...document.querySelectorAll(".diff-bar button")].find((b) => b.textContent === "Compare").focus();`);
    await app().keys(KEY.enter);
    await app().waitFor(`${textOf(".diff-bar .btn.primary")} === "Compare" && document.activeElement === document.querySelector(".diff-results")`, { timeout: 30000 });
    await pointer(app(), ".diff-chip", { text: "Changed 20000" });
    await app().waitFor(`${count(".diff-row")} === 0`);
    await pointer(app(), ".diff-bar button", { text: "Compare" });
    await app().waitFor(
      `${textOf(".query-empty")} === "No differences for the current filter." && document.activeElement?.textContent === "Compare"`,
      { timeout: 30000 },
    );
  });
});
