// End-to-end harness: drives tessary-e2e through WebKitWebDriver's HTTP API
// (W3C WebDriver) with plain fetch. Tests run under Xvfb (see CMakeLists.txt).
//
//   import { useApp } from "../lib/harness.mjs";
//   describe("my view", () => {
//     const app = useApp();              // one program start for the file
//     it("does things", async () => {
//       await app().invoke("recent_list");
//       await app().click("button.open");
//     });
//   });
//
// Environment: TESSARY_E2E_BINARY (the program), TESSARY_E2E_OUT (folder of
// screenshots), WEBKIT_WEBDRIVER (default /usr/bin/WebKitWebDriver).
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, existsSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { before, after, afterEach } from "node:test";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
/**
 * How long an element look-up or a waitFor waits at most: long enough for a
 * machine with every core busy; a passing wait returns as soon as it can.
 */
const ELEMENT_WAIT_MS = 20000;
/** WebDriver errors that a later attempt can cure. */
const TRANSIENT = /no such element|stale element reference|element not interactable|element click intercepted/;

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export class WebDriverError extends Error {}

class Driver {
  /** log: gives what WebKitWebDriver and the program wrote to stderr so far. */
  constructor(port, log = () => "") {
    this.base = `http://127.0.0.1:${port}`;
    this.log = log;
  }
  async request(method, path, body) {
    const started = Date.now();
    let res;
    try {
      res = await fetch(this.base + path, {
        method,
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (err) {
      // A request the driver never answers ends in fetch's own header
      // timeout; say which one it was and what the program logged.
      const why = err?.cause?.code ?? err?.cause?.message ?? err?.message ?? String(err);
      const secs = ((Date.now() - started) / 1000).toFixed(1);
      throw new WebDriverError(`${method} ${path}: no answer (${why}) after ${secs} s\n${this.log().slice(-4000)}`);
    }
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      throw new WebDriverError(`${method} ${path}: HTTP ${res.status}: ${text.slice(0, 300)}`);
    }
    if (!res.ok) {
      const v = json.value || {};
      throw new WebDriverError(`${method} ${path}: ${v.error || res.status}: ${v.message || text.slice(0, 300)}`);
    }
    return json.value;
  }
}

export class App {
  /** Starts WebKitWebDriver and, through a new session, the program. */
  static async launch(options = {}) {
    const app = new App();
    await app.#start(options);
    return app;
  }

  async #start(options) {
    const binary = options.binary ?? process.env.TESSARY_E2E_BINARY;
    if (!binary || !existsSync(binary)) throw new Error(`TESSARY_E2E_BINARY not found: ${binary}`);
    this.outDir = options.outDir ?? process.env.TESSARY_E2E_OUT ?? join(tmpdir(), "tessary-e2e-shots");
    mkdirSync(this.outDir, { recursive: true });
    this.tmp = mkdtempSync(join(tmpdir(), "tessary-e2e-"));
    // A fresh per-user configuration folder: $XDG_CONFIG_HOME/com.orvane.tessary
    this.xdgConfigHome = join(this.tmp, "config");
    this.configDir = join(this.xdgConfigHome, "com.orvane.tessary");
    mkdirSync(this.configDir, { recursive: true });
    for (const [name, value] of Object.entries(options.configFiles ?? {})) {
      writeFileSync(join(this.configDir, name), typeof value === "string" ? value : JSON.stringify(value, null, 2));
    }
    this.dialogFile = join(this.tmp, "dialogs.json");
    this.dialogLogFile = join(this.tmp, "dialogs.log");
    this.setDialogs(options.dialogs ?? {});

    const driverBin = process.env.WEBKIT_WEBDRIVER ?? "/usr/bin/WebKitWebDriver";
    let lastError;
    for (let attempt = 0; attempt < 3; attempt++) {
      const port = await freePort();
      this.driverProcess = spawn(driverBin, [`--port=${port}`], {
        env: {
          ...process.env,
          XDG_CONFIG_HOME: this.xdgConfigHome,
          TESSARY_E2E_DIALOGS: this.dialogFile,
          TESSARY_E2E_DIALOG_LOG: this.dialogLogFile,
          ...(options.env ?? {}),
        },
        stdio: ["ignore", "ignore", "pipe"],
      });
      this.driverLog = "";
      this.driverProcess.stderr.on("data", (d) => {
        this.driverLog += d.toString();
      });
      this.driver = new Driver(port, () => this.driverLog);
      try {
        await this.#waitForDriver();
        this.launchStarted = performance.now();
        const session = await this.driver.request("POST", "/session", {
          capabilities: {
            alwaysMatch: { "webkitgtk:browserOptions": { binary, args: [] } },
          },
        });
        this.sessionId = session.sessionId;
        this.sessionReady = performance.now();
        return;
      } catch (err) {
        lastError = err;
        this.driverProcess.kill("SIGKILL");
        await sleep(200);
      }
    }
    throw new Error(`could not start a WebDriver session: ${lastError}\n${this.driverLog}`);
  }

  async #waitForDriver() {
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline) {
      if (this.driverProcess.exitCode !== null) throw new Error("WebKitWebDriver exited");
      try {
        const status = await this.driver.request("GET", "/status");
        if (status.ready !== false) return;
      } catch {
        // not listening yet
      }
      await sleep(50);
    }
    throw new Error("WebKitWebDriver did not answer");
  }

  #s(path) {
    return `/session/${this.sessionId}${path}`;
  }

  /** Runs a script in the page (a function body; `arguments` holds args). */
  execute(script, args = []) {
    return this.driver.request("POST", this.#s("/execute/sync"), { script, args });
  }

  /** Runs a script whose last argument is a callback to call with the result. */
  executeAsync(script, args = []) {
    return this.driver.request("POST", this.#s("/execute/async"), { script, args });
  }

  /**
   * Sends a command through the page's channel, as the page does. Resolves
   * with { ok: true, value } or { ok: false, error } (the failure text).
   */
  invoke(cmd, args = {}) {
    return this.executeAsync(
      `const [cmd, args, done] = arguments;
       const shell = window.__TESSARY_SHELL__;
       if (!shell) { done({ ok: false, error: "no shell bridge" }); return; }
       shell.invoke(cmd, args).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
      [cmd, args],
    );
  }

  /** Like invoke, but returns the value and throws on failure. */
  async call(cmd, args = {}) {
    const r = await this.invoke(cmd, args);
    if (!r.ok) throw new Error(`${cmd} failed: ${r.error}`);
    return r.value;
  }

  /** Polls a page expression until it is truthy; returns its value. */
  async waitFor(expression, { timeout = ELEMENT_WAIT_MS, interval = 50 } = {}) {
    const deadline = Date.now() + timeout;
    let last;
    while (Date.now() < deadline) {
      last = await this.execute(`return (${expression});`);
      if (last) return last;
      await sleep(interval);
    }
    throw new Error(`timed out waiting for ${expression} (last: ${JSON.stringify(last)})`);
  }

  /**
   * The element for css, waiting up to `timeout` ms for it to appear (a busy
   * machine draws late). The look-up is polled rather than left to WebDriver's
   * implicit wait, which would also hold up findAll when nothing matches.
   */
  async find(css, { timeout = ELEMENT_WAIT_MS } = {}) {
    return this.#retry(timeout, async () => {
      const el = await this.driver.request("POST", this.#s("/element"), { using: "css selector", value: css });
      return el[ELEMENT];
    });
  }
  /** Every element for css as it is now (no waiting: an empty list is an answer). */
  async findAll(css) {
    const els = await this.driver.request("POST", this.#s("/elements"), { using: "css selector", value: css });
    return els.map((e) => e[ELEMENT]);
  }
  async click(css, options) {
    await this.#onElement(css, options, (id) => this.driver.request("POST", this.#s(`/element/${id}/click`), {}));
  }
  async type(css, text, options) {
    await this.#onElement(css, options, (id) => this.driver.request("POST", this.#s(`/element/${id}/value`), { text }));
  }
  async text(css, options) {
    return this.#onElement(css, options, (id) => this.driver.request("GET", this.#s(`/element/${id}/text`)));
  }

  // Looks the element up and acts on it; a redraw that replaced the element
  // between the two (stale reference) or an element not yet ready for input
  // looks it up again, until the deadline.
  async #onElement(css, { timeout = ELEMENT_WAIT_MS } = {}, act) {
    const deadline = Date.now() + timeout;
    return this.#retry(timeout, async () => {
      const id = await this.find(css, { timeout: Math.max(0, deadline - Date.now()) });
      return act(id);
    });
  }

  async #retry(timeout, attempt) {
    const deadline = Date.now() + timeout;
    for (;;) {
      try {
        return await attempt();
      } catch (err) {
        const transient = err instanceof WebDriverError && TRANSIENT.test(err.message);
        if (!transient || Date.now() >= deadline) throw err;
        await sleep(50);
      }
    }
  }

  /** Presses keys (WebDriver key codes, e.g. "\uE009" Control) through the actions API. */
  async keys(...values) {
    const down = values.map((value) => ({ type: "keyDown", value }));
    const up = [...values].reverse().map((value) => ({ type: "keyUp", value }));
    await this.driver.request("POST", this.#s("/actions"), {
      actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }],
    });
    await this.driver.request("DELETE", this.#s("/actions"));
  }

  title() {
    return this.driver.request("GET", this.#s("/title"));
  }
  url() {
    return this.driver.request("GET", this.#s("/url"));
  }
  windowRect() {
    return this.driver.request("GET", this.#s("/window/rect"));
  }
  setWindowRect(rect) {
    return this.driver.request("POST", this.#s("/window/rect"), rect);
  }

  /** Saves a PNG of the page into the screenshot folder; returns its path. */
  async screenshot(name) {
    const data = await this.driver.request("GET", this.#s("/screenshot"));
    const file = join(this.outDir, `${name.replace(/[^A-Za-z0-9._-]+/g, "_")}.png`);
    writeFileSync(file, Buffer.from(data, "base64"));
    return file;
  }

  /**
   * Scripted answers of the native dialogs, read at each dialog:
   * open: list of paths (or null: cancelled); save: a path (or null).
   */
  setDialogs({ open = null, save = null } = {}) {
    writeFileSync(this.dialogFile, JSON.stringify({ open, save }));
  }
  /** Every dialog the program asked for so far, oldest first. */
  dialogLog() {
    if (!existsSync(this.dialogLogFile)) return [];
    return readFileSync(this.dialogLogFile, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  }

  /** A file in the temporary folder of this run. */
  writeTemp(name, contents) {
    const file = join(this.tmp, name);
    writeFileSync(file, contents);
    return file;
  }

  /**
   * Drags files from a helper window onto the screen point (x, y) of the
   * program's window (it sits at the screen's top left) and drops them there;
   * with leave: true the pointer comes back and nothing is dropped. Needs
   * TESSARY_E2E_DRAG (the helper, which the build always makes).
   */
  dragFiles(files, { x = 600, y = 400, leave = false } = {}) {
    const helper = process.env.TESSARY_E2E_DRAG;
    if (!helper || !existsSync(helper)) return Promise.reject(new Error(`drag helper not found: ${helper}`));
    const args = [String(x), String(y), ...(leave ? ["--leave"] : []), ...files];
    return new Promise((resolve, reject) => {
      const p = spawn(helper, args, { stdio: ["ignore", "ignore", "inherit"] });
      p.on("error", reject);
      p.on("exit", (code) => (code === 0 ? resolve(true) : reject(new Error(`drag helper exited with ${code}`))));
    });
  }

  /** True while the program's window is still there. */
  async alive() {
    try {
      await this.driver.request("GET", this.#s("/window"));
      return true;
    } catch {
      return false;
    }
  }

  async quit() {
    if (this.sessionId) {
      try {
        await this.driver.request("DELETE", this.#s(""));
      } catch {
        // the window may already be gone
      }
      this.sessionId = null;
    }
    if (this.driverProcess && this.driverProcess.exitCode === null) {
      this.driverProcess.kill("SIGTERM");
      await Promise.race([new Promise((r) => this.driverProcess.once("exit", r)), sleep(2000)]);
      if (this.driverProcess.exitCode === null) this.driverProcess.kill("SIGKILL");
    }
    if (this.tmp) rmSync(this.tmp, { recursive: true, force: true });
  }
}

/**
 * One program start for the calling test file: starts it before the first
 * test, screenshots each test's end state, quits after the last. Returns a
 * getter for the running App.
 */
export function useApp(options = {}) {
  let app;
  before(async () => {
    app = await App.launch(options);
  });
  afterEach(async (t) => {
    if (app && app.sessionId) {
      try {
        await app.screenshot(`${options.prefix ?? "e2e"}-${t.name}`);
      } catch {
        // the window may have been destroyed by the test
      }
    }
  });
  after(async () => {
    await app?.quit();
  });
  return () => app;
}
