// The page's only way to the backend: one operation per command, each sending
// exactly the argument keys the backend reads. Every failure rejects with the
// backend's (or the shell's) error text unchanged.
import { invoke } from '../platform/host';
import type {
  ArrayMode,
  DiffResult,
  JsonlField,
  JsonlWindow,
  NodePath,
  OpenResult,
  QueryResult,
  RawLines,
  RecentEntry,
  SearchOptions,
  SearchResult,
  TreeWindow,
} from './types';

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

/**
 * Sits between every operation and its command: may show something and wait
 * before it calls send, and must answer what send answers.
 */
export type CommandGate = (cmd: string, args: Record<string, unknown>, send: () => Promise<unknown>) => Promise<unknown>;

let gate: CommandGate | null = null;

/** Puts a gate before every command of every client (null removes it). */
export function setCommandGate(next: CommandGate | null): void {
  gate = next;
}

export function createIpcClient(call: Invoke) {
  const c = <T>(cmd: string, args: Record<string, unknown> = {}) =>
    (gate ? gate(cmd, args, () => call(cmd, args)) : call(cmd, args)) as Promise<T>;
  return {
    open_document: (path: string) => c<OpenResult>('open_document', { path }),
    open_text: (name: string, text: string) => c<OpenResult>('open_text', { name, text }),
    update_text: (id: number, text: string) => c<OpenResult>('update_text', { id, text }),
    close_document: (id: number) => c<null>('close_document', { id }),
    reload_document: (id: number) => c<OpenResult>('reload_document', { id }),
    save_text: (path: string, contents: string) => c<null>('save_text', { path, contents }),
    get_tree_window: (id: number, offset: number, limit: number) =>
      c<TreeWindow>('get_tree_window', { id, offset, limit }),
    set_node_expanded: (id: number, nodeId: number, expanded: boolean) =>
      c<null>('set_node_expanded', { id, nodeId, expanded }),
    set_subtree_expanded: (id: number, nodeId: number, expanded: boolean) =>
      c<null>('set_subtree_expanded', { id, nodeId, expanded }),
    expand_to_depth: (id: number, depth: number) => c<null>('expand_to_depth', { id, depth }),
    collapse_all: (id: number) => c<null>('collapse_all', { id }),
    /** The node's source text; with maxBytes only its first maxBytes bytes at most. */
    get_node_value: (id: number, nodeId: number, maxBytes?: number) =>
      c<string>('get_node_value', maxBytes === undefined ? { id, nodeId } : { id, nodeId, maxBytes }),
    get_node_path: (id: number, nodeId: number) => c<NodePath>('get_node_path', { id, nodeId }),
    reveal_node: (id: number, nodeId: number) => c<number>('reveal_node', { id, nodeId }),
    get_raw_lines: (id: number, startLine: number, count: number) =>
      c<RawLines>('get_raw_lines', { id, startLine, count }),
    run_search: (id: number, options: SearchOptions) => c<SearchResult>('run_search', { id, options }),
    run_query: (id: number, expr: string, limit: number) => c<QueryResult>('run_query', { id, expr, limit }),
    format_document: (id: number, pretty: boolean) => c<string>('format_document', { id, pretty }),
    /** Formats and writes the text to path in the backend: the text never travels to the page. */
    format_document_to: (id: number, pretty: boolean, path: string) => c<null>('format_document', { id, pretty, path }),
    export_query: (id: number, expr: string, format: string) => c<string>('export_query', { id, expr, format }),
    run_diff: (leftId: number, rightId: number, mode: ArrayMode) =>
      c<DiffResult>('run_diff', { leftId, rightId, mode }),
    jsonl_fields: (id: number) => c<JsonlField[]>('jsonl_fields', { id }),
    jsonl_window: (id: number, columns: string[], offset: number, limit: number) =>
      c<JsonlWindow>('jsonl_window', { id, columns, offset, limit }),
    recent_list: () => c<RecentEntry[]>('recent_list'),
    recent_add: (path: string) => c<RecentEntry[]>('recent_add', { path }),
    recent_remove: (path: string) => c<RecentEntry[]>('recent_remove', { path }),
    recent_toggle_pin: (path: string) => c<RecentEntry[]>('recent_toggle_pin', { path }),
    recent_clear: () => c<RecentEntry[]>('recent_clear'),
    settings_load: () => c<unknown>('settings_load'),
    settings_save: (value: unknown) => c<null>('settings_save', { value }),
    set_query_limit: (bytes: number) => c<null>('set_query_limit', { bytes }),
    session_load: () => c<unknown>('session_load'),
    session_save: (value: unknown) => c<null>('session_save', { value }),
  };
}

export type IpcClient = ReturnType<typeof createIpcClient>;

let client: IpcClient = createIpcClient(invoke);

/** The command client every part of the page uses. */
export function ipc(): IpcClient {
  return client;
}

/** Replaces the command client (tests use a fake one). */
export function setIpcClient(next: IpcClient): void {
  client = next;
}
