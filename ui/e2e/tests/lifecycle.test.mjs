// Message boxes, refused commands, the close request and destroying the window.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { useApp } from "../lib/harness.mjs";
import { until } from "../lib/views.mjs";

describe("window lifecycle", () => {
  const app = useApp({ prefix: "lifecycle" });

  it("shows the page's alert without blocking the page", async () => {
    const r = await app().execute(`
      const t0 = performance.now();
      alert("Could not open /x.json\\n\\nthe error");
      return performance.now() - t0;
    `);
    // A blocking alert would never return here: nothing dismisses it.
    assert.equal(typeof r, "number");
    const live = await app().execute(`return 6 * 7;`);
    assert.equal(live, 42);
    const messages = app().dialogLog().filter((d) => d.kind === "message");
    assert.equal(messages.length, 1);
    assert.equal(messages[0].text, "Could not open /x.json\n\nthe error");
    assert.deepEqual(await app().invoke("dialog:message", { message: "hello", kind: "error" }), { ok: true, value: null });
  });

  it("carries an event from the file watcher's thread to the page", async () => {
    const file = app().writeTemp("watched.json", '{"v": 1}');
    const opened = await app().call("open_document", { path: file });
    await app().execute(`
      const shell = window.__TESSARY_SHELL__;
      window.__changed = [];
      const id = shell.registerCallback((m) => window.__changed.push(m.payload));
      return shell.invoke("event:listen", { event: "document-changed", handler: id });`);
    // The open has set the watch on the file's folder before answering.
    writeFileSync(file, '{"v": 2}');
    const changed = await app().waitFor("window.__changed.length > 0 && window.__changed");
    assert.ok(changed.includes(opened.id), JSON.stringify({ changed, opened }));
  });

  it("answers the page's own frame only: a frame the page makes is refused like a foreign page", async () => {
    const r = await app().executeAsync(`
      const done = arguments[0];
      const frame = document.createElement("iframe");
      document.body.appendChild(frame);
      const w = frame.contentWindow;
      const channel = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.tessary;
      if (!channel) { frame.remove(); done({ channel: false }); return; }
      const calls = [
        { cmd: "settings_load", args: "{}" },
        { hello: true },
        { cmd: "settings_load", args: "{}", key: "0123456789abcdef0123456789abcdef" },
        { cmd: "dialog:message", args: JSON.stringify({ message: "from a frame" }) },
      ];
      Promise.all(calls.map((c) => channel.postMessage(c).then((reply) => (typeof reply === "string" ? "o" + reply : "e" + reply[0]), (e) => "rejected " + String(e))))
        .then((replies) => { frame.remove(); done({ channel: true, replies, page: location.href }); });
    `);
    // Every frame of the web view reaches the channel.
    assert.ok(r.channel, "the frame has no channel");
    {
      const names = ["settings_load", "key", "settings_load", "dialog:message"];
      r.replies.forEach((reply, i) => {
        assert.equal(reply[0], "e", `call ${i} was answered: ${reply}`);
        assert.equal(
          JSON.parse(reply.slice(1)),
          `command ${names[i]} refused: the page (a frame inside ${r.page}) is not one of the program's own pages`,
        );
      });
    }
    assert.ok(!app().dialogLog().some((d) => d.text === "from a frame"));
    // The page itself is still answered.
    assert.deepEqual(await app().invoke("settings_load"), { ok: true, value: null });
  });

  it("gives the close request to the page, which decides; destroy ends the window", async () => {
    // The listener leaves a trace outside the page (the dialog log), since the
    // page's own close guard may destroy the window at once.
    const r = await app().executeAsync(`
      const done = arguments[0];
      const shell = window.__TESSARY_SHELL__;
      const id = shell.registerCallback(() => { shell.invoke("dialog:message", { message: "close requested" }); });
      shell.invoke("event:listen", { event: "tessary://close-requested", handler: id })
        .then(() => shell.invoke("window:close"))
        .then(() => done(true), (e) => done(String(e)));
    `);
    assert.equal(r, true);
    await until(() => app().dialogLog().some((d) => d.kind === "message" && d.text === "close requested"), {
      what: "the page to hear the close request",
    });
    if (await app().alive()) await app().invoke("window:destroy").catch(() => undefined);
    await until(async () => !(await app().alive()), { what: "the window to go after destroy" });
  });
});
