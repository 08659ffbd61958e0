// Speed and memory figures of the views on the real program, printed as
// FIGURE lines (nothing is asserted). Not a CTest test: it writes about 1.3 GB
// of generated files into a temporary folder and runs for a few minutes.
//
//   TESSARY_E2E_BINARY=build/bin/tessary-e2e \
//     xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" node ui/e2e/perf/views.perf.mjs [case ...]
//
// Cases: scroll (10 million rows), open1g, opentimes (click to first rows for
// 65 KB, 64 MB and 1 GB files), search256, diff20k, save256,
// lists (20,000 search hits and 5,000 query rows), wrapend (the end of a 1 GB
// JSON Lines file whose lines all wrap); all by default.
// TESSARY_PERF_DIR chooses where the generated files go (default: the system's temporary folder).
import { createWriteStream, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { App } from "../lib/harness.mjs";
import { KEY, count, fill, openFiles, sleep, textOf, until } from "../lib/views.mjs";

const cases = process.argv.slice(2);
const want = (name) => cases.length === 0 || cases.includes(name);
const dir = mkdtempSync(join(process.env.TESSARY_PERF_DIR ?? tmpdir(), "tessary-perf-"));
const figure = (name, value, note = "") => console.log(`FIGURE ${name}=${value}${note ? ` (${note})` : ""}`);
const pct = (list, p) => {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

/** Writes a file from chunks produced by gen(write) without holding it in memory. */
async function writeBig(name, gen) {
  const file = join(dir, name);
  const out = createWriteStream(file);
  let pending = [];
  let size = 0;
  const write = async (text) => {
    pending.push(text);
    size += text.length;
    if (size > 1 << 22) {
      if (!out.write(pending.join(""))) await new Promise((r) => out.once("drain", r));
      pending = [];
      size = 0;
    }
  };
  await gen(write);
  out.end(pending.join(""));
  await new Promise((r) => out.once("finish", r));
  return file;
}

/** Counts the page's commands by name (the channel's postMessage, wrapped). */
async function countCommands(app) {
  await app.execute(`
    if (window.__perfCounts) return;
    window.__perfCounts = {};
    const handler = window.webkit.messageHandlers.tessary;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (m) => { window.__perfCounts[m.cmd] = (window.__perfCounts[m.cmd] || 0) + 1; return post(m); };`);
}
const commandCounts = (app) => app.execute(`const c = window.__perfCounts; window.__perfCounts = {}; return c;`);

/** Records each command's send and answer times (page clock) from now on. */
async function timeCommands(app) {
  await app.driver.request("POST", `/session/${app.sessionId}/timeouts`, { script: 900000 });
  await app.execute(`
    window.__perfLog = [];
    if (window.__perfTimed) return;
    window.__perfTimed = true;
    const handler = window.webkit.messageHandlers.tessary;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (m) => {
      const e = { cmd: m.cmd, sent: performance.now(), answered: null, bytes: null };
      window.__perfLog.push(e);
      return post(m).then((r) => { e.answered = performance.now(); e.bytes = r.length; return r; },
                          (err) => { e.answered = performance.now(); throw err; });
    };`);
}
/** The commands since t0 (page clock), as "cmd +sent..answered ms (bytes)". */
async function commandTimeline(app, t0) {
  const log = await app.execute(`return window.__perfLog;`);
  return log
    .filter((e) => e.sent >= t0 - 1)
    .map((e) => `${e.cmd} +${(e.sent - t0).toFixed(0)}..${e.answered === null ? "?" : (e.answered - t0).toFixed(0)}${e.bytes ? ` (${e.bytes} B)` : ""}`)
    .join(", ");
}

/** Resident memory (kB) of the web content processes started for this session. */
function webProcessRss(app) {
  let total = 0;
  const children = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").split(/\s+/).filter(Boolean).map(Number);
    } catch {
      return [];
    }
  };
  const walk = (pid) => {
    for (const c of children(pid)) {
      try {
        const status = readFileSync(`/proc/${c}/status`, "utf8");
        if (/^Name:\s*WebKitWebProces/m.test(status)) total += Number(/VmRSS:\s*(\d+)/.exec(status)?.[1] ?? 0);
      } catch {
        // gone
      }
      walk(c);
    }
  };
  walk(app.driverProcess.pid);
  return total;
}

/**
 * ~1 GiB of records with a 900-byte text each (three nodes a record), or
 * with dense set records of 45 bytes (about 70 million nodes).
 */
async function writeGigabyte(name, dense = false) {
  const text = dense ? "abcdefghijklmnopqrst" : "lorem ipsum dolor sit amet ".repeat(34).slice(0, 900);
  const records = Math.ceil((1 << 30) / (dense ? 45 : 930));
  const file = await writeBig(name, async (write) => {
    await write("[\n");
    for (let i = 0; i < records; i++) await write(`{"i":${i},"t":"${text}"}${i + 1 < records ? "," : ""}\n`);
    await write("]\n");
  });
  return { file, records };
}

const OPEN_BUTTON = 'button[title="Open file (⌘/Ctrl+O)"]';

/**
 * Clicks Open with the scripted dialog answering file; the ms (page clock,
 * also left in window.__t0 as the start) to the frame after the first rows
 * matching css are drawn, or null after limitMs. window.__perfFrames keeps
 * the animation frames meanwhile and window.__perfRowsInPage when the first
 * such row entered the page (ms after the click): a gap between the two says
 * the page waited for the engine to draw, not for a command.
 */
async function clickOpenToRows(app, file, css, limitMs) {
  app.setDialogs({ open: [file] });
  await timeCommands(app);
  return app.executeAsync(
    `const [button, css, limit, done] = arguments;
     const t0 = performance.now();
     window.__t0 = t0;
     // the frames drawn meanwhile and when the first row entered the page (ms after the click)
     const frames = (window.__perfFrames = []);
     window.__perfRowsInPage = null;
     const seen = new MutationObserver(() => {
       if (window.__perfRowsInPage === null && document.querySelector(css)) {
         window.__perfRowsInPage = performance.now() - t0;
         seen.disconnect();
       }
     });
     seen.observe(document.body, { childList: true, subtree: true });
     document.querySelector(button).click();
     const poll = (now) => {
       if (now !== undefined) frames.push(now - t0);
       const finish = (ms) => {
         seen.disconnect();
         done(ms);
       };
       if (document.querySelector(css)) requestAnimationFrame((at) => { frames.push(at - t0); finish(performance.now() - t0); });
       else if (performance.now() - t0 > limit) finish(null);
       else requestAnimationFrame(poll);
     };
     requestAnimationFrame(poll);`,
    [OPEN_BUTTON, css, limitMs],
  );
}

/** An event of a public activity feed, about 1.1 KB as text: the shape of a small real document. */
function feedEvent(i) {
  return {
    id: String(2489651045 + i),
    type: ["PushEvent", "CreateEvent", "WatchEvent", "IssuesEvent"][i % 4],
    actor: { id: 665991 + i, login: `user${i}`, gravatar_id: "", url: `https://api.example.com/users/user${i}`, avatar_url: `https://avatars.example.com/u/${665991 + i}?` },
    repo: { id: 28688495 + i, name: `user${i}/project-${i % 7}`, url: `https://api.example.com/repos/user${i}/project-${i % 7}` },
    payload: {
      push_id: 536863970 + i, size: 1 + (i % 3), distinct_size: 1, ref: "refs/heads/master",
      head: "ec26c3e57ca3a959ca5aad62de7213c562f8c821", before: "20b10e3a605bd177efa5d08d0b43c5c28a4b7f62",
      commits: [{ sha: "6b9d6d5ea8f40a4f0c2a0d5f1cbd9bf2e9cd50e2", author: { email: `user${i}@example.com`, name: `User ${i}` }, message: `Fix the parser for case ${i}`, distinct: true, url: `https://api.example.com/repos/user${i}/commits/6b9d6d5` }],
    },
    public: true,
    created_at: "2015-01-01T15:00:00Z",
  };
}

async function openTimesCase() {
  // Click on Open (scripted dialog) to the first tree rows drawn, for a small
  // document (~65 KB: the first open after the program starts, then a few
  // more), a 64 MB one and a 1 GB one; beside each, the open_document command
  // alone (sent to answered, page clock) in the same window.
  const small = [];
  for (let k = 0; k < 9; k++) {
    const events = [];
    for (let i = 0; events.length < 68; i++) events.push(feedEvent(k * 100 + i));
    small.push(await writeBig(`events-${k}.json`, async (write) => write(JSON.stringify(events, null, 1))));
  }
  // TESSARY_PERF_OPEN_SMALL=1: the small document only
  const smallOnly = process.env.TESSARY_PERF_OPEN_SMALL === "1";
  const mid = smallOnly ? null : await writeBig("sixty-four-megabytes.json", async (write) => {
    await write("[\n");
    for (let i = 0, size = 0; size < 64 * 2 ** 20; i++) {
      const text = JSON.stringify(feedEvent(i));
      size += text.length + 2;
      await write(`${i ? ",\n" : ""}${text}`);
    }
    await write("\n]\n");
  });
  const big = smallOnly ? null : (await writeGigabyte("one-gigabyte-opens.json")).file;
  const measure = async (app, file) => {
    const r = await clickOpenToRows(app, file, ".tree [role=treeitem]", 120000);
    const log = await app.execute(`return window.__perfLog;`);
    const open = log.find((e) => e.cmd === "open_document");
    const sent = await commandTimeline(app, await app.execute("return window.__t0;"));
    const [frames, inPage] = await app.execute("return [window.__perfFrames, window.__perfRowsInPage];");
    // close the tab again: the next open starts from the empty screen
    await app.keys(KEY.control, "w");
    await app.waitFor(`${count(".tab")} === 0`, { timeout: 60000 });
    const drawn = `rows in the page +${inPage === null ? "?" : inPage.toFixed(0)}; frames ${frames.map((f) => `+${f.toFixed(0)}`).join(" ")}`;
    return { ms: r, open: open && open.answered !== null ? open.answered - open.sent : null, sent, drawn };
  };
  const report = (name, runs, note) => {
    const ms = runs.map((r) => r.ms);
    const opens = runs.map((r) => r.open);
    const ratio = runs.map((r) => (r.ms !== null && r.open ? r.ms / r.open : null));
    figure(name, ms.map((v) => (v === null ? "timeout" : v.toFixed(0))).join(" "), note);
    figure(`${name}_open_document_ms`, opens.map((v) => (v === null ? "?" : v.toFixed(0))).join(" "));
    if (ratio.every((v) => v !== null)) figure(`${name}_ratio`, ratio.map((v) => v.toFixed(2)).join(" "), "click to rows / open_document");
    console.log(`  commands (ms after the click, last run): ${runs[runs.length - 1].sent}`);
    console.log(`  ${runs[runs.length - 1].drawn}`);
  };
  console.log(`  load ${readFileSync("/proc/loadavg", "utf8").trim()}`);
  let app = await App.launch();
  try {
    await app.waitFor(count(OPEN_BUTTON), { timeout: 10000 });
    const runs = [];
    for (const f of small) runs.push(await measure(app, f));
    report("open_65KB_first_after_start_ms", runs.slice(0, 1), `${statSync(small[0]).size} B; the first open after the program starts`);
    report("open_65KB_first_rows_ms", runs.slice(1), "eight further opens; goal 100 on a quiet machine");
    if (smallOnly) return;
    const midRuns = [];
    for (let i = 0; i < 3; i++) midRuns.push(await measure(app, mid));
    report("open_64MB_first_rows_ms", midRuns, `${(statSync(mid).size / 2 ** 20).toFixed(1)} MiB; goal 1.2 × open_document`);
    const bigRuns = [];
    for (let i = 0; i < 2; i++) bigRuns.push(await measure(app, big));
    report("open_1GB_click_to_rows_ms", bigRuns, `${(statSync(big).size / 2 ** 30).toFixed(2)} GiB; goal 1.2 × open_document`);
  } finally {
    await app.quit();
    for (const f of [...small, mid, big]) if (f) rmSync(f, { force: true });
  }
  console.log(`  load ${readFileSync("/proc/loadavg", "utf8").trim()}`);
}

async function scrollCase() {
  // TESSARY_PERF_TREE_ROWS: the array's length (default ten million)
  const rows = Number(process.env.TESSARY_PERF_TREE_ROWS ?? 10_000_000);
  const tag = `tree_${Math.round(rows / 1e6)}M`;
  const file = await writeBig("ten-million.json", async (write) => {
    await write("[");
    for (let i = 0; i < rows - 1; i += 100_000) await write("0,".repeat(Math.min(100_000, rows - 1 - i)));
    await write("0]");
  });
  const app = await App.launch();
  try {
    await openFiles(app, [file], 1);
    await app.waitFor(`document.querySelector(".tree [role=treeitem]")`, { timeout: 60000 });
    await app.execute(`[...document.querySelectorAll(".tree-bar button")].find((b) => b.textContent === "Expand all").click();`);
    await until(() => app.execute(`return document.querySelector(".tree").scrollHeight > 1e6;`), { timeout: 60000 });
    await sleep(500);
    await app.driver.request("POST", `/session/${app.sessionId}/timeouts`, { script: 900000 });
    await countCommands(app);
    await commandCounts(app);
    const rssStart = webProcessRss(app);
    const idle = await app.executeAsync(`const done = arguments[0]; const t0 = performance.now(); let n = 0;
      const f = () => { n++; if (performance.now() - t0 < 2000) requestAnimationFrame(f); else done(n / ((performance.now() - t0) / 1000)); };
      requestAnimationFrame(f);`);

    // One step per frame: the scroll, the list's own scroll handler (it draws
    // synchronously) and a layout, timed inside the frame; and the time from
    // frame to frame. A pass goes from the top to the bottom in `steps` steps.
    const pass = (steps, rowsPerStep) =>
      app.executeAsync(
        `const [steps, rowsPerStep, done] = arguments;
         const el = document.querySelector(".tree");
         const total = ${rows + 1};
         const work = [], gaps = [], pendingSeen = [];
         let i = 0, last = null;
         const frame = (ts) => {
           if (last !== null) gaps.push(ts - last);
           last = ts;
           const t0 = performance.now();
           const row = Math.min(total - 1, i * rowsPerStep);
           el.scrollTop = (row / (total - 1)) * (el.scrollHeight - el.clientHeight);
           el.dispatchEvent(new Event("scroll"));
           void el.querySelector(".tree-rows").offsetHeight;
           work.push(performance.now() - t0);
           pendingSeen.push(el.querySelectorAll(".tree-pending").length);
           if (++i <= steps) requestAnimationFrame(frame);
           else done({ work, gaps, pendingFrames: pendingSeen.filter((n) => n > 0).length, nodes: document.getElementsByTagName("*").length });
         };
         requestAnimationFrame(frame);`,
        [steps, rowsPerStep],
      );

    // smooth: 100 rows a frame over the first 20,000 rows, the middle and the end
    const smooth = { work: [], gaps: [], pendingFrames: 0 };
    let smoothRows = 0;
    let smoothRequests = 0;
    for (const startRow of [0, rows / 2, rows - 20_000]) {
      await app.execute(
        `const el = document.querySelector(".tree"); el.scrollTop = (arguments[0] / ${rows}) * (el.scrollHeight - el.clientHeight);`,
        [startRow],
      );
      await sleep(400);
      await commandCounts(app);
      const r = await app.executeAsync(
        `const [startRow, done] = arguments;
         const el = document.querySelector(".tree");
         const total = ${rows + 1};
         const work = [], gaps = [];
         let i = 0, last = null, pendingFrames = 0;
         const frame = (ts) => {
           if (last !== null) gaps.push(ts - last);
           last = ts;
           const t0 = performance.now();
           el.scrollTop = ((startRow + i * 100) / (total - 1)) * (el.scrollHeight - el.clientHeight);
           el.dispatchEvent(new Event("scroll"));
           void el.querySelector(".tree-rows").offsetHeight;
           work.push(performance.now() - t0);
           if (el.querySelector(".tree-pending")) pendingFrames++;
           if (++i <= 200) requestAnimationFrame(frame);
           else done({ work, gaps, pendingFrames });
         };
         requestAnimationFrame(frame);`,
        [startRow],
      );
      await sleep(300);
      const c = await commandCounts(app);
      smoothRequests += c.get_tree_window ?? 0;
      smoothRows += 200 * 100;
      smooth.work.push(...r.work);
      smooth.gaps.push(...r.gaps);
      smooth.pendingFrames += r.pendingFrames;
    }
    figure(`${tag}_smooth_frame_work_p95_ms`, pct(smooth.work, 95).toFixed(2), "scroll + draw + layout per frame, 100 rows a frame, 600 frames at the top, middle and end; goal < 16");
    figure(`${tag}_smooth_frame_interval_p95_ms`, pct(smooth.gaps, 95).toFixed(1), "frame to frame, 16.7 at 60 Hz means no frame dropped");
    figure(`${tag}_smooth_window_requests`, smoothRequests, `${smoothRows} rows passed, ${(smoothRows / Math.max(1, smoothRequests)).toFixed(0)} rows a request; goal about 200`);
    figure(`${tag}_smooth_frames_with_placeholders`, smooth.pendingFrames, "of 600");
    const rssSmooth = webProcessRss(app);
    // the same rows twice more: all cached, so nothing new should stay in memory
    const rssRepeats = [];
    for (let repeat = 0; repeat < 2; repeat++) {
    for (const startRow of [0, rows / 2, rows - 20_000]) {
      await app.execute(
        `const el = document.querySelector(".tree"); el.scrollTop = (arguments[0] / ${rows}) * (el.scrollHeight - el.clientHeight);`,
        [startRow],
      );
      await sleep(300);
      await app.executeAsync(
        `const [startRow, done] = arguments;
         const el = document.querySelector(".tree");
         let i = 0;
         const frame = () => {
           el.scrollTop = ((startRow + i * 100) / ${rows}) * (el.scrollHeight - el.clientHeight);
           if (++i <= 200) requestAnimationFrame(frame); else done();
         };
         requestAnimationFrame(frame);`,
        [startRow],
      );
    }
    await sleep(500);
    rssRepeats.push(webProcessRss(app));
    }
    const repeatRequests = (await commandCounts(app)).get_tree_window ?? 0;

    // the display's own cost: a plain list of 40 rows changed and scrolled a frame at a time
    const baseline = await app.executeAsync(
      `const done = arguments[0];
       const box = document.createElement("div");
       box.style.cssText = "position:fixed;inset:0;overflow:auto;z-index:9999;background:#111;color:#ddd;font:13px monospace";
       const inner = document.createElement("div");
       inner.style.cssText = "position:relative;height:10000000px";
       box.appendChild(inner);
       document.body.appendChild(box);
       const gaps = [];
       let i = 0, last = null;
       const frame = (ts) => {
         if (last !== null) gaps.push(ts - last);
         last = ts;
         box.scrollTop = i * 2200;
         inner.replaceChildren(...Array.from({ length: 40 }, (_, k) => {
           const d = document.createElement("div");
           d.style.cssText = "position:absolute;left:0;right:0;height:22px;top:" + (i * 2200 + k * 22) + "px";
           d.textContent = (i * 100 + k) + ": 0";
           return d;
         }));
         if (++i <= 200) requestAnimationFrame(frame); else { box.remove(); done(gaps); }
       };
       requestAnimationFrame(frame);`,
    );

    // scroll stops near the end: frames from the stop until no placeholder is left
    const stops = await app.executeAsync(
      `const done = arguments[0];
       const el = document.querySelector(".tree");
       const total = ${rows + 1};
       const out = [];
       let k = 0;
       const jump = () => {
         if (k === 20) { done(out); return; }
         const row = Math.floor(total * (0.95 + 0.05 * ((k * 7919) % 20) / 20));
         k++;
         el.scrollTop = (row / (total - 1)) * (el.scrollHeight - el.clientHeight);
         let frames = 0;
         const t0 = performance.now();
         const check = () => {
           frames++;
           // drawn: no placeholder, and the rows are those of the new place
           const here = [...el.querySelectorAll(".tree-index")].some((e) => Math.abs(Number(e.textContent) - (row - 1)) < 60);
           if ((here && !el.querySelector(".tree-pending")) || frames > 600) { out.push([frames, performance.now() - t0]); setTimeout(jump, 50); }
           else requestAnimationFrame(check);
         };
         requestAnimationFrame(check);
       };
       jump();`,
    );
    const stopFrames = stops.map((x) => x[0]);
    const stopMs = stops.map((x) => x[1]);
    figure(`${tag}_end_stop_to_rows`, `median ${pct(stopFrames, 50)} frames / ${pct(stopMs, 50).toFixed(0)} ms, max ${Math.max(...stopFrames)} frames / ${Math.max(...stopMs).toFixed(0)} ms`, "20 scroll stops in the last 5 %: from the stop until every row in sight is drawn; goal 1 frame");

    await app.execute(`document.querySelector(".tree").scrollTop = 0;`);
    await sleep(400);
    await commandCounts(app);
    const full = await pass(500, rows / 500);
    await sleep(300);
    const fullRequests = (await commandCounts(app)).get_tree_window ?? 0;
    const rssEnd = webProcessRss(app);
    const lastRow = await app.execute(
      `return [...document.querySelectorAll(".tree .tree-index")].map((e) => Number(e.textContent)).reduce((a, b) => Math.max(a, b), -1);`,
    );

    figure(`${tag}_full_pass_frame_work_p95_ms`, pct(full.work, 95).toFixed(2), "top to bottom in 500 steps of 20,000 rows");
    figure(`${tag}_full_pass_frame_interval_p95_ms`, pct(full.gaps, 95).toFixed(1));
    figure(`${tag}_full_pass_window_requests`, fullRequests, "500 steps, each lands on rows not loaded yet");
    figure("idle_animation_frames_per_s", idle.toFixed(1), "the display's own frame rate with nothing changing (software rendering under Xvfb)");
    figure(`${tag}_last_row_reached`, lastRow === rows - 1 ? "yes" : `no (${lastRow})`);
    figure(`${tag}_dom_elements_after_pass`, full.nodes);
    figure("baseline_plain_list_frame_interval_p95_ms", pct(baseline, 95).toFixed(1), "40 plain rows redrawn and scrolled each frame, no application code: the display's floor");
    figure(`${tag}_repeat_pass_window_requests`, repeatRequests, "the smooth passes twice more over cached rows");
    figure("web_process_rss_repeat_passes_mb", [rssSmooth, ...rssRepeats].map((v) => (v / 1024).toFixed(0)).join(" -> "), "the smooth passes twice more over cached rows only");
    figure("web_process_rss_mb", `${(rssStart / 1024).toFixed(0)} -> ${(rssSmooth / 1024).toFixed(0)} -> ${(rssEnd / 1024).toFixed(0)}`, "before scrolling, after the smooth passes, after the full pass");
  } finally {
    await app.quit();
    rmSync(file, { force: true });
  }
}

async function open1gCase() {
  // TESSARY_PERF_OPEN_DENSE=1: records of 45 bytes (about 70 million nodes)
  const dense = process.env.TESSARY_PERF_OPEN_DENSE === "1";
  const { file, records } = await writeGigabyte("one-gigabyte.json", dense);
  const size = statSync(file).size;
  const app = await App.launch();
  try {
    await app.waitFor(count(OPEN_BUTTON), { timeout: 10000 });
    const r = { ms: await clickOpenToRows(app, file, ".tree [role=treeitem] .tree-index", 60000) };
    console.log(`  commands (ms after the click): ${await commandTimeline(app, await app.execute("return window.__t0;"))}`);
    figure("open_1GB_first_rows_ms", r.ms === null ? "timeout" : r.ms.toFixed(0), `${(size / 2 ** 30).toFixed(2)} GiB, ${records} ${dense ? "dense " : ""}records; from the Open click (scripted dialog) to the first element rows drawn; goal < 2000`);
  } finally {
    await app.quit();
    rmSync(file, { force: true });
  }
}

async function search256Case() {
  // ~256 MiB of records, 1,000 of them with the word searched for
  const filler = "abcdefghij klmnopqrst uvwxyz ".repeat(8);
  const records = Math.ceil((256 << 20) / 260);
  const every = Math.floor(records / 1000);
  const file = await writeBig("search-256.json", async (write) => {
    await write('{"records":[\n');
    for (let i = 0; i < records; i++) {
      const s = i % every === every - 1 && i < every * 1000 ? `needle ${filler}` : filler;
      await write(`{"id":${i},"text":"${s}"}${i + 1 < records ? "," : ""}\n`);
    }
    await write("]}\n");
  });
  const size = statSync(file).size;
  const app = await App.launch();
  try {
    await openFiles(app, [file], 1);
    await app.waitFor(`document.querySelector(".tree [role=treeitem]")`, { timeout: 60000 });
    await app.execute(`document.querySelector('button[title="Search (⌘/Ctrl+F)"]').click();`);
    await app.waitFor(count(".search-panel input"));
    await fill(app, ".search-panel input", "needle");
    await timeCommands(app);
    await app.execute(`
      window.__enterAt = null;
      document.querySelector(".search-panel input").addEventListener("keydown", (e) => { if (e.key === "Enter") window.__enterAt = performance.now(); }, { capture: true });`);
    const done = app.executeAsync(
      `const done = arguments[0];
       let listAt = null;
       const poll = () => {
         const t0 = window.__enterAt;
         if (t0 !== null) {
           if (listAt === null && document.querySelector(".search-count")?.textContent === "1/1000" && document.querySelector(".search-results .search-hit")) listAt = performance.now();
           const sel = document.querySelector(".tree [role=treeitem][aria-selected=true]");
           const tree = document.querySelector(".tree");
           if (listAt !== null && sel && sel.querySelector(".tree-key")?.textContent === "text" && sel.textContent.includes("needle")) {
             const a = tree.getBoundingClientRect(), b = sel.getBoundingClientRect();
             if (b.top >= a.top && b.bottom <= a.bottom) {
               requestAnimationFrame(() => done({ list: listAt - t0, reveal: performance.now() - t0, counter: document.querySelector(".search-count").textContent, duration: document.querySelector(".search-meta")?.textContent }));
               return;
             }
           }
           if (performance.now() - t0 > 60000) { done(null); return; }
         }
         requestAnimationFrame(poll);
       };
       requestAnimationFrame(poll);`,
    );
    await app.keys(KEY.enter);
    const r = await done;
    if (!r) figure("search_256MB_reveal_ms", "timeout");
    else {
      figure("search_256MB_list_ms", r.list.toFixed(0), `${(size / 2 ** 20).toFixed(0)} MiB; Enter to the list of ${r.counter.split("/")[1]} hits drawn; backend search ${r.duration}`);
      figure("search_256MB_first_hit_revealed_ms", r.reveal.toFixed(0), "Enter to the first hit selected and on screen in the tree; goal < 1000");
      console.log(`  commands (ms after Enter): ${await commandTimeline(app, await app.execute("return window.__enterAt;"))}`);
    }
  } finally {
    await app.quit();
    rmSync(file, { force: true });
  }
}

async function diff20kCase() {
  const n = 20_000;
  const left = await writeBig("diff-left.json", async (w) => w(JSON.stringify({ v: Array.from({ length: n }, (_, i) => ({ k: i, s: `left ${i}` })) }, null, 1)));
  const right = await writeBig("diff-right.json", async (w) => w(JSON.stringify({ v: Array.from({ length: n }, (_, i) => ({ k: i, s: `right ${i}` })) }, null, 1)));
  const app = await App.launch();
  try {
    const probe = await app.invoke("run_diff", { leftId: 4294967295, rightId: 4294967295, mode: { mode: "by_index" } });
    if (!probe.ok && /not found/.test(probe.error)) {
      figure("diff_20k_draw_ms", "skipped (no run_diff in this build)");
      return;
    }
    await openFiles(app, [left, right], 2);
    await app.execute(`[...document.querySelectorAll(".viewbar [role=tab]")].find((b) => b.textContent === "Diff").click();`);
    await app.waitFor(count(".diff-bar"));
    await timeCommands(app);
    const r = await app.executeAsync(
      `const done = arguments[0];
       const t0 = performance.now();
       window.__t0 = t0;
       [...document.querySelectorAll(".diff-bar button")].find((b) => b.textContent === "Compare").click();
       // The list is on screen when the chips show the counts and the first
       // rows are drawn (the list holds the rows in sight, not all of them).
       const poll = () => {
         const rows = document.querySelectorAll(".diff-row").length;
         if (rows > 0 && document.querySelector(".diff-chip")) {
           const drawn = performance.now();
           void document.querySelector(".diff-results").scrollHeight;
           requestAnimationFrame(() => done({ rows, drawn: drawn - t0, painted: performance.now() - t0,
             height: document.querySelector(".diff-results").scrollHeight,
             chips: [...document.querySelectorAll(".diff-chip")].map((c) => c.textContent), truncated: !!document.querySelector(".diff-truncated") }));
         } else if (performance.now() - t0 > 60000) done({ rows, drawn: null });
         else requestAnimationFrame(poll);
       };
       requestAnimationFrame(poll);`,
    );
    // A chip toggle: "Changed" off (the list empties) and on again (the rows come back).
    const toggle = (wantRows) =>
      app.executeAsync(
        `const [wantRows, done] = arguments;
         const chip = [...document.querySelectorAll(".diff-chip")].find((c) => c.textContent.startsWith("Changed"));
         const t0 = performance.now();
         chip.click();
         const poll = () => {
           const rows = document.querySelectorAll(".diff-row").length;
           if (wantRows ? rows > 0 : rows === 0) requestAnimationFrame(() => done(performance.now() - t0));
           else if (performance.now() - t0 > 60000) done(null);
           else requestAnimationFrame(poll);
         };
         requestAnimationFrame(poll);`,
        [wantRows],
      );
    const off = await toggle(false);
    const on = await toggle(true);
    console.log(`  commands (ms after the click): ${await commandTimeline(app, await app.execute("return window.__t0;"))}`);
    if (r.drawn === null) figure("diff_20k_draw_ms", `timeout (${r.rows} rows)`);
    else {
      figure("diff_20k_rows_in_dom_ms", r.drawn.toFixed(0), `Compare click to the first ${r.rows} rows in the page, list ${r.height} px high (${r.chips.join(", ")}${r.truncated ? ", truncated" : ""})`);
      figure("diff_20k_drawn_ms", r.painted.toFixed(0), "to the frame after; goal < 1000");
      figure("diff_20k_chip_off_ms", off === null ? "timeout" : off.toFixed(0), "a chip toggled off to the frame after; goal < 200");
      figure("diff_20k_chip_on_ms", on === null ? "timeout" : on.toFixed(0), "and on again; goal < 200");
    }
  } finally {
    await app.quit();
    rmSync(left, { force: true });
    rmSync(right, { force: true });
  }
}

async function save256Case() {
  // ~256 MiB written pretty-printed (two-space indents, one member a line)
  const record = (i) => `  {\n    "id": ${i},\n    "name": "record number ${i}",\n    "tags": [\n      "a",\n      "b"\n    ]\n  }`;
  const records = Math.ceil((256 << 20) / (record(1_000_000).length + 2));
  const file = await writeBig("save-256.json", async (write) => {
    await write("[\n");
    for (let i = 0; i < records; i++) await write(`${record(i)}${i + 1 < records ? "," : ""}\n`);
    await write("]\n");
  });
  const size = statSync(file).size;
  const out = join(dir, "saved-256.json");
  const app = await App.launch({ configFiles: { "settings.json": { queryLimitMb: 2048 } } });
  try {
    await openFiles(app, [file], 1);
    app.setDialogs({ save: out });
    await app.waitFor(`document.querySelector(".tree [role=treeitem]")`, { timeout: 120000 });
    await app.execute(`[...document.querySelectorAll(".viewbar [role=tab]")].find((b) => b.textContent === "Raw").click();`);
    await app.waitFor(`[...document.querySelectorAll(".raw-bar button")].some((b) => b.title === "Save formatted JSON to a file")`);
    await timeCommands(app);
    const r = await app.executeAsync(
      `const done = arguments[0];
       const button = () => [...document.querySelectorAll(".raw-bar button")].find((b) => b.title === "Save formatted JSON to a file");
       const t0 = performance.now();
       window.__t0 = t0;
       button().click();
       let shownAt = null;
       const poll = () => {
         const b = button();
         if (shownAt === null && (b.disabled || /Saving/.test(b.textContent))) shownAt = performance.now();
         const log = window.__perfLog.find((e) => e.cmd === "format_document" || e.cmd === "save_text");
         if (log && log.answered !== null && shownAt !== null && !b.disabled) done({ total: performance.now() - t0, shown: shownAt - t0 });
         else if (performance.now() - t0 > 300000) done(null);
         else setTimeout(poll, 20);
       };
       poll();`,
    );
    if (!r) figure("save_256MB_ms", "timeout");
    else {
      figure("save_256MB_ms", r.total.toFixed(0), `${(size / 2 ** 20).toFixed(0)} MiB pretty-printed; Save… click to the save written; goal < 5000`);
      figure("save_256MB_busy_shown_ms", r.shown === null ? "never" : r.shown.toFixed(0), "click to the button showing the save running");
      console.log(`  saved ${existsSync(out) ? statSync(out).size : "nothing"} B`);
    }
    console.log(`  commands (ms after the click): ${await commandTimeline(app, await app.execute("return window.__t0;"))}`);
  } finally {
    await app.quit();
    rmSync(file, { force: true });
    rmSync(out, { force: true });
  }
}

/**
 * Runs start inside the page (a script that waits for its answer keeps the
 * driver from sending keys meanwhile), waits for the answer of the command
 * `cmd` sent from then on and then for ready() to hold; answers the time from the answer to the frame
 * after ready, the longest frame gap in between (the window frozen) and the
 * elements in the page.
 */
function afterAnswer(app, cmd, start, ready) {
  return app.executeAsync(
    `const [cmd, done] = arguments;
     const ready = ${ready};
     const t0 = performance.now();
     ${start};
     let last = t0, longest = 0;
     const poll = () => {
       const now = performance.now();
       longest = Math.max(longest, now - last);
       last = now;
       const e = window.__perfLog.find((x) => x.cmd === cmd && x.sent >= t0 - 1);
       if (e && e.answered !== null && ready()) {
         requestAnimationFrame(() => {
           const end = performance.now();
           done({ ms: end - e.answered, backend: e.answered - e.sent, frozen: Math.max(longest, end - last), elements: document.getElementsByTagName("*").length });
         });
       } else if (now - t0 > 120000) done(null);
       else requestAnimationFrame(poll);
     };
     requestAnimationFrame(poll);`,
    [cmd],
  );
}

async function listsCase() {
  // 40,000 records, every second one holding the word searched for: 20,000
  // value hits at the largest search limit; the query lists its first 5,000
  const n = 40_000;
  const file = await writeBig("lists.json", async (write) => {
    await write('{"records":[\n');
    for (let i = 0; i < n; i++) await write(`{"id":${i},"state":"${i % 2 ? "kept" : "deleted"}","note":"record ${i}"}${i + 1 < n ? "," : ""}\n`);
    await write("]}\n");
  });
  const app = await App.launch({ configFiles: { "settings.json": { searchLimit: 20000 } } });
  try {
    await openFiles(app, [file], 1);
    await app.waitFor(`document.querySelector(".tree [role=treeitem]")`, { timeout: 60000 });
    await app.execute(`document.querySelector('button[title="Search (⌘/Ctrl+F)"]').click();`);
    await app.waitFor(count(".search-panel input"));
    await fill(app, ".search-panel input", "deleted");
    await timeCommands(app);
    const s = await afterAnswer(
      app,
      "run_search",
      `document.querySelector(".search-panel input").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }))`,
      `() => document.querySelector(".search-count")?.textContent === "1/20000" && !!document.querySelector(".search-results .search-hit.selected")`,
    );
    if (!s) figure("search_20k_hits_shown_ms", "timeout");
    else {
      figure("search_20k_hits_shown_ms", s.ms.toFixed(0), `run_search answer (${s.backend.toFixed(0)} ms after Enter) to the frame after the list and counter are drawn; goal < 300`);
      figure("search_20k_longest_frame_ms", s.frozen.toFixed(0), "longest gap between frames from Enter to then");
      figure("search_20k_page_elements", s.elements);
    }
    // one step with Enter: the counter and the selected row move on
    const step = await app.executeAsync(
      `const done = arguments[0];
       const input = document.querySelector(".search-panel input");
       const t0 = performance.now();
       input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
       const poll = () => {
         if (document.querySelector(".search-count")?.textContent === "2/20000") requestAnimationFrame(() => done(performance.now() - t0));
         else if (performance.now() - t0 > 60000) done(null);
         else requestAnimationFrame(poll);
       };
       poll();`,
    );
    figure("search_20k_step_ms", step === null ? "timeout" : step.toFixed(0), "Enter to the frame after the counter reads 2/20000");
    await app.execute(`document.querySelector('button[aria-label="Close search"]').click();`);

    await app.execute(`[...document.querySelectorAll(".viewbar [role=tab]")].find((b) => b.textContent === "Query").click();`);
    await app.waitFor(count(".query-input"));
    await fill(app, ".query-input", "$.records[*].state");
    const r = await afterAnswer(
      app,
      "run_query",
      `[...document.querySelectorAll(".query-actions button")].find((b) => b.textContent === "Run").click()`,
      `() => (document.querySelector(".query-meta")?.textContent ?? "").startsWith("40000 matches") && !!document.querySelector(".query-results .search-hit")`,
    );
    if (!r) figure("query_5k_rows_shown_ms", "timeout");
    else {
      figure("query_5k_rows_shown_ms", r.ms.toFixed(0), `run_query answer (${r.backend.toFixed(0)} ms after Run) to the frame after the first rows are drawn; goal < 300`);
      figure("query_5k_longest_frame_ms", r.frozen.toFixed(0), "longest gap between frames from Run to then");
      figure("query_5k_page_elements", r.elements);
    }
  } finally {
    await app.quit();
    rmSync(file, { force: true });
  }
}

async function wrapEndCase() {
  // ~1 GiB of JSON Lines, each line wrapping onto two rows of the raw view;
  // TESSARY_PERF_WRAP_LINES sets the number of lines
  const lines = Number(process.env.TESSARY_PERF_WRAP_LINES ?? 5_397_921);
  const text = "lorem ipsum dolor sit amet ".repeat(7).slice(0, 170);
  const file = await writeBig("wrapped.jsonl", async (write) => {
    for (let i = 0; i < lines; i += 10_000) {
      let chunk = "";
      for (let k = i; k < Math.min(lines, i + 10_000); k++) chunk += `{"i":${k},"t":"${text}"}\n`;
      await write(chunk);
    }
  });
  const app = await App.launch();
  try {
    await openFiles(app, [file], 1);
    await app.waitFor(`document.querySelector(".viewbar [role=tab][aria-selected=true]")?.textContent === "Records"`, { timeout: 120000 });
    await app.execute(`[...document.querySelectorAll(".viewbar [role=tab]")].find((b) => b.textContent === "Raw").click();`);
    await app.waitFor(`document.querySelectorAll(".raw-row .raw-line").length > 5`, { timeout: 60000 });
    await app.execute(`[...document.querySelectorAll(".raw-bar button")].find((b) => b.textContent.includes("Wrap")).click();`);
    await app.waitFor(`document.querySelector(".raw.wrap")`);
    await app.driver.request("POST", `/session/${app.sessionId}/timeouts`, { script: 900000 });
    // The last line shown (its text loaded and its bottom inside the view) once
    // nothing moves for 20 frames, and the time from the action to then.
    const reach = (action) =>
      app.executeAsync(
        `const done = arguments[0];
         const area = document.querySelector(".raw-view .scroll");
         const t0 = performance.now();
         ${action};
         let last = null, still = 0, at = t0;
         const shown = () => {
           const a = area.getBoundingClientRect();
           let best = null;
           for (const r of document.querySelectorAll(".raw-row")) {
             const b = r.getBoundingClientRect();
             const loaded = r.querySelector(".raw-line").textContent.length > 0;
             if (loaded && b.bottom <= a.bottom + 0.5 && b.top >= a.top - 0.5) best = Math.max(best ?? 0, Number(r.querySelector(".raw-gutter").textContent));
           }
           return best;
         };
         const poll = () => {
           const now = shown();
           if (now !== last) { last = now; still = 0; at = performance.now(); }
           else if (++still >= 20) { done({ line: last, ms: at - t0 }); return; }
           if (performance.now() - t0 > 60000) done({ line: last, ms: null });
           else requestAnimationFrame(poll);
         };
         requestAnimationFrame(poll);`,
      );
    const report = (name, how, r) =>
      figure(name, r.line === lines ? "yes" : `no (${r.line})`, `${how}: the last line ${lines} shown whole${r.ms === null ? "" : `, settled ${r.ms.toFixed(0)} ms after`}`);
    await fill(app, ".raw-goto-input", String(lines + 1));
    report("wrap_end_goto_last_line_shown", "go to a line past the end", await reach(`[...document.querySelectorAll(".raw-bar button")].find((b) => b.textContent === "Go").click()`));
    await reach(`area.focus(); area.dispatchEvent(new KeyboardEvent("keydown", { key: "Home", bubbles: true, cancelable: true }))`);
    report("wrap_end_key_last_line_shown", "End from the top", await reach(`area.focus(); area.dispatchEvent(new KeyboardEvent("keydown", { key: "End", bubbles: true, cancelable: true }))`));
    await reach(`area.scrollTop = 0`);
    report("wrap_end_bar_last_line_shown", "the scroll bar's bottom from the top", await reach(`area.scrollTop = area.scrollHeight`));
  } finally {
    await app.quit();
    rmSync(file, { force: true });
  }
}

try {
  console.log(`# figures on ${new Date().toISOString()}; timings on a shared machine are noisy`);
  if (want("scroll")) await scrollCase();
  if (want("open1g")) await open1gCase();
  if (want("opentimes")) await openTimesCase();
  if (want("search256")) await search256Case();
  if (want("diff20k")) await diff20kCase();
  if (want("save256")) await save256Case();
  if (want("lists")) await listsCase();
  if (want("wrapend")) await wrapEndCase();
} finally {
  if (existsSync(dir)) {
    for (const f of readdirSync(dir)) rmSync(join(dir, f), { force: true });
    rmSync(dir, { recursive: true, force: true });
  }
}
