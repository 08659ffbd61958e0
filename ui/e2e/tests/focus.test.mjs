// Where the keyboard focus lands on the real program: after Ctrl+O opens a
// file (the new tab's tree, records or raw lines), after Escape closes the
// search panel or the help, after Ctrl+Shift+D opens the diff view, after the
// last tab is closed; and the status bar naming the file being opened before
// the open is sent.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useApp } from "../lib/harness.mjs";
import { KEY, count, pointer, q, textOf } from "../lib/views.mjs";

// The focused element is the one css names (and not the body).
const focusOn = (css) => `(document.activeElement !== document.body && document.activeElement === document.querySelector(${q(css)}))`;
const activeTabIs = (name) => `${textOf(".tab.active .tab-name")} === ${q(name)}`;

describe("keyboard focus", () => {
  const app = useApp({ prefix: "focus" });

  it("Ctrl+O hands the keys to the new tab's view: records, raw lines, tree", async () => {
    await app().waitFor(count('button[title="Open file (⌘/Ctrl+O)"]'));
    const cases = [
      ["rows.jsonl", '{"a":1}\n{"a":2}\n{"a":3}\n', ".jsonl-scroll"],
      ["broken.json", '{"a": [1, 2,,]}\n', ".view-host .scroll[tabindex='0']"],
      ["b.json", JSON.stringify({ other: [1, 2] }, null, 2), ".scroll.tree"],
      ["a.json", JSON.stringify({ list: [1, 2, 3], nested: { deep: true } }, null, 2), ".scroll.tree"],
    ];
    for (const [name, text, css] of cases) {
      app().setDialogs({ open: [app().writeTemp(name, text)] });
      await app().keys(KEY.control, "o");
      await app().waitFor(`${activeTabIs(name)} && ${focusOn(css)}`, { timeout: 20000 });
    }
    app().setDialogs({});
    // The next key is the tree's: Down moves its selection off the root.
    await app().waitFor(`document.querySelector(".tree")?.getAttribute("aria-activedescendant") === "tnode-0"`);
    await app().keys(KEY.down);
    await app().waitFor(`(document.querySelector(".tree").getAttribute("aria-activedescendant") || "tnode-0") !== "tnode-0"`);
  });

  it("Escape closing the search panel gives the keys back to the tree", async () => {
    await app().keys(KEY.control, "f");
    await app().waitFor(focusOn(".search-panel input"));
    await app().keys(KEY.escape);
    await app().waitFor(`${count(".search-panel")} === 0 && ${focusOn(".scroll.tree")}`);
  });

  it("Escape closing the help gives the keys to the view, not to the button that opened it", async () => {
    await app().click('button[aria-label="Keyboard shortcuts"]');
    await app().waitFor(`document.querySelector(".shortcuts-modal")?.contains(document.activeElement)`);
    await app().keys(KEY.escape);
    await app().waitFor(`${count(".overlay")} === 0 && ${focusOn(".scroll.tree")}`);
  });

  it("Ctrl+Shift+D opens the diff view with the keys on its first control", async () => {
    await app().keys(KEY.control, KEY.shift, "d");
    await app().waitFor(
      `${textOf(".viewbar [role=tab][aria-selected=true]")} === "Diff" && ${focusOn(".diff-bar select")}`,
    );
    assert.equal(await app().execute(`return document.activeElement.getAttribute("aria-label");`), "Left document");
  });

  it("names the file and says Opening… in the status bar before a big open is sent, and not before a small one", async () => {
    // Every text the status bar shows is recorded as it is drawn.
    await app().execute(`
      window.__statusTexts = [];
      const bar = document.querySelector(".statusbar");
      new MutationObserver(() => window.__statusTexts.push(bar.textContent))
        .observe(bar, { childList: true, subtree: true, characterData: true });
    `);
    const statusTexts = () => app().execute(`const t = window.__statusTexts; window.__statusTexts = []; return t;`);
    // a small file opens at once: the status bar goes straight to the new tab
    app().setDialogs({ open: [app().writeTemp("small.json", '{"a": [1, 2, 3]}')] });
    await app().keys(KEY.control, "o");
    await app().waitFor(activeTabIs("small.json"), { timeout: 20000 });
    const small = await statusTexts();
    assert.ok(!small.some((t) => t.includes("Opening…")), `no "Opening…" for a small file: ${JSON.stringify(small)}`);
    // about 5.5 MB: above the size from which an open says so first
    const rows = Array.from({ length: 60000 }, (_, i) => ({ id: i, name: `row ${i}`, tags: ["x", "y"] }));
    app().setDialogs({ open: [app().writeTemp("opening.json", JSON.stringify(rows, null, 2))] });
    await app().keys(KEY.control, "o");
    await app().waitFor(activeTabIs("opening.json"), { timeout: 20000 });
    app().setDialogs({});
    // the tab is drawn first; its fields follow
    await app().waitFor(`(${textOf(".statusbar")} ?? "").includes("/opening.json") && !${textOf(".statusbar")}.includes("Opening…")`);
    const texts = await statusTexts();
    const opening = texts.findIndex((t) => /^opening\.json[0-9.]+ MBOpening…$/.test(t));
    const opened = texts.findIndex((t) => t.includes("/opening.json") && !t.includes("Opening…"));
    assert.ok(opening >= 0, `the status bar said "opening.json", its size and "Opening…": ${JSON.stringify(texts)}`);
    assert.ok(opened > opening, `then the opened tab's fields: ${JSON.stringify(texts)}`);
  });

  it("closing the last tab, by Ctrl+W or its ×, and Escape on the help then give the keys to the empty screen", async () => {
    const firstControl = focusOn(".empty .drop-actions button");
    for (let n = Number(await app().execute(`return ${count(".tab")};`)); n > 0; n--) {
      await app().keys(KEY.control, "w");
      await app().waitFor(`${count(".tab")} === ${n - 1}`);
    }
    await app().waitFor(`${firstControl} && document.activeElement.textContent === "Open file…"`);
    // the help opened by its button, closed by Escape
    await pointer(app(), 'button[aria-label="Keyboard shortcuts"]');
    await app().waitFor(`document.querySelector(".shortcuts-modal")?.contains(document.activeElement)`);
    await app().keys(KEY.escape);
    await app().waitFor(`${count(".overlay")} === 0 && ${firstControl}`);
    // a tab closed by a real click on its ×
    app().setDialogs({ open: [app().writeTemp("last.json", "[1, 2]")] });
    await app().keys(KEY.control, "o");
    await app().waitFor(`${activeTabIs("last.json")} && ${focusOn(".scroll.tree")}`, { timeout: 20000 });
    app().setDialogs({});
    await pointer(app(), 'button[aria-label="Close last.json"]');
    await app().waitFor(`${count(".tab")} === 0 && ${firstControl}`);
  });
});
