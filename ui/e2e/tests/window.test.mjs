// The window, the embedded page, the command channel and the content policy.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useApp } from "../lib/harness.mjs";
import { until } from "../lib/views.mjs";

describe("window and channel", () => {
  const app = useApp({ prefix: "window" });

  it("opens at 1280 x 840 titled Tessary", async () => {
    const rect = await app().windowRect();
    assert.equal(rect.width, 1280);
    assert.equal(rect.height, 840);
    assert.equal(await app().call("window:title"), "Tessary");
    assert.equal(await app().title(), "Tessary");
    assert.equal(await app().call("window:is_resizable"), true);
  });

  it("refuses to shrink below 720 x 480", async () => {
    await app().setWindowRect({ width: 500, height: 300 });
    const rect = await app().windowRect();
    assert.ok(rect.width >= 720 && rect.height >= 480, JSON.stringify(rect));
    await app().setWindowRect({ width: 1280, height: 840 });
  });

  it("loads its page from the embedded assets", async () => {
    assert.equal(await app().url(), "tessary://localhost/index.html");
    const page = await app().execute(`return {
      theme: document.documentElement.dataset.theme,
      root: !!document.getElementById("root"),
      scripts: [...document.querySelectorAll("script")].map((s) => new URL(s.src).pathname),
      sheets: document.styleSheets.length,
    };`);
    assert.equal(page.theme, "dark");
    assert.ok(page.root);
    assert.equal(page.scripts.length, 1);
    assert.match(page.scripts[0], /^\/assets\/.+\.js$/);
    assert.equal(page.sheets, 1);
    const missing = await app().executeAsync(
      `const done = arguments[0]; fetch("/no/such/file.js").then((r) => done(r.status), (e) => done(String(e)));`,
    );
    assert.equal(missing, 404);
  });

  it("round-trips a program command", async () => {
    const saved = { theme: "light", nested: { list: [1, 2.5, "é\n"] } };
    assert.deepEqual(await app().invoke("settings_save", { value: saved }), { ok: true, value: null });
    assert.deepEqual(await app().call("settings_load"), saved);
    assert.deepEqual(await app().call("recent_list"), []);
  });

  it("answers an unknown command with Command X not found", async () => {
    assert.deepEqual(await app().invoke("open_documents"), { ok: false, error: "Command open_documents not found" });
    assert.deepEqual(await app().invoke("Recent_list"), { ok: false, error: "Command Recent_list not found" });
  });

  it("refuses a shell command outside the permission set", async () => {
    const r = await app().invoke("window:set_title", { title: "Hacked" });
    assert.equal(r.ok, false);
    assert.match(r.error, /window:set_title is not allowed/);
    assert.equal(await app().call("window:title"), "Tessary");
    const tray = await app().invoke("tray:new", {});
    assert.deepEqual(tray, { ok: false, error: "shell command tray:new is not supported on this platform" });
  });

  it("blocks an inline script and a remote image by the policy", async () => {
    const result = await app().executeAsync(`
      const done = arguments[0];
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push([e.effectiveDirective, e.blockedURI]));
      window.__inlineRan = false;
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.body.appendChild(s);
      const img = document.createElement("img");
      let imgState = "pending";
      img.onload = () => { imgState = "loaded"; };
      img.onerror = () => { imgState = "blocked"; };
      img.src = "https://example.com/pixel.png";
      document.body.appendChild(img);
      const data = document.createElement("img");
      let dataState = "pending";
      data.onload = () => { dataState = "loaded"; };
      data.onerror = () => { dataState = "error"; };
      data.src = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
      setTimeout(() => done({ inlineRan: window.__inlineRan, imgState, dataState, violations }), 500);
    `);
    assert.equal(result.inlineRan, false);
    assert.equal(result.imgState, "blocked");
    assert.equal(result.dataState, "loaded");
    const directives = result.violations.map((v) => v[0]);
    assert.ok(directives.includes("script-src") || directives.includes("script-src-elem"), JSON.stringify(result));
    assert.ok(directives.includes("img-src"), JSON.stringify(result));
  });

  it("serves every page with the content security policy", async () => {
    const csp = await app().executeAsync(
      `const done = arguments[0]; fetch("/index.html").then((r) => done(r.headers.get("content-security-policy")));`,
    );
    assert.match(
      csp,
      /^default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; connect-src 'self' ipc: http:\/\/ipc\.localhost; object-src 'none'; base-uri 'self'; frame-src 'none'$/,
    );
  });

  it("answers the open and save dialogs from the script", async () => {
    app().setDialogs({ open: ["/tmp/a.json", "/tmp/b.jsonl"], save: "/tmp/out.json" });
    const filters = [
      { name: "JSON", extensions: ["json", "jsonl", "ndjson"] },
      { name: "All files", extensions: ["*"] },
    ];
    assert.deepEqual(await app().call("dialog:open", { multiple: true, filters }), ["/tmp/a.json", "/tmp/b.jsonl"]);
    assert.equal(
      await app().call("dialog:save", { defaultPath: "pasted-1.json", filters: [filters[0]] }),
      "/tmp/out.json",
    );
    app().setDialogs({});
    assert.equal(await app().call("dialog:open", { multiple: false, filters }), null);
    const log = app().dialogLog();
    assert.deepEqual(log[0], { kind: "open", multiple: true, filters, title: null });
    assert.deepEqual(log[1], { kind: "save", defaultPath: "pasted-1.json", filters: [filters[0]], title: null });
  });

  it("answers the open dialog with each file's size when asked", async () => {
    const file = app().writeTemp("sized.json", '{"a": 1}');
    app().setDialogs({ open: [file, "/nonexistent/gone.json"] });
    assert.deepEqual(await app().call("dialog:open", { multiple: true, filters: [], sizes: true }), [
      { path: file, size: 8 },
      { path: "/nonexistent/gone.json", size: null },
    ]);
    app().setDialogs({});
  });

  it("delivers events to listeners and stops after unlisten", async () => {
    const got = await app().executeAsync(`
      const done = arguments[0];
      const shell = window.__TESSARY_SHELL__;
      const seen = [];
      // events reach the page in the order they are sent: the one after an
      // event says that event has been delivered, if it was going to be
      let heard = () => {};
      const id = shell.registerCallback((m) => { seen.push(m.payload); heard(); });
      const marker = shell.registerCallback(() => heard());
      const next = () => new Promise((r) => { heard = r; });
      let first;
      shell.invoke("event:listen", { event: "e2e-ping", handler: id })
        .then(() => shell.invoke("event:listen", { event: "e2e-marker", handler: marker }))
        .then(() => { first = next(); return shell.invoke("event:emit", { event: "e2e-ping", payload: JSON.stringify({ n: 1 }) }); })
        .then(() => first)
        .then(() => shell.invoke("event:unlisten", { event: "e2e-ping", handler: id }))
        .then(() => shell.invoke("event:emit_to", { target: "main", event: "e2e-ping", payload: "2" }))
        .then(() => { first = next(); return shell.invoke("event:emit", { event: "e2e-marker", payload: "3" }); })
        .then(() => first)
        .then(() => done(seen), (e) => done(String(e)));
    `);
    assert.deepEqual(got, [{ n: 1 }]);
  });

  it("turns files dragged onto the window into drag events with their paths", async () => {
    const file = app().writeTemp("dropped.json", '{"dropped": [1, 2, 3]}');
    await app().execute(`
      const shell = window.__TESSARY_SHELL__;
      window.__drags = [];
      for (const name of ["enter", "over", "leave", "drop"]) {
        const id = shell.registerCallback((m) => window.__drags.push([name, m.payload]));
        shell.invoke("event:listen", { event: "tessary://drag-" + name, handler: id });
      }`);
    await app().dragFiles([file], { leave: true });
    // the events come through the window's main loop, after the helper has gone: wait for the last one
    const left = await until(() => app().execute(`return window.__drags.some((d) => d[0] === "leave") && window.__drags.splice(0);`), {
      what: "the drag to leave",
    });
    const kinds = left.map((d) => d[0]);
    assert.equal(kinds[0], "enter", JSON.stringify(kinds));
    assert.deepEqual(left[0][1].paths, [file]);
    assert.ok(kinds.includes("over"));
    assert.equal(kinds.at(-1), "leave");
    assert.ok(!kinds.includes("drop"));

    await app().dragFiles([file], { x: 640, y: 420 });
    const dropped = await until(() => app().execute(`return window.__drags.some((d) => d[0] === "drop") && window.__drags.splice(0);`), {
      what: "the drop",
    });
    const names = dropped.map((d) => d[0]);
    assert.equal(names[0], "enter", JSON.stringify(names));
    assert.equal(names.at(-1), "drop");
    assert.ok(!names.includes("leave"), JSON.stringify(names));
    const drop = dropped.at(-1)[1];
    assert.deepEqual(drop.paths, [file]);
    assert.ok(Math.abs(drop.position.x - 640) <= 2 && Math.abs(drop.position.y - 420) <= 3, JSON.stringify(drop));
    // The page stays on its own document (no navigation to the file).
    assert.equal(await app().url(), "tessary://localhost/index.html");
  });
});
