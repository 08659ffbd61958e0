// The application shell on the real program: opening, tabs, the recent list,
// changes on disk, the session across restarts and the quit dialog.
import { describe, it, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, mkdtempSync, rmSync, realpathSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { App, useApp } from "../lib/harness.mjs";
import { closeAllTabs, commandAnswered, count, q, recordCommands, storedConfig, textOf, until, untilStored } from "../lib/views.mjs";

const tabNames = (app) =>
  app.execute(`return [...document.querySelectorAll('.tab .tab-name')].map((e) => e.textContent);`);
const statusFields = (app) =>
  app.execute(`return [...document.querySelectorAll('.statusbar > span')].map((e) => e.textContent);`);
// The status bar's fields once check accepts them (the tab is drawn before its document's figures).
const statusOnce = (app, check, what) =>
  until(async () => {
    const fields = await statusFields(app);
    return check(fields) ? fields : null;
  }, { what });
const viewNames = (app) => app.execute(`return [...document.querySelectorAll('.viewbar [role=tab]')].map((e) => e.textContent);`);

describe("application shell", () => {
  const app = useApp({ prefix: "shell" });
  let sample;

  it("draws the empty screen soon after the page loads", async () => {
    await app().waitFor(count(".empty .drop"));
    const t = await app().execute(`
      const nav = performance.getEntriesByType("navigation")[0] || {};
      const mark = (n) => (performance.getEntriesByName(n)[0] || {}).startTime ?? null;
      const paint = performance.getEntriesByType("paint").find((p) => p.name === "first-contentful-paint");
      return {
        pageLoaded: nav.responseEnd ?? null,
        domContentLoaded: nav.domContentLoadedEventEnd ?? null,
        scriptRun: mark("tessary:script-run"),
        shellMounted: mark("tessary:shell-mounted"),
        firstContentfulPaint: paint ? paint.startTime : null,
      };
    `);
    const f = (v) => (typeof v === "number" ? v.toFixed(1) : "n/a");
    console.log(
      `empty screen timing (ms since navigation start): page received ${f(t.pageLoaded)}, script runs ${f(t.scriptRun)}, ` +
        `DOMContentLoaded ${f(t.domContentLoaded)}, shell mounted ${f(t.shellMounted)}, first contentful paint ${f(t.firstContentfulPaint)}; ` +
        `page received to shell mounted ${f(t.shellMounted - t.pageLoaded)} ms`,
    );
    assert.ok(t.shellMounted !== null, "the shell never mounted");
    assert.equal(await app().execute(`return ${textOf(".statusbar")};`), "Ready");
    assert.equal(await app().execute(`return ${count(".viewbar")};`), 0);
    const tabsHeight = await app().execute(`return document.querySelector(".tabs").getBoundingClientRect().height;`);
    assert.ok(tabsHeight >= 34, `tab strip is ${tabsHeight} px high`);
  });

  it("shows the empty screen in the dark and the light theme", async () => {
    assert.equal(await app().execute(`return document.documentElement.dataset.theme;`), "dark");
    await app().screenshot("shell-empty-dark");
    await app().click('button[aria-label="Toggle theme"]');
    await app().waitFor(`document.documentElement.dataset.theme === "light"`);
    await app().screenshot("shell-empty-light");
    await app().click('button[aria-label="Toggle theme"]');
    await app().waitFor(`document.documentElement.dataset.theme === "dark"`);
  });

  it("opens a file through the open dialog and shows its tab, view bar and status", async () => {
    sample = app().writeTemp("sample.json", JSON.stringify({ name: "tessary", items: [1, 2, 3], nested: { ok: true } }, null, 2));
    app().setDialogs({ open: [sample] });
    await app().click('button[title="Open file (⌘/Ctrl+O)"]');
    await app().waitFor(`${count(".tab")} === 1`);
    assert.deepEqual(await tabNames(app()), ["sample.json"]);
    const fields = await statusOnce(app(), (f) => f.at(-1) === sample, "the opened file's status");
    assert.deepEqual(await viewNames(app()), ["Tree", "Raw", "Query", "Diff"]);
    assert.equal(fields[0], "JSON");
    assert.equal(fields[2], "UTF-8");
    assert.equal(fields[3], "11 lines");
    assert.match(fields[4], /^\d+ nodes$/);
    assert.equal(fields.at(-1), sample);
    const opens = app().dialogLog().filter((d) => d.kind === "open");
    assert.ok(opens.length >= 1);
  });

  it("opening the same file again keeps one tab", async () => {
    app().setDialogs({ open: [sample] });
    await recordCommands(app());
    await app().keys("\uE009", "o");
    // the reopen has ended once its entry reached the recent list (its last step)
    await commandAnswered(app(), "recent_add");
    assert.equal(await app().execute(`return ${count(".tab.active")};`), 1);
    assert.deepEqual(await tabNames(app()), ["sample.json"]);
  });

  it("opens a dropped file", async () => {
    const dropped = app().writeTemp("dropped.jsonl", '{"a":1}\n{"a":2}\n');
    await app().call("event:emit", { event: "tessary://drag-drop", payload: JSON.stringify({ paths: [dropped], position: { x: 10, y: 10 } }) });
    await app().waitFor(`${count(".tab")} === 2 && ${textOf(".tab.active .tab-name")} === "dropped.jsonl"`);
    assert.deepEqual(await tabNames(app()), ["sample.json", "dropped.jsonl"]);
    // the view bar follows the document's kind once its open has ended
    const views = await until(async () => {
      const v = await viewNames(app());
      return v[0] === "Records" ? v : null;
    }, { what: "the records tab's views" });
    assert.deepEqual(views, ["Records", "Raw", "Diff"]);
  });

  it("shows a changed file's banner and reloads it", async () => {
    await app().execute(`document.querySelector('.tab[title$="sample.json"]').click();`);
    await app().waitFor(`${textOf(".tab.active .tab-name")} === "sample.json"`);
    writeFileSync(sample, JSON.stringify({ name: "changed", items: [] }));
    await app().waitFor(count(".reload-banner"));
    assert.equal(await app().execute(`return ${count(".tab.active .dot")};`), 1);
    await app().screenshot("shell-reload-banner");
    await app().execute(`[...document.querySelectorAll('.reload-banner button')].find((b) => b.textContent === "Reload").click();`);
    await app().waitFor(`${count(".reload-banner")} === 0`);
    // the banner goes at the click; the reloaded document's figures come with the answer
    const fields = await statusOnce(app(), (f) => f[3] !== "11 lines", "the reloaded status");
    assert.equal(fields[3], "1 lines");
  });

  it("reloads by itself with auto-reload on", async () => {
    writeFileSync(sample, JSON.stringify({ name: "again" }, null, 2));
    await app().waitFor(count(".reload-banner"));
    await app().execute(`document.querySelector('.reload-banner input[type=checkbox]').click();`);
    await app().execute(`document.querySelector('.reload-banner button[aria-label="Dismiss"]').click();`);
    await app().waitFor(`${count(".reload-banner")} === 0`);
    writeFileSync(sample, JSON.stringify({ a: 1, b: 2, c: 3 }, null, 2));
    await app().waitFor(`(${textOf(".statusbar")} || "").includes("5 lines")`);
    assert.equal(await app().execute(`return ${count(".reload-banner")};`), 0);
  });

  it("pins and removes entries of the recent list", async () => {
    await closeAllTabs(app());
    await app().waitFor(count(".recent .recent-item"));
    assert.equal(await app().execute(`return ${count(".recent-item")};`), 2);
    await app().click('.recent-item button[aria-label="Pin"]');
    // the list shown is the answer of the pin, which the program sends once the file is stored
    await app().waitFor(count('.recent-item button[aria-label="Unpin"]'));
    const stored = storedConfig(app(), "recent.json");
    assert.equal(stored.filter((e) => e.pinned).length, 1);
    await app().screenshot("shell-recent");
    await app().click('.recent-item button[aria-label="Remove from recent"]');
    await app().waitFor(`${count(".recent-item")} === 1`);
  });
});

describe("session and quitting", () => {
  let first;
  let second;
  const dir = realpathSync(mkdtempSync(join(tmpdir(), "tessary-session-")));
  after(async () => {
    await first?.quit();
    await second?.quit();
    rmSync(dir, { recursive: true, force: true });
  });

  it("restores the open files after a restart", async () => {
    first = await App.launch();
    const a = join(dir, "a.json");
    const b = join(dir, "b.json");
    writeFileSync(a, '{"a":1}');
    writeFileSync(b, "[1,2]");
    first.setDialogs({ open: [a, b] });
    await first.waitFor(count(".empty"));
    await first.click('button[title="Open file (⌘/Ctrl+O)"]');
    await first.waitFor(`${count(".tab")} === 2`);
    await first.execute(`document.querySelector('.tab[title$="a.json"]').click();`);
    // The autosave also stores the state in between (only a.json open), so
    // wait for the one that holds both tabs.
    const session = await untilStored(first, "session.json", (s) => s.active === a && s.paths?.includes(b),
      "the stored session with both tabs");
    assert.deepEqual(session, { paths: [a, b], active: a });
    // The recent list is stored by its own command once each open ends, so
    // it can land after the session: wait for the one that holds both files.
    const has = (list, path) => Array.isArray(list) && list.some((e) => e.path === path);
    const recent = await untilStored(first, "recent.json", (r) => has(r, a) && has(r, b),
      "the stored recent list with both files");
    await first.quit();
    first = null;

    second = await App.launch({ configFiles: { "session.json": session, "recent.json": recent } });
    await second.waitFor(`${count(".tab")} === 2`);
    assert.deepEqual(await tabNames(second), ["a.json", "b.json"]);
    // the restore activates the stored tab after the last open
    await until(async () => (await second.execute(`return ${textOf(".tab.active .tab-name")};`)) === "a.json", {
      what: "a.json active after the restore",
    });
  });

  it("asks before quitting with a pasted tab", async () => {
    // needs a running program, not the restored files: start one if the test above failed first
    second ??= await App.launch();
    await second.click('button[title="New tab — paste/type JSON"]');
    await second.waitFor(count(".paste-area"));
    await second.type(".paste-area", '{"pasted":true}');
    await second.execute(`[...document.querySelectorAll('.modal button')].find((b) => b.textContent === "Open in tab").click();`);
    await second.waitFor(`${count(".tab")} === 3`);
    await second.call("window:close");
    await second.waitFor(count('[role=dialog][aria-label="Quit with unsaved tabs"]'));
    assert.equal(
      await second.execute(`return ${textOf(".modal-body")};`),
      "You have 1 pasted tab that isn't saved to a file. Save it before quitting?",
    );
    await second.screenshot("shell-quit-dialog");
    await second.execute(`[...document.querySelectorAll('.modal button')].find((b) => b.textContent === "Cancel").click();`);
    await second.waitFor(`${count('[role=dialog][aria-label="Quit with unsaved tabs"]')} === 0`);
    assert.ok(await second.alive());
    await second.call("window:close");
    await second.waitFor(count('[role=dialog][aria-label="Quit with unsaved tabs"]'));
    // clicked after the script returns: the window goes away with the click
    await second.execute(`
      const quit = [...document.querySelectorAll('.modal button')].find((b) => b.textContent === "Quit without saving");
      setTimeout(() => quit.click(), 50);
    `);
    await until(async () => !(await second.alive()), { what: "the window to go" });
  });
});
