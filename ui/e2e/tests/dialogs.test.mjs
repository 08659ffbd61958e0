// The paste editor, the close-tab dialog and the settings dialog on the real
// program: the clipboard prefill, Escape and outside presses, keyboard
// submission, saving a pasted tab on close, resetting settings, the
// query/diff memory limit reaching the backend (also a fractional one, also
// after a restart), one Escape closing every layer, and dialogs holding the
// keyboard while they are open.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, realpathSync } from "node:fs";
import { useApp } from "../lib/harness.mjs";
import {
  KEY, clickText, clipboardText, commandAnswered, commandsSent, count, fill, openFiles, pointer, q, recordCommands,
  setClipboard, setView, settled, shootBothThemes, textOf, texts, until, untilStored,
} from "../lib/views.mjs";

const tabNames = (app) => app.execute(`return ${texts(".tab .tab-name")};`);
const settingInput = (label) =>
  `input[aria-labelledby="${"setting-" + label}"]`;

describe("dialogs", () => {
  const app = useApp({ prefix: "dialogs" });

  it("fills a new paste from JSON on the clipboard and closes on Escape or an outside press", async () => {
    await app().waitFor(count('button[title="New tab — paste/type JSON"]'));
    // text that starts with "[" after spaces is taken unchanged
    assert.equal(await setClipboard(app(), "   [1, 2]"), true);
    await app().click('button[title="New tab — paste/type JSON"]');
    await app().waitFor(`document.querySelector(".paste-area")?.value === "   [1, 2]"`);
    assert.equal(await app().execute(`return document.activeElement.className;`), "paste-area");
    assert.equal(await app().execute(`return ${textOf(".modal-title")};`), "New tab — paste JSON");
    assert.equal(await app().execute(`return document.querySelector('[role=dialog]').getAttribute("aria-label");`), "New tab from JSON");
    await app().keys(KEY.escape);
    await app().waitFor(`${count(".paste-area")} === 0`);

    // text that starts with a letter is not
    await setClipboard(app(), "hello [1]");
    await app().click('button[title="New tab — paste/type JSON"]');
    await app().waitFor(count(".paste-area"));
    // the editor read the clipboard as it opened: a read asked after it is answered after it
    await clipboardText(app());
    await settled(app());
    assert.equal(await app().execute(`return document.querySelector(".paste-area").value;`), "");
    // only spaces: both right-hand buttons stay disabled
    await fill(app(), ".paste-area", "   ");
    const disabled = await app().execute(`return [...document.querySelectorAll(".modal-actions button")].map((b) => [b.textContent, b.disabled]);`);
    assert.deepEqual(disabled, [["Cancel", false], ["Save to file…", true], ["Open in tab", true]]);
    // a press inside the box keeps it, one on the overlay closes it
    await pointer(app(), ".modal-title");
    await settled(app());
    assert.equal(await app().execute(`return ${count(".paste-area")};`), 1);
    await pointer(app(), ".overlay", { x: -500, y: -300 });
    await app().waitFor(`${count(".overlay")} === 0`);
    assert.deepEqual(await tabNames(app()), []);
  });

  it("opens a paste with Ctrl+Enter under a counted name", async () => {
    await setClipboard(app(), "");
    await app().click('button[title="New tab — paste/type JSON"]');
    await app().waitFor(count(".paste-area"));
    await fill(app(), ".paste-area", '{"pasted": [1, 2, 3]}');
    await shootBothThemes(app(), "dialogs-paste-editor");
    await app().keys(KEY.control, KEY.enter);
    await app().waitFor(`${count(".paste-area")} === 0`);
    // editors closed without opening anything do not count: the first paste is number 1
    await app().waitFor(`${count(".tab")} === 1`);
    assert.match((await tabNames(app()))[0], /^pasted-1\.json$/);
    await app().waitFor(`${count('.viewbar button[title="Edit this pasted document"]')} === 1`);
  });

  it("asks before closing a pasted tab and saves it without opening the file", async () => {
    if ((await tabNames(app())).length === 0) {
      // the test above failed before its pasted tab was open: open one here
      await app().keys(KEY.escape);
      await app().waitFor(`${count(".overlay")} === 0`);
      await app().click('button[title="New tab — paste/type JSON"]');
      await app().waitFor(count(".paste-area"));
      await fill(app(), ".paste-area", '{"pasted": [1, 2, 3]}');
      await app().keys(KEY.control, KEY.enter);
      await app().waitFor(`${count(".tab")} === 1`);
    }
    const name = (await tabNames(app()))[0];
    await app().execute(`document.querySelector(".tab .close").click();`);
    await app().waitFor(count('[role=dialog][aria-label="Close unsaved document"]'));
    assert.equal(await app().execute(`return ${textOf(".modal-title")};`), `Close ${name}?`);
    assert.equal(
      await app().execute(`return ${textOf(".modal-body")};`),
      "This tab contains pasted JSON that isn't saved to a file. Save it before closing?",
    );
    assert.deepEqual(await app().execute(`return ${texts(".modal-actions button")};`), ["Cancel", "Don't save", "Save…"]);
    await shootBothThemes(app(), "dialogs-close-tab");
    await clickText(app(), ".modal-actions button", "Cancel");
    await app().waitFor(`${count(".overlay")} === 0`);
    assert.deepEqual(await tabNames(app()), [name]);

    // Save… with the dialog cancelled: the dialog stays
    app().setDialogs({ save: null });
    await app().execute(`document.querySelector(".tab .close").click();`);
    await app().waitFor(count('[role=dialog][aria-label="Close unsaved document"]'));
    await recordCommands(app());
    await clickText(app(), ".modal-actions button", "Save…");
    // the page has had the dialog's answer (cancelled) and acted on it
    await commandAnswered(app(), "dialog:save");
    await settled(app());
    assert.equal(app().dialogLog().filter((d) => d.kind === "save").length, 1);
    assert.equal(await app().execute(`return ${count('[role=dialog][aria-label="Close unsaved document"]')};`), 1);

    const out = realpathSync(app().writeTemp("kept.json", ""));
    app().setDialogs({ save: out });
    await recordCommands(app());
    await clickText(app(), ".modal-actions button", "Save…");
    await app().waitFor(`${count(".tab")} === 0`);
    assert.equal(readFileSync(out, "utf8"), '{"pasted": [1, 2, 3]}');
    const saves = app().dialogLog().filter((d) => d.kind === "save");
    assert.equal(saves.at(-1).defaultPath, name);
    // an open of the saved file would be sent before the tab closes
    assert.ok(!(await commandsSent(app())).includes("open_document"), "the saved file is not opened");
    await settled(app());
    assert.deepEqual(await tabNames(app()), [], "the saved file is not opened");
  });

  it("refuses a query over the memory limit set in the settings, with the backend's message", async () => {
    const big = app().writeTemp("nine-mb.json", JSON.stringify({ text: "x".repeat(9.5 * 1024 * 1024) }));
    const small = app().writeTemp("small.json", JSON.stringify({ a: [1, 2, 3] }, null, 2));
    await openFiles(app(), [big, small], 2);
    await app().click('button[aria-label="Settings"]');
    await app().waitFor(count(".settings-modal"));
    const labels = await app().execute(`return ${texts(".settings-grid .settings-label")};`);
    assert.equal(labels.length, 11);
    await fill(app(), settingInput("queryLimitMb"), "8");
    await app().waitFor(`document.querySelector(${q(settingInput("queryLimitMb"))}).value === "8"`);
    // font size: 30 is clamped to 22 at once and reaches the raw view's text
    await fill(app(), settingInput("fontSize"), "30");
    await app().waitFor(`document.querySelector(${q(settingInput("fontSize"))}).value === "22"`);
    await clickText(app(), ".settings-modal .seg button", "Light");
    await app().waitFor(`document.documentElement.dataset.theme === "light"`);
    await shootBothThemes(app(), "dialogs-settings");
    await app().keys(KEY.escape);
    await app().waitFor(`${count(".settings-modal")} === 0`);

    await setView(app(), "Raw"); // small.json
    await app().waitFor(count(".raw-row .raw-line"));
    assert.equal(await app().execute(`return getComputedStyle(document.querySelector(".raw-line")).fontSize;`), "22px");
    await clickText(app(), ".tab .tab-name", "nine-mb.json");
    await app().waitFor(`${textOf(".tab.active .tab-name")} === "nine-mb.json"`);
    await setView(app(), "Query");
    await clickText(app(), ".query-actions button", "Run");
    const refusal = await app().waitFor(textOf(".query-error"));
    assert.equal(refusal, "document is 9 MB; in-memory query/diff is limited to 8 MB (raise it in Settings)");
    await shootBothThemes(app(), "dialogs-query-refused");

    // raised again, the same query runs
    await app().click('button[aria-label="Settings"]');
    await app().waitFor(count(".settings-modal"));
    await fill(app(), settingInput("queryLimitMb"), "16");
    await clickText(app(), ".settings-modal button", "Done");
    await clickText(app(), ".query-actions button", "Run");
    await app().waitFor(`${textOf(".query-meta")}?.startsWith("1 match ·")`);
    assert.equal(await app().execute(`return ${count(".query-error")};`), 0);

    // a fractional limit reaches the backend too (in whole bytes): 8.5 MB refuses another 9.5 MB
    // document (the first one's value is kept since it ran)
    await app().click('button[aria-label="Settings"]');
    await app().waitFor(count(".settings-modal"));
    await fill(app(), settingInput("queryLimitMb"), "8.5");
    await app().waitFor(`document.querySelector(${q(settingInput("queryLimitMb"))}).value === "8.5"`);
    await clickText(app(), ".settings-modal button", "Done");
    const other = app().writeTemp("nine-mb-too.json", JSON.stringify({ other: "y".repeat(9.5 * 1024 * 1024) }));
    await openFiles(app(), [other], 3);
    await setView(app(), "Query");
    await clickText(app(), ".query-actions button", "Run");
    assert.equal(
      await app().waitFor(textOf(".query-error")),
      "document is 9 MB; in-memory query/diff is limited to 8 MB (raise it in Settings)",
    );
    // the page stores the settings without waiting for the answer
    await untilStored(app(), "settings.json", (s) => s.queryLimitMb === 8.5, "the stored query limit");
  });

  it("resets the settings to their defaults and clears the recent list", async () => {
    await app().click('button[aria-label="Settings"]');
    await app().waitFor(count(".settings-modal"));
    assert.ok((await app().call("recent_list")).length >= 2);
    await clickText(app(), ".settings-actions button", "Reset to defaults");
    await app().waitFor(`document.documentElement.dataset.theme === "dark"`);
    await app().waitFor(`document.querySelector(${q(settingInput("fontSize"))}).value === "13"`);
    assert.equal(await app().execute(`return document.querySelector(${q(settingInput("queryLimitMb"))}).value;`), "64");
    const active = await app().execute(`return [...document.querySelectorAll(".settings-modal .seg button.active")].map((b) => b.textContent);`);
    assert.deepEqual(active, ["Dark", "Tree"]);
    const defaults = await untilStored(app(), "settings.json", (s) => s.queryLimitMb === 64, "the stored defaults");
    assert.equal(defaults.fontSize, 13);
    await clickText(app(), ".settings-actions button", "Clear local history");
    await until(async () => (await app().call("recent_list")).length === 0, { what: "an empty recent list" });
    await clickText(app(), ".settings-modal button", "Done");
    await app().waitFor(`${count(".settings-modal")} === 0`);
  });

  it("closes every open layer with one Escape, also with the focus outside the search field", async () => {
    const file = app().writeTemp("layers.json", JSON.stringify({ a: [1, 2, 3] }, null, 2));
    await openFiles(app(), [file], 1);
    for (const open of ["help", "settings"]) {
      await app().click('button[title="Search (⌘/Ctrl+F)"]');
      await app().waitFor(count(".search-panel input"));
      // the focus leaves the search field
      await app().execute(`document.activeElement.blur();`);
      if (open === "help") await app().click('button[aria-label="Keyboard shortcuts"]');
      else await app().click('button[aria-label="Settings"]');
      await app().waitFor(count("[role=dialog][aria-modal=true]"));
      await app().keys(KEY.escape);
      await app().waitFor(`${count(".search-panel")} === 0 && ${count(".overlay")} === 0`);
    }
  });

  it("keeps the focus in an open dialog, gives it back and keeps page shortcuts off behind it", async () => {
    // the settings dialog takes the focus; Tab never leaves it; Escape gives the focus back to its button
    await app().click('button[aria-label="Settings"]');
    await app().waitFor(count(".settings-modal"));
    await app().waitFor(`document.querySelector(".settings-modal").contains(document.activeElement)`);
    const stops = new Set();
    for (let i = 0; i < 20; i++) {
      await app().keys(i % 5 === 4 ? KEY.shift : "\uE004", ...(i % 5 === 4 ? ["\uE004"] : []));
      const where = await app().execute(
        `const a = document.activeElement; return document.querySelector(".settings-modal").contains(a) ? (a.getAttribute("aria-labelledby") || a.textContent) : null;`,
      );
      assert.ok(where !== null, `Tab ${i + 1} stayed in the dialog`);
      stops.add(where);
    }
    assert.ok(stops.size >= 10, `Tab visited the dialog's controls: ${[...stops].join(", ")}`);
    await app().keys(KEY.escape);
    await app().waitFor(`${count(".settings-modal")} === 0`);
    await app().waitFor(`document.activeElement?.getAttribute("aria-label") === "Settings"`);

    // the help takes the focus too
    await app().click('button[aria-label="Keyboard shortcuts"]');
    await app().waitFor(`document.querySelector(".shortcuts-modal")?.contains(document.activeElement)`);
    await app().keys(KEY.escape);
    await app().waitFor(`${count(".overlay")} === 0`);

    // Ctrl+W in the paste editor of a pasted tab does not ask to close the tab behind it
    const barHeight = () => app().execute(`return document.querySelector(".app > .viewbar").getBoundingClientRect().height;`);
    const fileBar = await barHeight();
    await setClipboard(app(), "");
    await app().click('button[title="New tab — paste/type JSON"]');
    await app().waitFor(count(".paste-area"));
    await fill(app(), ".paste-area", '{"behind": true}');
    await app().keys(KEY.control, KEY.enter);
    await app().waitFor(`${count('.viewbar button[title="Edit this pasted document"]')} === 1`);
    assert.equal(await barHeight(), fileBar, "the view bar of a pasted tab is as high as a file tab's");
    const tabsBefore = await tabNames(app());
    await app().click('.viewbar button[title="Edit this pasted document"]');
    await app().waitFor(`document.activeElement?.className === "paste-area"`);
    await app().keys(KEY.control, "w");
    await app().keys(KEY.control, "f");
    // the keys are handled as they come; wait for what they would have drawn
    await settled(app());
    assert.equal(await app().execute(`return ${count('[aria-label="Close unsaved document"]')};`), 0);
    assert.equal(await app().execute(`return ${count(".search-panel")};`), 0);
    assert.deepEqual(await tabNames(app()), tabsBefore);
    // Tab stays inside the editor
    for (let i = 0; i < 6; i++) {
      await app().keys("\uE004");
      assert.ok(await app().execute(`return document.querySelector(".paste-modal").contains(document.activeElement);`));
    }
    await app().keys(KEY.escape);
    await app().waitFor(`${count(".paste-area")} === 0`);
    await shootBothThemes(app(), "dialogs-after-layers");
  });
});

describe("settings after a restart", () => {
  // a fractional limit stored by an earlier run is the one the backend applies
  const app = useApp({ prefix: "dialogs-restart", configFiles: { "settings.json": { theme: "dark", queryLimitMb: 8.5 } } });

  it("applies a stored fractional memory limit and shows it", async () => {
    const big = app().writeTemp("nine-mb.json", JSON.stringify({ text: "x".repeat(9.5 * 1024 * 1024) }));
    await openFiles(app(), [big], 1);
    await app().waitFor(`document.documentElement.dataset.theme === "dark"`);
    await setView(app(), "Query");
    await clickText(app(), ".query-actions button", "Run");
    assert.equal(
      await app().waitFor(textOf(".query-error")),
      "document is 9 MB; in-memory query/diff is limited to 8 MB (raise it in Settings)",
    );
    await app().click('button[aria-label="Settings"]');
    await app().waitFor(count(".settings-modal"));
    assert.equal(await app().execute(`return document.querySelector(${q(settingInput("queryLimitMb"))}).value;`), "8.5");
    await shootBothThemes(app(), "dialogs-settings-restart");
    await app().keys(KEY.escape);
  });
});
