// The tree view on the real program: expanding with the mouse and the keys,
// the node menu and the clipboard, the image preview, a reveal through
// gotoNode, a tree of a million nodes, the detail strip of a node of megabytes,
// and scrolling a tree of millions of rows by rows.
import { describe, it, before } from "node:test";
import assert from "node:assert/strict";
import { useApp } from "../lib/harness.mjs";
import {
  KEY, clickText, clipboardText, count, fill, openFiles, pointer, q, selectedRowId, setView, settled, shootBothThemes, sleep,
  textOf, treeRows, until,
} from "../lib/views.mjs";
import { flatArray, pngBase64 } from "../lib/fixtures.mjs";

const PNG = pngBase64(48);
const DOC = {
  name: "tree",
  list: [1, 2, { inner: true }],
  deep: { a: { b: { c: { leaf: 1 } } } },
  image: PNG,
  empty: {},
  filler: Array.from({ length: 3000 }, (_, i) => i),
  far: { x: { y: { z: { target: "found-me" } } } },
  after: Array.from({ length: 60 }, (_, i) => i),
};

// The drawn row of a member name (the first one in document order).
const rowOf = (key) =>
  `([...document.querySelectorAll('.tree [role=treeitem]')].find((e) => (e.querySelector('.tree-key') || {}).textContent === ${q(key)}) || null)`;
// The tree's geometry: the element index of the first row fully in sight, the
// selected row's box, the strip's top and the list's bottom.
const geometry = (app) =>
  app.execute(`const tree = document.querySelector(".tree");
    const box = tree.getBoundingClientRect();
    const rows = [...tree.querySelectorAll("[role=treeitem]")].map((e) => ({ e, b: e.getBoundingClientRect() }))
      .filter((r) => r.b.top >= box.top - 0.5 && r.b.bottom <= box.bottom + 0.5).sort((a, b) => a.b.top - b.b.top);
    const sel = tree.querySelector("[aria-selected=true]");
    const strip = document.querySelector(".node-detail");
    return { first: rows.length ? Number(rows[0].e.querySelector(".tree-index")?.textContent ?? -1) : null,
      shown: rows.length, scrollTop: tree.scrollTop, listTop: box.top, listBottom: box.bottom,
      sel: sel ? { index: Number(sel.querySelector(".tree-index")?.textContent ?? -1), top: sel.getBoundingClientRect().top, bottom: sel.getBoundingClientRect().bottom } : null,
      stripTop: strip ? strip.getBoundingClientRect().top : null, pending: tree.querySelectorAll(".tree-pending").length };`);

const PAGE_DOWN = "\uE00F";
const PAGE_UP = "\uE00E";

const attrOf = (key, attr) => `(${rowOf(key)} || { getAttribute: () => undefined }).getAttribute(${q(attr)})`;

describe("tree view", () => {
  const app = useApp({ prefix: "tree" });

  before(async () => {
    const file = app().writeTemp("nested.json", JSON.stringify(DOC, null, 2));
    await openFiles(app(), [file], 1);
    await app().waitFor(`${rowOf("deep")} !== null`);
  });

  it("expands and collapses with the twisty and a double click", async () => {
    // The expand depth of 2 on creation: the root's members are open, deeper ones closed.
    await app().waitFor(`${attrOf("deep", "aria-expanded")} === "true"`);
    assert.equal(await app().execute(`return ${attrOf("a", "aria-expanded")};`), "false");
    assert.equal(await app().execute(`return ${attrOf("name", "aria-expanded")};`), null);
    const selectedBefore = await selectedRowId(app());

    await pointer(app(), `#${await app().execute(`return ${rowOf("a")}.id;`)} .twisty`);
    await app().waitFor(`${attrOf("a", "aria-expanded")} === "true"`);
    await app().waitFor(`${attrOf("b", "aria-level")} === "4"`);
    assert.equal(await selectedRowId(app()), selectedBefore, "a twisty click does not select");

    await pointer(app(), `#${await app().execute(`return ${rowOf("deep")}.id;`)} .tree-key`, { clicks: 2 });
    await app().waitFor(`${attrOf("deep", "aria-expanded")} === "false"`);
    await app().waitFor(`${rowOf("a")} === null`);
    assert.equal(await selectedRowId(app()), await app().execute(`return ${rowOf("deep")}.id;`));

    await sleep(800); // past the double-click time, or the next pair counts as clicks 3 and 4
    await pointer(app(), `#${await app().execute(`return ${rowOf("deep")}.id;`)} .tree-key`, { clicks: 2 });
    await app().waitFor(`${attrOf("deep", "aria-expanded")} === "true"`);
    // the backend kept "a" open while its parent was closed
    await app().waitFor(`${attrOf("a", "aria-expanded")} === "true"`);
  });

  it("moves and toggles with the keyboard", async () => {
    const deepId = await app().execute(`return ${rowOf("deep")}.id;`);
    await pointer(app(), `#${deepId} .tree-key`);
    await app().waitFor(`document.querySelector(".tree").getAttribute("aria-activedescendant") === ${q(deepId)}`);
    assert.equal(await app().execute(`return document.activeElement.getAttribute("role");`), "tree");

    await app().keys(KEY.left); // collapse "deep"
    await app().waitFor(`${attrOf("deep", "aria-expanded")} === "false"`);
    await app().keys(KEY.right); // expand it again
    await app().waitFor(`${attrOf("deep", "aria-expanded")} === "true"`);
    assert.equal(await selectedRowId(app()), deepId, "the selection stays on its index");
    await app().keys(KEY.right); // on an expanded row: its first child
    await app().waitFor(`${textOf(".tree [aria-selected=true] .tree-key")} === "a"`);
    await app().keys(KEY.enter); // "a" is open: Enter closes it
    await app().waitFor(`${attrOf("a", "aria-expanded")} === "false"`);
    await app().keys(KEY.space); // and Space opens it
    await app().waitFor(`${attrOf("a", "aria-expanded")} === "true"`);
    await app().keys(KEY.left); // collapse "a"
    await app().waitFor(`${attrOf("a", "aria-expanded")} === "false"`);
    await app().keys(KEY.left); // a closed member: up to its parent
    await app().waitFor(`${textOf(".tree [aria-selected=true] .tree-key")} === "deep"`);

    await app().keys(KEY.home);
    await app().waitFor(`document.querySelector(".tree [aria-selected=true]")?.id === "tnode-0"`);
    await app().keys(KEY.left); // the open root closes
    await app().waitFor(`${count(".tree [role=treeitem]")} === 1`);
    await app().keys(KEY.left); // a closed root has no parent: nothing happens
    await app().keys(KEY.up); // row 0 stays
    await settled(app());
    assert.equal(await selectedRowId(app()), "tnode-0");
    assert.equal(await app().execute(`return ${count(".tree [role=treeitem]")};`), 1);
    await app().keys(KEY.right);
    await app().waitFor(`${attrOf("deep", "aria-expanded")} === "true"`);
    await app().keys(KEY.down);
    await app().waitFor(`${textOf(".tree [aria-selected=true] .tree-key")} === "name"`);
    await app().keys(KEY.right); // a scalar: nothing
    await app().keys(KEY.enter);
    await settled(app());
    assert.equal(await app().execute(`return ${textOf(".tree [aria-selected=true] .tree-key")};`), "name");

    // "empty" ({}) has no twisty and ignores the expand keys
    const emptyId = await app().execute(`return ${rowOf("empty")}.id;`);
    assert.equal(await app().execute(`return document.querySelector("#${emptyId} .twisty svg");`), null);
    await pointer(app(), `#${emptyId} .tree-key`);
    await app().keys(KEY.right);
    await app().keys(KEY.space);
    await settled(app());
    assert.equal(await app().execute(`return document.querySelector("#${emptyId}").getAttribute("aria-expanded");`), null);

    await app().keys(KEY.end); // the last row
    await app().waitFor(`${textOf(".tree [aria-selected=true] .tree-index")} === "59"`);
    await app().keys(KEY.down);
    await settled(app());
    assert.equal(await app().execute(`return ${textOf(".tree [aria-selected=true] .tree-index")};`), "59");
    await app().keys(KEY.up);
    await app().waitFor(`${textOf(".tree [aria-selected=true] .tree-index")} === "58"`);
    await app().keys(KEY.home);
  });

  it("copies a value from the node menu to the clipboard", async () => {
    const listId = await app().execute(`return ${rowOf("list")}.id;`);
    await pointer(app(), `#${listId} .tree-key`, { button: 2 });
    await app().waitFor(count(".menu [role=menuitem]"));
    assert.equal(await selectedRowId(app()), listId, "a right click selects the row");
    const items = await app().execute(`return [...document.querySelectorAll(".menu [role=menuitem]")].map((b) => [b.textContent, b.disabled]);`);
    assert.deepEqual(items, [
      ["Copy value", false],
      ["Copy key", false],
      ["Copy object", false],
      ["Copy raw value", false],
      ["Copy JSONPath", false],
      ["Copy JSON Pointer", false],
      ["Expand subtree", false],
      ["Collapse subtree", false],
      ["Compare subtree (Session C)", true],
    ]);
    await shootBothThemes(app(), "tree-menu");
    await clickText(app(), ".menu [role=menuitem]", "Copy value");
    await app().waitFor(`${count(".menu")} === 0`);
    const clip = await until(async () => {
      const c = await clipboardText(app());
      return c.ok && c.text.startsWith("[") ? c : null;
    }, { what: "the clipboard" });
    assert.deepEqual(JSON.parse(clip.text), DOC.list);
    assert.ok(clip.text.includes("\n    1,"), "the source text as in the file");

    // the detail strip names the selected node and copies its path
    await app().waitFor(`${textOf(".node-detail .nd-path")} === "$.list"`);
    await app().execute(`document.querySelector('.node-detail button[title="Copy path"]').click();`);
    await until(async () => (await clipboardText(app())).text === "$.list", { what: "the copied path" });

    // the menu closes on Escape too
    await pointer(app(), `#${listId} .tree-key`, { button: 2 });
    await app().waitFor(count(".menu"));
    await app().keys(KEY.escape);
    await app().waitFor(`${count(".menu")} === 0`);
  });

  it("previews a base64 PNG string", async () => {
    const imageId = await app().execute(`return ${rowOf("image")}.id;`);
    assert.equal(await app().execute(`return ${count(".tree .tree-img-btn")};`), 1, "only the image string has the button");
    const selectedBefore = await selectedRowId(app());
    await app().click(`#${imageId} button[title="Preview image"]`);
    const img = await app().waitFor(`(() => { const i = document.querySelector(".image-modal img.image-img");
      return i && i.complete && i.naturalWidth > 0 ? { src: i.src.slice(0, 40), w: i.naturalWidth, h: i.naturalHeight } : null; })()`);
    assert.deepEqual(img, { src: "data:image/png;base64,iVBORw0KGgoAAAANSU", w: 48, h: 48 });
    assert.equal(await app().execute(`return ${textOf(".image-modal .image-label")};`), "image");
    assert.equal(await selectedRowId(app()), selectedBefore, "the image button does not select");
    await shootBothThemes(app(), "tree-image-preview");
    await app().click('.image-modal button[aria-label="Close"]');
    await app().waitFor(`${count(".image-modal")} === 0`);
  });

  it("reveals a deep node chosen in the query view, centred and selected", async () => {
    await setView(app(), "Query");
    await fill(app(), ".query-input", "$.far.x.y.z.target");
    await clickText(app(), ".query-actions button", "Run");
    await app().waitFor(`${textOf(".query-meta")}?.startsWith("1 match ·")`);
    await app().click(".query-results .search-hit");
    await app().waitFor(`${textOf(".viewbar [role=tab][aria-selected=true]")} === "Tree"`);
    await app().waitFor(`${textOf(".tree [aria-selected=true] .tree-key")} === "target"`);
    const geometry = await until(() =>
      app().execute(`const tree = document.querySelector(".tree").getBoundingClientRect();
        const row = document.querySelector(".tree [aria-selected=true]").getBoundingClientRect();
        const off = Math.abs((row.top + row.bottom) / 2 - (tree.top + tree.bottom) / 2);
        return off <= 22 ? { off, focus: document.activeElement.getAttribute("role"), scrolled: document.querySelector(".tree").scrollTop } : null;`),
      { what: "the revealed row centred" },
    );
    assert.equal(geometry.focus, "tree");
    assert.ok(geometry.scrolled > 3000 * 22 - 1000, JSON.stringify(geometry));
    // its ancestors were expanded by the reveal
    for (const key of ["far", "x", "y", "z"]) assert.equal(await app().execute(`return ${attrOf(key, "aria-expanded")};`), "true", key);
    // the rows were fetched anew after the reveal: the strip shows once the selection moves
    await app().keys(KEY.up);
    await app().keys(KEY.down);
    await app().waitFor(`${textOf(".node-detail .nd-path")} === "$.far.x.y.z.target"`);
    assert.equal(await app().execute(`return ${textOf(".node-detail .nd-value")};`), '"found-me"');
    await shootBothThemes(app(), "tree-revealed");
  });

  it("expands a million-node tree and scrolls to its end", async () => {
    const big = app().writeTemp("million.json", flatArray(1_000_000));
    await openFiles(app(), [big], 2);
    await app().waitFor(`${textOf(".tab.active .tab-name")} === "million.json"`);
    await app().waitFor(`document.querySelector(".tree [role=treeitem]") !== null`, { timeout: 20000 });
    // "Collapse all" keeps the root open; Left on the root closes it
    await clickText(app(), ".tree-bar button", "Collapse all");
    await settled(app());
    await app().execute(`document.querySelector(".tree").focus();`);
    await app().keys(KEY.home);
    await app().waitFor(`document.querySelector(".tree").getAttribute("aria-activedescendant") === "tnode-0"`);
    await app().keys(KEY.left);
    await app().waitFor(`${count(".tree [role=treeitem]")} === 1`);
    await clickText(app(), ".tree-bar button", "Expand all");
    await app().waitFor(`${count(".tree [role=treeitem]")} > 10`);

    await app().execute(`const t = document.querySelector(".tree"); t.scrollTop = t.scrollHeight;`);
    await app().waitFor(
      `[...document.querySelectorAll(".tree .tree-index")].some((e) => e.textContent === "999999")`,
    );
    // the last row may be drawn before the scroll ends and its neighbours' text arrives
    await until(
      () =>
        app().execute(`const tree = document.querySelector(".tree").getBoundingClientRect();
      const inside = [...document.querySelectorAll(".tree [role=treeitem]")].filter((e) => e.getBoundingClientRect().bottom <= tree.bottom + 1);
      const last = inside.map((e) => e.querySelector(".tree-index")?.textContent).at(-1);
      const pending = ${count(".tree .tree-pending")};
      return last === "999999" && pending === 0 ? { last, pending } : null;`),
      { what: "row 999999 last in sight, every row drawn" },
    );
    const rows = await treeRows(app());
    assert.ok(rows.length < 200, `only the rows in sight are drawn (${rows.length})`);

    // End from the top selects the last row too
    await app().execute(`document.querySelector(".tree").focus();`);
    await app().keys(KEY.home);
    await app().waitFor(`document.querySelector(".tree").scrollTop === 0`);
    await app().keys(KEY.end);
    await app().waitFor(`${textOf(".tree [aria-selected=true] .tree-index")} === "999999"`);
  });

  it("shows the start of a node of megabytes at once and copies it whole only on Copy value", async () => {
    const text = JSON.stringify({ small: 1, big: Array.from({ length: 1_500_000 }, (_, i) => i % 10) });
    const file = app().writeTemp("big-node.json", text);
    await openFiles(app(), [file], 3);
    await app().waitFor(`${textOf(".tab.active .tab-name")} === "big-node.json"`);
    await app().waitFor(`${rowOf("small")} !== null`);
    // the answers' sizes, as the page receives them
    await app().execute(`window.__answers = [];
      if (!window.__answersWrapped) {
        window.__answersWrapped = true;
        const handler = window.webkit.messageHandlers.tessary;
        const post = handler.postMessage.bind(handler);
        handler.postMessage = (m) => post(m).then((r) => { window.__answers.push([m.cmd, r.length]); return r; });
      }`);
    for (const [key, start] of [["big", "[0,1,2,3"], ["small", "1"]]) {
      await pointer(app(), `#${await app().execute(`return ${rowOf(key)}.id;`)} .tree-key`);
      await app().waitFor(`${textOf(".node-detail .nd-path")} === "$.${key}"`);
      const value = await app().execute(`return ${textOf(".node-detail .nd-value")};`);
      assert.ok(value.startsWith(start), value.slice(0, 40));
      if (key === "big") {
        assert.ok(value.length <= 1025 && value.endsWith("…"), `a bounded start with an ellipsis (${value.length})`);
        assert.equal(await app().execute(`return document.querySelector(".node-detail .nd-value").title;`), value);
      } else assert.equal(value, "1");
    }
    const answers = await app().execute(`return window.__answers.filter((a) => a[0] === "get_node_value");`);
    assert.ok(answers.every(([, bytes]) => bytes < 2000), JSON.stringify(answers));
    // the root (the whole document) too
    await app().execute(`document.querySelector(".tree").focus();`);
    await app().keys(KEY.home);
    await app().waitFor(`${textOf(".node-detail .nd-path")} === "$"`);
    assert.ok((await app().execute(`return ${textOf(".node-detail .nd-value")};`)).startsWith('{"small":1,"big":[0,1,2'));
    await shootBothThemes(app(), "tree-big-node-detail");
    await pointer(app(), `#${await app().execute(`return ${rowOf("big")}.id;`)} .tree-key`);
    await app().waitFor(`${textOf(".node-detail .nd-path")} === "$.big"`);
    await app().execute(`document.querySelector('.node-detail button[title="Copy value"]').click();`);
    const clip = await until(async () => {
      const c = await clipboardText(app());
      return c.ok && c.text.length > 1_000_000 ? c : null;
    }, { what: "the whole value on the clipboard", timeout: 20000 });
    assert.equal(clip.text, JSON.stringify(JSON.parse(text).big));
    const whole = await app().execute(`return window.__answers.filter((a) => a[0] === "get_node_value").at(-1)[1];`);
    assert.ok(whole > 3_000_000, `the whole text came only for the copy (${whole} bytes)`);
  });

  it("scrolls three million rows by rows: wheel, PageUp/PageDown, the strip appearing", async () => {
    const rows = 3_000_000;
    const file = app().writeTemp("three-million.json", flatArray(rows));
    await openFiles(app(), [file], 4);
    await app().waitFor(`${textOf(".tab.active .tab-name")} === "three-million.json"`);
    await app().waitFor(`document.querySelector(".tree [role=treeitem]") !== null`, { timeout: 20000 });
    await clickText(app(), ".tree-bar button", "Expand all");
    await app().waitFor(`${count(".tree [role=treeitem]")} > 10 && document.querySelector(".tree").scrollHeight > 1e6`, { timeout: 20000 });
    // the scroll space is compressed: more rows than a web view can make tall
    const settled = async (check = () => true) =>
      until(async () => {
        const g = await geometry(app());
        return g.first !== null && g.pending === 0 && check(g) ? g : null;
      }, { what: "the rows in sight" });

    // half way down by the scroll bar (a drag sets the position from the bar)
    await app().execute(`const t = document.querySelector(".tree"); t.scrollTop = (t.scrollHeight - t.clientHeight) / 2;`);
    let g = await settled((x) => x.first > rows / 3);
    const perRow = 22;
    const visibleRows = Math.floor((g.listBottom - g.listTop) / perRow);

    // one wheel step of 3 rows' height moves 3 rows
    const treeRef = await app().execute(`return document.querySelector(".tree");`);
    const wheel = async (deltaY) => {
      await app().driver.request("POST", `/session/${app().sessionId}/actions`, {
        actions: [{ type: "wheel", id: "wheel", actions: [{ type: "scroll", x: 0, y: 0, deltaX: 0, deltaY, origin: treeRef, duration: 0 }] }],
      });
      // released, or the driver adds the previous step's delta to the next
      await app().driver.request("DELETE", `/session/${app().sessionId}/actions`);
    };
    // A busy machine may draw a step in more than one frame: wait for where
    // the step ends (or, failing that, report where it stands).
    const arrived = (check) => settled(check).catch(() => geometry(app()));
    for (const [delta, moved] of [[3 * perRow, 3], [-6 * perRow, -6], [10 * perRow, 10]]) {
      const before = g.first;
      await wheel(delta);
      g = await arrived((x) => Math.abs(x.first - before - moved) <= 1);
      assert.ok(Math.abs(g.first - before - moved) <= 1, `wheel ${delta} px moved ${g.first - before} rows, not ${moved}`);
    }

    // PageDown and PageUp move by about a screen of rows
    await app().execute(`document.querySelector(".tree").focus();`);
    for (const [key, sign] of [[PAGE_DOWN, 1], [PAGE_UP, -1]]) {
      const before = g.first;
      await app().keys(key);
      g = await arrived((x) => (x.first - before) * sign >= visibleRows - 3 && (x.first - before) * sign <= visibleRows + 1);
      const moved = (g.first - before) * sign;
      assert.ok(moved >= visibleRows - 3 && moved <= visibleRows + 1, `a page moved ${moved} rows of ${visibleRows} in sight`);
    }

    // the strip appearing keeps the first row where it was; a row clicked in
    // the middle stays under the pointer
    assert.equal(await app().execute(`return ${count(".node-detail")};`), 0, "no strip after the expansion");
    const firstBefore = g.first;
    const middle = await app().execute(`const box = document.querySelector(".tree").getBoundingClientRect();
      return [...document.querySelectorAll(".tree [role=treeitem]")].find((e) => e.getBoundingClientRect().top > (box.top + box.bottom) / 2).id;`);
    await pointer(app(), `#${middle} .tree-index`);
    await app().waitFor(count(".node-detail"));
    g = await settled((x) => x.stripTop !== null && x.listBottom <= x.stripTop + 0.5);
    assert.equal(g.first, firstBefore, "the strip took the bottom; the top row stayed");

    // End, then Up: the strip appears and the selected row stays above it
    await app().keys(KEY.end);
    await app().waitFor(`${textOf(".tree [aria-selected=true] .tree-index")} === "${rows - 1}"`);
    await app().keys(KEY.up);
    await app().waitFor(`${textOf(".node-detail .nd-path")} === "$[${rows - 2}]"`);
    g = await settled((x) => x.stripTop !== null);
    assert.ok(g.sel && g.sel.index === rows - 2 && g.sel.bottom <= g.stripTop + 0.5 && g.sel.top >= g.listTop - 0.5, JSON.stringify(g));
    await app().screenshot("tree-end-up-above-strip");

    // a click on one of the bottom rows while the strip is hidden: it stays in sight above it
    await clickText(app(), ".tree-bar button", "Expand all"); // a new version: the strip hides
    await app().waitFor(`${count(".node-detail")} === 0`);
    g = await settled();
    const bottomRow = await app().execute(`const box = document.querySelector(".tree").getBoundingClientRect();
      return [...document.querySelectorAll(".tree [role=treeitem]")].filter((e) => e.getBoundingClientRect().bottom <= box.bottom + 0.5).at(-1).id;`);
    await pointer(app(), `#${bottomRow} .tree-index`);
    await app().waitFor(count(".node-detail"));
    g = await settled((x) => x.stripTop !== null && x.listBottom <= x.stripTop + 0.5 && x.sel !== null);
    assert.ok(g.sel.bottom <= g.stripTop + 0.5, `the clicked row is in sight above the strip: ${JSON.stringify(g)}`);
    await app().screenshot("tree-bottom-click-above-strip");
  });
});
