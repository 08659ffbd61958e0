// The tree view on the real program: expanding with the mouse and the keys,
// the node menu and the clipboard, the image preview, a reveal through
// gotoNode and a tree of a million nodes.
import { describe, it, before } from "node:test";
import assert from "node:assert/strict";
import { useApp } from "../lib/harness.mjs";
import { KEY, clickText, clipboardText, count, fill, openFiles, pointer, q, selectedRowId, setView, shootBothThemes, sleep, textOf, treeRows, until } from "../lib/views.mjs";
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
    assert.equal(await app().execute(`return document.activeElement.getAttribute("role");`), "tree");
    assert.equal(await app().execute(`return document.querySelector(".tree").getAttribute("aria-activedescendant");`), deepId);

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
    await sleep(150);
    assert.equal(await selectedRowId(app()), "tnode-0");
    assert.equal(await app().execute(`return ${count(".tree [role=treeitem]")};`), 1);
    await app().keys(KEY.right);
    await app().waitFor(`${attrOf("deep", "aria-expanded")} === "true"`);
    await app().keys(KEY.down);
    await app().waitFor(`${textOf(".tree [aria-selected=true] .tree-key")} === "name"`);
    await app().keys(KEY.right); // a scalar: nothing
    await app().keys(KEY.enter);
    await sleep(100);
    assert.equal(await app().execute(`return ${textOf(".tree [aria-selected=true] .tree-key")};`), "name");

    // "empty" ({}) has no twisty and ignores the expand keys
    const emptyId = await app().execute(`return ${rowOf("empty")}.id;`);
    assert.equal(await app().execute(`return document.querySelector("#${emptyId} .twisty svg");`), null);
    await pointer(app(), `#${emptyId} .tree-key`);
    await app().keys(KEY.right);
    await app().keys(KEY.space);
    await sleep(100);
    assert.equal(await app().execute(`return document.querySelector("#${emptyId}").getAttribute("aria-expanded");`), null);

    await app().keys(KEY.end); // the last row
    await app().waitFor(`${textOf(".tree [aria-selected=true] .tree-index")} === "59"`);
    await app().keys(KEY.down);
    await sleep(100);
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
    await app().waitFor(`${textOf(".tree [aria-selected=true] .tree-key")} === "target"`, { timeout: 8000 });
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
    await sleep(300);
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
      { timeout: 10000 },
    );
    const rows = await treeRows(app());
    const lastVisible = await app().execute(`const tree = document.querySelector(".tree").getBoundingClientRect();
      const inside = [...document.querySelectorAll(".tree [role=treeitem]")].filter((e) => e.getBoundingClientRect().bottom <= tree.bottom + 1);
      return inside.map((e) => e.querySelector(".tree-index")?.textContent).at(-1);`);
    assert.equal(lastVisible, "999999");
    assert.ok(rows.length < 200, `only the rows in sight are drawn (${rows.length})`);
    assert.equal(await app().execute(`return ${count(".tree .tree-pending")};`), 0);

    // End from the top selects the last row too
    await app().execute(`document.querySelector(".tree").focus();`);
    await app().keys(KEY.home);
    await app().waitFor(`document.querySelector(".tree").scrollTop === 0`);
    await app().keys(KEY.end);
    await app().waitFor(`${textOf(".tree [aria-selected=true] .tree-index")} === "999999"`, { timeout: 10000 });
  });
});
