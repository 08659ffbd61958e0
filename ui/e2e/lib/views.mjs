// Helpers for the view and dialog tests: page queries, pointer actions the
// harness has no shortcut for, opening generated files, both themes.
import { readFileSync } from "node:fs";
import { join } from "node:path";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const q = (css) => JSON.stringify(css);
export const count = (css) => `document.querySelectorAll(${q(css)}).length`;
export const textOf = (css) => `((document.querySelector(${q(css)}) || {}).textContent ?? null)`;
export const texts = (css) => `[...document.querySelectorAll(${q(css)})].map((e) => e.textContent)`;

export const KEY = {
  enter: "\uE007",
  escape: "\uE00C",
  space: "\uE00D",
  pageUp: "\uE00E",
  pageDown: "\uE00F",
  end: "\uE010",
  home: "\uE011",
  left: "\uE012",
  up: "\uE013",
  right: "\uE014",
  down: "\uE015",
  shift: "\uE008",
  control: "\uE009",
};

/** Polls fn until it returns a truthy value. */
export async function until(fn, { timeout = 20000, interval = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await fn();
    if (last) return last;
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

/** A configuration file the program stores, parsed; null while it is missing or half written. */
export function storedConfig(app, name) {
  try {
    return JSON.parse(readFileSync(join(app.configDir, name), "utf8"));
  } catch {
    return null;
  }
}

/**
 * Waits until the stored configuration file `name` passes `test`, and gives
 * it. The page stores settings, the session and the recent list with their
 * own commands and does not wait for them, so a test reads them this way.
 */
export async function untilStored(app, name, test, what) {
  return until(() => {
    const value = storedConfig(app, name);
    return value !== null && test(value) ? value : null;
  }, { what });
}

/**
 * Resolves once the page has handled what it started so far: a command sent
 * now is answered after every command the page sent before it (the program
 * answers them in order), and two animation frames and a task later the
 * page has drawn what those answers changed. The positive sign a check that
 * something did NOT happen waits for, instead of a fixed sleep.
 */
export async function settled(app) {
  const r = await app.executeAsync(
    `const done = arguments[0];
     const frames = () => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 0)));
     window.__TESSARY_SHELL__.invoke("window:title", {}).then(frames, frames);`,
  );
  if (r !== true) throw new Error(`the page did not settle: ${JSON.stringify(r)}`);
}

/**
 * Records the page's commands from now on: window.__cmds holds the names sent,
 * window.__answered the names whose answer (or refusal) reached the page, in
 * the order they did. The recorder wraps the channel once per page.
 */
export function recordCommands(app) {
  return app.execute(`
    window.__cmds = [];
    window.__answered = [];
    if (window.__cmdsWrapped) return;
    window.__cmdsWrapped = true;
    const handler = window.webkit.messageHandlers.tessary;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (m) => {
      window.__cmds.push(m.cmd);
      return post(m).then(
        (r) => { window.__answered.push(m.cmd); return r; },
        (e) => { window.__answered.push(m.cmd); throw e; },
      );
    };`);
}
export const commandsSent = (app) => app.execute(`return window.__cmds;`);
/** Waits until the page has had the answer of a command named cmd (recorded since recordCommands). */
export const commandAnswered = (app, cmd) =>
  app.waitFor(`(window.__answered || []).includes(${q(cmd)})`);

const session = (app, path) => `/session/${app.sessionId}${path}`;

/** The WebDriver reference of the first element matching css whose text is exactly text (or any, when null). */
// Waits for it like the harness's look-ups do: a busy machine draws late.
async function elementRef(app, css, text = null, { timeout = 20000 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const el = await app.execute(
      `const [css, text] = arguments;
       return [...document.querySelectorAll(css)].find((e) => text === null || e.textContent.trim() === text) || null;`,
      [css, text],
    );
    if (el) return el;
    if (Date.now() >= deadline) throw new Error(`no element ${css}${text === null ? "" : ` reading "${text}"`}`);
    await sleep(50);
  }
}

/** A real pointer click (WebDriver actions) on the element; button 0 left, 2 right; clicks: 1 or 2. */
export async function pointer(app, css, { text = null, button = 0, clicks = 1, x = 0, y = 0 } = {}) {
  for (let attempt = 0; ; attempt++) {
    const origin = await elementRef(app, css, text);
    const actions = [{ type: "pointerMove", duration: 0, origin, x, y }];
    for (let i = 0; i < clicks; i++) actions.push({ type: "pointerDown", button }, { type: "pointerUp", button });
    try {
      await app.driver.request("POST", session(app, "/actions"), {
        actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }],
      });
      break;
    } catch (err) {
      // the row was drawn anew between finding it and pointing at it
      if (attempt >= 3 || !/stale element/.test(String(err))) throw err;
      await sleep(100);
    } finally {
      await app.driver.request("DELETE", session(app, "/actions"));
    }
  }
}

/**
 * Sets a text field's content as one edit (the page sees one input event).
 * For texts with characters the keyboard of the test display cannot type
 * ("$" comes out as "4" under Xvfb).
 */
export async function fill(app, css, value) {
  await elementRef(app, css);
  await app.execute(
    `const [css, value] = arguments;
     const el = document.querySelector(css);
     const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
     el.dispatchEvent(new Event("input", { bubbles: true }));
     el.focus();`,
    [css, value],
  );
}

/** A WebDriver element click on the element with that exact text. */
export async function clickText(app, css, text) {
  const el = await elementRef(app, css, text);
  await app.driver.request("POST", session(app, `/element/${el[ELEMENT]}/click`), {});
}

/** Types into the element with WebDriver's element send keys (focuses it first). */
export async function typeInto(app, css, value) {
  await app.type(css, value);
}

/** Replaces an input's text the way a user selecting all and typing would. */
export async function setField(app, css, value) {
  await elementRef(app, css);
  await app.execute(`const el = document.querySelector(arguments[0]); el.focus(); el.select();`, [css]);
  await app.type(css, value === "" ? "\uE003" : value);
}

/**
 * Opens files through the toolbar's Open button and the scripted open dialog;
 * done when tabsAfter tabs are shown and the last file's tab is the active one
 * (the page paints "Opening…" before it sends an open, so a count reached
 * before the click is not enough).
 */
export async function openFiles(app, paths, tabsAfter) {
  app.setDialogs({ open: paths });
  await app.waitFor(count('button[title="Open file (⌘/Ctrl+O)"]'));
  await app.click('button[title="Open file (⌘/Ctrl+O)"]');
  const last = q(String(paths[paths.length - 1]).split("/").pop());
  await app.waitFor(`${count(".tab")} >= ${tabsAfter} && ${textOf(".tab.active .tab-name")} === ${last}`, { timeout: 20000 });
  app.setDialogs({});
}

export async function activateTab(app, name) {
  await elementRef(app, ".tab .tab-name", name);
  await app.execute(
    `[...document.querySelectorAll(".tab")].find((t) => t.querySelector(".tab-name").textContent === arguments[0]).click();`,
    [name],
  );
  await app.waitFor(`${textOf(".tab.active .tab-name")} === ${q(name)}`);
}

export async function closeAllTabs(app) {
  for (let tabs; (tabs = await app.execute(`return ${count(".tab .close")};`)) > 0; ) {
    await app.execute(`document.querySelector(".tab .close").click();`);
    // the tab goes, or (a pasted tab) asks first
    const asked = await until(
      () => app.execute(`return ${count(".tab .close")} < ${tabs} ? "closed" : ${count(".modal button")} > 0 ? "asked" : null;`),
      { what: "the tab to close or ask" },
    );
    if (asked === "asked") {
      await clickText(app, ".modal button", "Don't save");
      await until(() => app.execute(`return ${count(".tab .close")} < ${tabs};`), { what: "the tab to close" });
    }
  }
}

export async function setView(app, label) {
  await clickText(app, ".viewbar [role=tab]", label);
  await app.waitFor(`${textOf(".viewbar [role=tab][aria-selected=true]")} === ${q(label)}`);
}

export const theme = (app) => app.execute(`return document.documentElement.dataset.theme;`);

/** Screenshots the page as it is, then in the other theme, and switches back. */
export async function shootBothThemes(app, name, settle = 150) {
  const first = await theme(app);
  await sleep(settle);
  await app.screenshot(`${name}-${first}`);
  // a script click: a pointer press would close menus and be caught by overlays
  await app.execute(`document.querySelector('button[aria-label="Toggle theme"]').click();`);
  const other = first === "dark" ? "light" : "dark";
  await app.waitFor(`document.documentElement.dataset.theme === ${q(other)}`);
  await sleep(settle);
  await app.screenshot(`${name}-${other}`);
  await app.execute(`document.querySelector('button[aria-label="Toggle theme"]').click();`);
  await app.waitFor(`document.documentElement.dataset.theme === ${q(first)}`);
}

/** The system clipboard's text, read through the page. */
export function clipboardText(app) {
  return app.executeAsync(
    `const done = arguments[0];
     navigator.clipboard.readText().then((t) => done({ ok: true, text: t }), (e) => done({ ok: false, error: String(e) }));`,
  );
}

/** Puts text on the clipboard through the page. */
export function setClipboard(app, text) {
  return app.executeAsync(
    `const [text, done] = arguments;
     navigator.clipboard.writeText(text).then(() => done(true), (e) => done(String(e)));`,
    [text],
  );
}

/** The tree's rows as drawn: [{ id, level, expanded, selected, text }]. */
export function treeRows(app) {
  return app.execute(`return [...document.querySelectorAll('.tree [role=treeitem]')]
    .map((e) => ({ id: e.id, top: e.getBoundingClientRect().top, level: Number(e.getAttribute("aria-level")),
      expanded: e.getAttribute("aria-expanded"), selected: e.getAttribute("aria-selected") === "true",
      key: (e.querySelector(".tree-key, .tree-index") || {}).textContent ?? null }))
    .sort((a, b) => a.top - b.top);`);
}

export const selectedRowId = (app) =>
  app.execute(`return (document.querySelector('.tree [role=treeitem][aria-selected=true]') || {}).id ?? null;`);

