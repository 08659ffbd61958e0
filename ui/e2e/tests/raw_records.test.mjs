// The raw and records views on the real program: the parse-error line and
// its jump button, go to line, wrapping, and a JSON Lines table with more
// than twelve fields whose rows lead to their raw lines.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { useApp } from "../lib/harness.mjs";
import { KEY, activateTab, clickText, count, openFiles, setView, settled, shootBothThemes, textOf, texts, until } from "../lib/views.mjs";
import { jsonLines } from "../lib/fixtures.mjs";

// The rows of the raw view in sight: [{ line, top, bottom, text, error }].
const rawRows = (app) =>
  app.execute(`const area = document.querySelector(".raw-view .scroll").getBoundingClientRect();
    return [...document.querySelectorAll(".raw-row")].map((r) => {
      const b = r.getBoundingClientRect();
      return { line: Number(r.querySelector(".raw-gutter").textContent), top: b.top - area.top, bottom: b.bottom - area.top,
               height: b.height, text: r.querySelector(".raw-line").textContent, error: r.classList.contains("raw-error-line") };
    }).sort((a, b) => a.top - b.top);`);
const areaHeight = (app) => app.execute(`return document.querySelector(".raw-view .scroll").clientHeight;`);

describe("raw and records views", () => {
  const app = useApp({ prefix: "raw" });

  it("tints the parse error's line and jumps to it", async () => {
    // 1,000 good lines, the error on line 1,002, then 201 more
    const lines = ["["];
    for (let i = 0; i < 1000; i++) lines.push(`  {"n": ${i}},`);
    lines.push(`  {"n": oops},`);
    for (let i = 0; i < 200; i++) lines.push(`  {"m": ${i}},`);
    lines.push("  {}", "]");
    const file = app().writeTemp("broken.json", lines.join("\n") + "\n");
    await openFiles(app(), [file], 1);
    // a parse error opens in the raw view
    await app().waitFor(`${textOf(".viewbar [role=tab][aria-selected=true]")} === "Raw"`);
    await app().waitFor(`${count(".raw-row .raw-line")} > 10 && ${textOf(".raw-row .raw-line")} === "["`);
    const jump = await app().execute(`return [...document.querySelectorAll(".raw-bar button")].map((b) => b.textContent);`);
    assert.deepEqual(jump, ["Wrap", "Go", "Jump to error (L1002)"], "no copy or save buttons");
    assert.equal(await app().execute(`return getComputedStyle(document.querySelector(".raw-gutter")).width;`), "60px", "4 digits");

    await clickText(app(), ".raw-bar button", "Jump to error (L1002)");
    const h = await areaHeight(app());
    // the line's text may come before the scroll that centres it has ended
    const centred = (x) => Math.abs((x.top + x.bottom) / 2 - h / 2) <= 20;
    const rows = await until(async () => {
      const r = await rawRows(app());
      return r.some((x) => x.line === 1002 && x.text.includes("oops") && centred(x)) ? r : null;
    }, { what: "the error line, centred" });
    const error = rows.find((r) => r.line === 1002);
    assert.ok(error.error, "the error line is tinted");
    assert.deepEqual(rows.filter((r) => r.error).map((r) => r.line), [1002]);
    const tint = await app().execute(`return getComputedStyle(document.querySelector(".raw-error-line")).backgroundColor;`);
    assert.notEqual(tint, "rgba(0, 0, 0, 0)");
    await shootBothThemes(app(), "raw-parse-error");

    // go to line: "12abc" reads as 12, shown at the top; "abc" does nothing
    await app().type(".raw-goto-input", "12abc");
    await clickText(app(), ".raw-bar button", "Go");
    await until(async () => (await rawRows(app())).find((r) => r.line === 12 && Math.abs(r.top) < 2), { what: "line 12 at the top" });
    await app().execute(`const i = document.querySelector(".raw-goto-input"); i.select();`);
    await app().type(".raw-goto-input", "abc\uE007");
    await app().waitFor(`document.querySelector(".raw-goto-input").value === "abc"`);
    await settled(app());
    assert.ok((await rawRows(app())).find((r) => r.line === 12 && Math.abs(r.top) < 2));
  });

  it("grows wrapped rows without overlapping and offers the format buttons for JSON", async () => {
    const long = "word ".repeat(400);
    const file = app().writeTemp("long.json", JSON.stringify({ short: 1, long, after: [1, 2, 3] }, null, 2));
    await openFiles(app(), [file], 2);
    await setView(app(), "Raw");
    await app().waitFor(`${count(".raw-row .raw-line")} >= 5`);
    const buttons = await app().execute(`return [...document.querySelectorAll(".raw-bar button")].map((b) => b.textContent);`);
    assert.deepEqual(buttons, ["Wrap", "Go", "Copy pretty", "Minify", "Save…"]);
    // "Save…" writes the pretty-printed text to the chosen file
    const out = `${app().tmp}/saved-pretty.json`;
    app().setDialogs({ save: out });
    await clickText(app(), ".raw-bar button", "Save…");
    await until(() => existsSync(out) && readFileSync(out, "utf8").length > 0, { what: "the saved file" });
    await app().waitFor(`[...document.querySelectorAll(".raw-bar button")].some((b) => b.textContent === "Save…" && !b.disabled)`);
    assert.deepEqual(JSON.parse(readFileSync(out, "utf8")), { short: 1, long, after: [1, 2, 3] });
    assert.match(readFileSync(out, "utf8"), /^\{\n  "short": 1,\n/);
    app().setDialogs({});
    let rows = await rawRows(app());
    assert.ok(rows.every((r) => r.height === 20), JSON.stringify(rows.map((r) => r.height)));
    await clickText(app(), ".raw-bar button", "Wrap");
    // the rows below move down once the wrapped row has been measured
    const apart = (r) => r.every((x, i) => i === 0 || x.top >= r[i - 1].bottom - 0.5);
    rows = await until(async () => {
      const r = await rawRows(app());
      return r.find((x) => x.line === 3)?.height > 40 && apart(r) ? r : null;
    }, { what: "a wrapped row with no overlap" });
    assert.equal(rows.length, 9);
    await shootBothThemes(app(), "raw-wrapped");
  });

  it("reaches every line of a wrapped file longer than an element can be tall", async () => {
    // 2,000,063 lines: at 20 px a line that is 40 million px, past WebKit's cap of
    // about 33.5 million; every 1,000th line wraps, and so do the last 60
    const n = 2_000_000;
    const long = `"${"wrapped words ".repeat(40)}",\n`;
    const body = [];
    for (let i = 0; i < n; i += 1000) body.push(long + "1,\n".repeat(999));
    const file = app().writeTemp("two-million-lines.json", "[\n" + body.join("") + long.repeat(60) + "1\n]\n");
    await openFiles(app(), [file], 2);
    await setView(app(), "Raw");
    await app().waitFor(`${count(".raw-row .raw-line")} > 10`, { timeout: 20000 });
    await clickText(app(), ".raw-bar button", "Wrap");
    await app().waitFor(count(".raw.wrap"));
    const h = await areaHeight(app());
    // a line counts once its text has arrived (the file's last line is empty: the row above it must have text)
    const lineAt = (line, where) =>
      until(async () => {
        const all = await rawRows(app());
        const r = all.find((x) => x.line === line && (x.text.length > 0 || all.some((y) => y.line === line - 1 && y.text.length > 0)));
        if (!r) return null;
        if (where === "top" && Math.abs(r.top) < 2) return r;
        if (where === "centre" && Math.abs((r.top + r.bottom) / 2 - h / 2) <= 20) return r;
        if (where === "bottom" && Math.abs(r.bottom - h) < 2) return r;
        return null;
      }, { what: `line ${line} at the ${where}` });

    const last = Number(
      (await app().execute(`return [...document.querySelector(".statusbar").children].map((c) => c.textContent).find((t) => t.endsWith(" lines"));`))
        .replace(/\D/g, ""),
    );
    assert.ok(last >= n + 63, `line count ${last}`);
    // go to a line past the end: the last line, whole at the bottom, once the
    // wrapped lines above it have loaded and grown
    await app().execute(`const i = document.querySelector(".raw-goto-input"); i.focus(); i.select();`);
    await app().type(".raw-goto-input", String(last + 1));
    await clickText(app(), ".raw-bar button", "Go");
    await lineAt(last, "bottom");
    assert.ok((await rawRows(app())).find((r) => r.line === last - 3).height > 40, "the lines near the end wrap");

    // go to line: past the cap, at the top
    for (const line of [1_677_581, 1_999_002, 1_000_500]) {
      await app().execute(`const i = document.querySelector(".raw-goto-input"); i.focus(); i.select();`);
      await app().type(".raw-goto-input", String(line));
      await clickText(app(), ".raw-bar button", "Go");
      const row = await lineAt(line, "top");
      if (line === 1_999_002) assert.ok(row.height > 40, `a wrapped line grows: ${JSON.stringify(row)}`);
    }
    // the rows in sight follow one another without gaps or overlaps
    const rows = (await rawRows(app())).filter((r) => r.bottom > 0 && r.top < h);
    assert.ok(rows.every((r, i) => i === 0 || (Math.abs(r.top - rows[i - 1].bottom) < 1 && r.line === rows[i - 1].line + 1)), JSON.stringify(rows.slice(0, 5)));

    // a wheel notch moves a few lines, not thousands
    await app().execute(`document.querySelector(".raw-view .scroll").dispatchEvent(new WheelEvent("wheel", { deltaY: 60, bubbles: true, cancelable: true }));`);
    await lineAt(1_000_503, "top");

    // End shows the last line at the bottom
    await app().execute(`document.querySelector(".raw-view .scroll").focus();`);
    await app().keys(KEY.end);
    await lineAt(last, "bottom");
    // dragging the bar to its end shows the end too, and to its top the start
    await app().execute(`const s = document.querySelector(".raw-view .scroll"); s.scrollTop = 0;`);
    await lineAt(1, "top");
    await app().execute(`const s = document.querySelector(".raw-view .scroll"); s.scrollTop = s.scrollHeight;`);
    await lineAt(last, "bottom");
    await app().execute(`const s = document.querySelector(".raw-view .scroll"); s.scrollTop = s.scrollHeight / 2;`);
    // half way down the bar is half way through the file
    await until(async () => {
      const r = (await rawRows(app())).filter((x) => x.top >= 0 && x.text.length > 0);
      return r.length > 5 && Math.abs(r[0].line - n / 2) < n / 50 ? r[0] : null;
    }, { what: "lines half way through the file" });
    await shootBothThemes(app(), "raw-wrapped-long");
    await clickText(app(), ".raw-bar button", "Wrap");
  });

  it("shows a JSON Lines table, toggles a 13th field and opens a row's raw line", async () => {
    const file = app().writeTemp("records.jsonl", jsonLines(400, 13, { invalidAt: [3] }));
    await openFiles(app(), [file], 4);
    await app().waitFor(`${textOf(".viewbar [role=tab][aria-selected=true]")} === "Records"`);
    await app().waitFor(`${count(".jsonl-th")} === 12 && ${count(".jsonl-row .jsonl-td")} > 12`);
    const bar = await app().waitFor(`(${textOf(".jsonl-count")} || "").includes("invalid") && ${textOf(".jsonl-count")}`);
    assert.equal(bar, "400 records · 1 invalid");
    const toggles = await app().execute(`return [...document.querySelectorAll(".jsonl-cols button")].map((b) => [b.textContent, b.classList.contains("on"), b.title]);`);
    assert.equal(toggles.length, 13);
    assert.deepEqual(toggles[0], ["f01", true, "399 records"]);
    assert.deepEqual(toggles[12], ["f13", false, "399 records"]);
    assert.deepEqual(await app().execute(`return ${texts(".jsonl-th")};`), toggles.slice(0, 12).map((t) => t[0]));
    const invalid = await app().execute(`return [...document.querySelectorAll(".jsonl-row.invalid .jsonl-idx")].map((e) => e.textContent);`);
    assert.deepEqual(invalid, ["3"]);
    await shootBothThemes(app(), "records");

    await clickText(app(), ".jsonl-cols button", "f13");
    await app().waitFor(`${count(".jsonl-th")} === 13`);
    assert.equal((await app().execute(`return ${texts(".jsonl-th")};`)).at(-1), "f13");
    await app().waitFor(`[...document.querySelectorAll(".jsonl-row")].some((r) => r.querySelector(".jsonl-idx").textContent === "0" && r.lastElementChild.textContent === "r0c13")`);
    // the header follows the rows sideways
    await app().execute(`document.querySelector(".jsonl-scroll").scrollLeft = 900;`);
    await until(() =>
      app().execute(`const th = document.querySelectorAll(".jsonl-th")[7].getBoundingClientRect().left;
        const td = document.querySelector(".jsonl-row").querySelectorAll(".jsonl-td")[7].getBoundingClientRect().left;
        return Math.abs(th - td) < 1;`),
      { what: "the header over its column" },
    );
    await app().execute(`document.querySelector(".jsonl-scroll").scrollLeft = 0;`);

    // a row further down (second page of the cache) leads to its raw line, centred
    await app().execute(`document.querySelector(".jsonl-scroll").scrollTop = 300 * 24;`);
    await app().waitFor(`[...document.querySelectorAll(".jsonl-row .jsonl-idx")].some((e) => e.textContent === "310")`);
    await app().execute(`[...document.querySelectorAll(".jsonl-row")].find((r) => r.querySelector(".jsonl-idx").textContent === "310").click();`);
    await app().waitFor(`${textOf(".viewbar [role=tab][aria-selected=true]")} === "Raw"`);
    const row = await until(async () => {
      const r = (await rawRows(app())).find((x) => x.line === 311 && x.text.startsWith('{"f01":310,'));
      return r && Math.abs((r.top + r.bottom) / 2 - (await areaHeight(app())) / 2) <= 20 ? r : null;
    }, { what: "line 311 centred" });
    assert.ok(row);
    await activateTab(app(), "records.jsonl");
  });
});
