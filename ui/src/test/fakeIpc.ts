// A fake command client: records every call and answers from a table.
import { createIpcClient, setIpcClient } from '../ipc/IpcClient';
import type { OpenResult } from '../ipc/types';

export type Answer = (args: Record<string, unknown>) => unknown;

export interface FakeIpc {
  calls: Array<[string, Record<string, unknown>]>;
  answers: Record<string, Answer>;
  /** The calls of one command, in order. */
  of(cmd: string): Array<Record<string, unknown>>;
}

/** Installs a fake client; a command without an answer resolves with null (or an empty list or window); a thrown value rejects. */
/**
 * How long a test waits for what the page does after an answer: the wait ends
 * as soon as it holds, and a machine with every core busy still gets there.
 * (The libraries' default is one second.)
 */
export const WAIT = { timeout: 15_000 };

export function installFakeIpc(answers: Record<string, Answer> = {}): FakeIpc {
  const fake: FakeIpc = {
    calls: [],
    answers,
    of: (cmd) => fake.calls.filter((c) => c[0] === cmd).map((c) => c[1]),
  };
  setIpcClient(
    createIpcClient(async (cmd, args) => {
      fake.calls.push([cmd, args]);
      const answer = fake.answers[cmd];
      if (answer) return answer(args);
      return cmd in EMPTY ? EMPTY[cmd](args) : null;
    }),
  );
  return fake;
}

// Answers of an empty document, so views drawn by a test without answers stay quiet.
const EMPTY: Record<string, Answer> = {
  recent_list: () => [],
  recent_add: () => [],
  recent_remove: () => [],
  recent_toggle_pin: () => [],
  recent_clear: () => [],
  get_tree_window: () => ({ nodes: [], total: 0 }),
  get_raw_lines: (a) => ({ lines: [], start_line: a.startLine, total_lines: 0 }),
  jsonl_fields: () => [],
  jsonl_window: () => ({ rows: [], total: 0, invalid: 0 }),
};

let nextId = 100;

export function openResult(path: string, extra: Partial<OpenResult['metadata']> = {}, parseError = false): OpenResult {
  return {
    id: nextId++,
    metadata: {
      path,
      size_bytes: 2048,
      encoding: 'UTF-8',
      format: path.endsWith('.jsonl') ? 'jsonl' : path.endsWith('.ndjson') ? 'ndjson' : 'json',
      line_count: 12345,
      node_count: 67890,
      modified_on_disk: false,
      ...extra,
    },
    parse_error: parseError ? { message: 'expected value', line: 3, column: 7, byte_offset: 20 } : null,
  };
}

/** Lets pending promise callbacks run. */
export async function flush(times = 5): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}
