/// <reference types="node" />
// The command client against the backend's command table: every operation
// calls a command the backend has, with exactly the keys it reads, and every
// command the page uses has an operation. The build writes the table's names
// and keys to build/commands.json (or the file TESSARY_COMMANDS_FILE names,
// as CTest sets it); without that file the test fails and says how to make it.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createIpcClient } from './IpcClient';

interface CommandEntry {
  name: string;
  keys: string[];
  optional: string[];
}

const file =
  process.env.TESSARY_COMMANDS_FILE || resolve(dirname(fileURLToPath(import.meta.url)), '../../../build/commands.json');
if (!existsSync(file)) {
  throw new Error(
    `the backend's command list ${file} is missing: build it with ` +
      '`cmake --build build --target tessary_command_list` at the top of the checkout ' +
      '(or set TESSARY_COMMANDS_FILE to the commands.json of another build folder)',
  );
}

describe('the command client and the backend command table', () => {
  const table: CommandEntry[] = JSON.parse(readFileSync(file, 'utf8'));
  const byName = new Map(table.map((c) => [c.name, c]));

  // Each operation called with every parameter given, and once more with the
  // last one left out (the optional ones come last).
  const sent: Array<[string, string[], string]> = [];
  let current = '';
  const client = createIpcClient(async (cmd, args) => {
    sent.push([cmd, Object.keys(args).sort(), current]);
    return null;
  });
  for (const [op, fn] of Object.entries(client) as Array<[string, (...a: unknown[]) => Promise<unknown>]>) {
    current = op;
    const params: unknown[] = Array.from({ length: fn.length }, () => 0);
    void fn(...params);
    if (params.length > 0) void fn(...params.slice(0, -1));
  }

  it('reads a table that names each command once', () => {
    expect(table.length).toBeGreaterThan(0);
    const seen = new Set<string>();
    for (const c of table) {
      expect(seen.has(c.name), `${c.name} is listed twice`).toBe(false);
      seen.add(c.name);
    }
  });

  it('calls only commands of the table, with their keys', () => {
    for (const [cmd, keys, op] of sent) {
      const entry = byName.get(cmd);
      expect(entry, `${op} calls ${cmd}`).toBeDefined();
      if (!entry) continue;
      const allowed = new Set([...entry.keys, ...entry.optional]);
      for (const k of keys) expect(allowed.has(k), `${op} sends ${k} to ${cmd}`).toBe(true);
    }
  });

  it('sends every required key when given every parameter', () => {
    const full = new Map<string, string[]>();
    for (const [cmd, keys] of sent) if (!full.has(cmd) || keys.length > full.get(cmd)!.length) full.set(cmd, keys);
    for (const [cmd, keys] of full) {
      const entry = byName.get(cmd);
      if (!entry) continue; // an operation the table lacks: the test above names it
      expect(keys.filter((k) => entry.keys.includes(k)).sort(), cmd).toEqual([...entry.keys].sort());
    }
  });

  // The answers of open, update and reload carry a document's metadata, so
  // the page never asks for it on its own.
  it('has an operation for every command but get_metadata', () => {
    const called = new Set(sent.map(([cmd]) => cmd));
    for (const c of table) expect(called.has(c.name), c.name).toBe(c.name !== 'get_metadata');
  });
});
