// Figures for the interface on the real program; prints them, asserts nothing.
// Not part of CI (it writes a 1 GB and a 256 MB file). Run from ui/e2e with:
//   TESSARY_E2E_BINARY=<build>/bin/tessary-e2e xvfb-run -a -s "-screen 0 1920x1080x24" node bench/ui.bench.mjs
import { createWriteStream, readFileSync, readdirSync, rmSync } from "node:fs";
import { once } from "node:events";
import { App } from "../lib/harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const count = (css) => `document.querySelectorAll(${JSON.stringify(css)}).length`;
const only = process.env.TESSARY_BENCH_ONLY ?? "";

async function writeBig(path, head, item, n, sep, tail) {
  const out = createWriteStream(path);
  out.write(head);
  let chunk = [];
  for (let i = 0; i < n; i++) {
    chunk.push(item(i));
    if (chunk.length === 10000 || i === n - 1) {
      if (!out.write((i >= 10000 || chunk.length < i + 1 ? sep : "") + chunk.join(sep))) await once(out, "drain");
      chunk = [];
    }
  }
  out.write(tail);
  out.end();
  await once(out, "finish");
}

/** Resident memory of the web processes started under this run's driver, in MB. */
function webRssMb(app) {
  const parent = new Map();
  const names = new Map();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      names.set(+d, stat.slice(stat.indexOf("(") + 1, close));
      parent.set(+d, +stat.slice(close + 2).split(" ")[1]);
    } catch {
      // gone
    }
  }
  const root = app.driverProcess.pid;
  const under = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  let kb = 0;
  for (const [pid, name] of names) {
    if (!name.startsWith("WebKitWebProces") || !under(pid)) continue;
    const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    if (m) kb += +m[1];
  }
  return kb / 1024;
}

async function openFile(app, file, name, timeout = 60000) {
  app.setDialogs({ open: [file] });
  const t0 = Date.now();
  await app.click('button[title="Open file (⌘/Ctrl+O)"]');
  await app.waitFor(`(document.querySelector('.tab.active .tab-name') || {}).textContent === ${JSON.stringify(name)}`, { timeout });
  return t0;
}

// Counts the page's commands by name (the bridge itself is frozen: count at
// the message channel it posts to).
// Counts and times the page's commands by name (the bridge itself is frozen:
// measure at the message channel it posts to).
const countRequests = `
  if (!window.__calls) {
    const channel = window.webkit.messageHandlers.tessary;
    const post = channel.postMessage.bind(channel);
    channel.postMessage = (m) => {
      const t0 = performance.now();
      const c = (window.__calls[m.cmd] = window.__calls[m.cmd] || { n: 0, ms: 0 });
      c.n++;
      return post(m).finally(() => { c.ms += performance.now() - t0; });
    };
  }
  window.__calls = {};
`;
const callTimes = (app) =>
  app.execute(`return Object.entries(window.__calls).map(([k, v]) => k + " " + v.n + "x " + v.ms.toFixed(0) + " ms").join(", ");`);

const app = await App.launch();
await app.driver.request("POST", `/session/${app.sessionId}/timeouts`, { script: 900000 });
try {
  if (!only || only === "tree") {
    const n = 10_000_000;
    const file = app.writeTemp("ten-million.json", "");
    await writeBig(file, "[", () => "0", n, ",", "]");
    await openFile(app, file, "ten-million.json");
    await app.waitFor(count("#tnode-0"), { timeout: 60000 });
    await app.waitFor(`document.querySelector('.tree-rows').style.height !== '22px'`, { timeout: 60000 });
    const rssBefore = webRssMb(app);
    await app.execute(countRequests);
    // continuous scrolling: 10 rows a frame through the first 40,000 rows, then
    // 200 jumps evenly spaced to the very end
    const r = await app.executeAsync(`
      const done = arguments[0];
      const tree = document.querySelector('.tree');
      const deltas = [];
      let last = performance.now();
      let step = 0;
      const steps = 4000;
      const jumps = 200;
      const tick = (now) => {
        deltas.push(now - last);
        last = now;
        if (step < steps) {
          tree.scrollTop += 220 * ${15_000_000} / (${n} * 22);
        } else if (step < steps + jumps) {
          tree.scrollTop = (tree.scrollHeight - tree.clientHeight) * (step - steps + 1) / jumps;
        } else {
          deltas.sort((a, b) => a - b);
          const p = (q) => deltas[Math.min(deltas.length - 1, Math.floor(q * deltas.length))];
          setTimeout(() => done({
            frames: deltas.length, p50: p(0.5), p95: p(0.95), max: deltas.at(-1),
            requests: (window.__calls.get_tree_window || { n: 0 }).n,
            lastDrawn: !!document.getElementById('tnode-${n}'),
          }), 500);
          return;
        }
        step++;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    `);
    await app.waitFor(count(`#tnode-${n}`), { timeout: 20000 });
    const rssAfter = webRssMb(app);
    console.log(
      `tree of ${n + 1} nodes, fully expanded: ${r.frames} frames, frame time p50 ${r.p50.toFixed(1)} ms, p95 ${r.p95.toFixed(1)} ms, ` +
        `max ${r.max.toFixed(1)} ms; ${r.requests} window requests (4000 frames of 10 rows = 40,000 rows continuously, then 200 jumps); ` +
        `last row reached: ${await app.execute(`return ${count(`#tnode-${n}`)} === 1;`)}; web process RSS ${rssBefore.toFixed(0)} MB before, ${rssAfter.toFixed(0)} MB after`,
    );
    rmSync(file, { force: true });
  }

  if (!only || only === "gigabyte") {
    const file = app.writeTemp("gigabyte.json", "");
    const item = (i) => `{"id":${i},"name":"item number ${i}","tags":["alpha","beta","gamma"],"value":${i * 0.5},"ok":true}`;
    const n = Math.ceil(1_000_000_000 / (item(5_000_000).length + 1));
    await writeBig(file, "[", item, n, ",", "]");
    await app.execute(countRequests);
    const t0 = await openFile(app, file, "gigabyte.json", 120000);
    await app.waitFor(count("#tnode-1"), { timeout: 120000, interval: 20 });
    console.log(`1 GB file (${n} records): first tree rows on screen ${Date.now() - t0} ms after choosing the file; commands: ${await callTimes(app)}`);
    await app.execute(`document.querySelector('.tab.active .close').click();`);
    rmSync(file, { force: true });
  }

  if (!only || only === "search") {
    const file = app.writeTemp("search256.json", "");
    const size = (i) => `{"id":${i},"text":"hay ${"x".repeat(30)}"}`.length + 1;
    const n = Math.ceil(256_000_000 / size(3_000_000));
    const every = Math.floor(n / 1000);
    const item = (i) => `{"id":${i},"text":"${i % every === 0 && i / every < 1000 ? "needle" : "hay"} ${"x".repeat(30)}"}`;
    await writeBig(file, "[", item, n, ",", "]");
    await openFile(app, file, "search256.json", 120000);
    await app.waitFor(count("#tnode-1"), { timeout: 120000 });
    await app.click('button[title="Search (⌘/Ctrl+F)"]');
    await app.waitFor(count(".search-panel input"));
    await app.type(".search-panel input", "needle");
    await app.execute(countRequests);
    const r = await app.executeAsync(`
      const done = arguments[0];
      const input = document.querySelector('.search-panel input');
      const t0 = performance.now();
      let listed = null;
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      const poll = () => {
        const now = performance.now();
        if (listed === null && document.querySelector('.search-hit')) listed = now - t0;
        const t = document.querySelector('.tree');
        const id = t && t.getAttribute('aria-activedescendant');
        const row = id && document.getElementById(id);
        if (listed !== null && row && row.textContent.startsWith('text:"needle')) {
          done({ listed, revealed: now - t0, hits: (document.querySelector('.search-count')?.textContent ?? '').split('/')[1] });
        } else if (now - t0 > 30000) done({ listed, revealed: null });
        else requestAnimationFrame(poll);
      };
      requestAnimationFrame(poll);
    `);
    console.log(
      `search over 256 MB with ${r.hits} hits: list shown after ${r.listed?.toFixed(0)} ms, first hit revealed after ${r.revealed?.toFixed(0)} ms; ` +
        `backend search ${await app.execute(`return document.querySelector('.search-meta')?.textContent;`)}; commands: ${await callTimes(app)}`,
    );
    rmSync(file, { force: true });
  }
} finally {
  await app.quit();
}
