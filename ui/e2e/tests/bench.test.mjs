// Start-up and channel throughput figures (printed, not asserted).
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { App } from "../lib/harness.mjs";

describe("channel figures", () => {
  it("measures launch and large answers", async () => {
    const app = await App.launch();
    try {
      let first;
      for (;;) {
        const r = await app.invoke("window:title").catch(() => null);
        if (r && r.ok) {
          first = performance.now();
          break;
        }
      }
      const launchMs = first - app.launchStarted;
      // The program's own view: from main() to the page's first command.
      let inProgram = null;
      for (let i = 0; i < 50 && inProgram === null; i++) {
        const t = await app.call("e2e_startup_times");
        inProgram = t.first_command_ms;
      }
      const roundTrip = async (bytes) => {
        const times = await app.executeAsync(
          `const [bytes, done] = arguments;
           const shell = window.__TESSARY_SHELL__;
           const times = [];
           const once = () => {
             const t0 = performance.now();
             return shell.invoke("e2e_big_answer", { bytes }).then((s) => {
               if (s.length !== bytes - 2) throw new Error("short answer " + s.length);
               times.push(performance.now() - t0);
             });
           };
           let p = Promise.resolve();
           for (let i = 0; i < 5; i++) p = p.then(once);
           p.then(() => done(times), (e) => done(String(e)));`,
          [bytes],
        );
        assert.ok(Array.isArray(times), String(times));
        times.sort((a, b) => a - b);
        return times[2];
      };
      const mb1 = await roundTrip(1_000_000);
      const mb10 = await roundTrip(10_000_000);
      console.log(`FIGURE launch_to_first_command_in_program_ms=${inProgram.toFixed(0)} (main() to the page's first command; goal < 1500)`);
      console.log(`FIGURE launch_to_first_answer_via_webdriver_ms=${launchMs.toFixed(0)} (includes the driver's session set-up)`);
      console.log(`FIGURE round_trip_1MB_ms=${mb1.toFixed(1)} (median of 5, goal < 100)`);
      console.log(`FIGURE round_trip_10MB_ms=${mb10.toFixed(1)} (median of 5, goal < 1000)`);
    } finally {
      await app.quit();
    }
  });
});
