// Message boxes, refused commands, the close request and destroying the window.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useApp } from "../lib/harness.mjs";

describe("window lifecycle", () => {
  const app = useApp({ prefix: "lifecycle" });

  it("shows the page's alert without blocking the page", async () => {
    const r = await app().execute(`
      const t0 = performance.now();
      alert("Could not open /x.json\\n\\nthe error");
      return performance.now() - t0;
    `);
    assert.ok(r < 1000, `alert blocked for ${r} ms`);
    const live = await app().execute(`return 6 * 7;`);
    assert.equal(live, 42);
    const messages = app().dialogLog().filter((d) => d.kind === "message");
    assert.equal(messages.length, 1);
    assert.equal(messages[0].text, "Could not open /x.json\n\nthe error");
    assert.deepEqual(await app().invoke("dialog:message", { message: "hello", kind: "error" }), { ok: true, value: null });
  });

  it("gives the close request to a listening page, then destroy ends the window", async () => {
    const heard = await app().executeAsync(`
      const done = arguments[0];
      const shell = window.__TESSARY_SHELL__;
      window.__closeRequests = 0;
      const id = shell.registerCallback(() => { window.__closeRequests++; });
      shell.invoke("event:listen", { event: "tessary://close-requested", handler: id })
        .then(() => shell.invoke("window:close"))
        .then(() => new Promise((r) => setTimeout(r, 300)))
        .then(() => done(window.__closeRequests), (e) => done(String(e)));
    `);
    assert.equal(heard, 1);
    // The page decided nothing yet: the window is still there.
    assert.equal(await app().call("window:title"), "Tessary");
    await app().invoke("window:destroy").catch(() => undefined);
    let gone = false;
    for (let i = 0; i < 40 && !gone; i++) {
      gone = !(await app().alive());
      if (!gone) await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(gone, "the window is still there after destroy");
  });
});
