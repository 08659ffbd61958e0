// Wire records of the backend's answers, as the page reads them.

export type ValueType = 'string' | 'number' | 'boolean' | 'null' | 'object' | 'array';
export type DocFormat = 'json' | 'jsonl' | 'ndjson';

export interface ParseError {
  message: string;
  line: number;
  column: number;
  byte_offset: number;
}

export interface DocumentMetadata {
  path: string;
  size_bytes: number;
  encoding: string;
  format: DocFormat | string;
  line_count: number;
  node_count: number;
  modified_on_disk: boolean;
}

export interface OpenResult {
  id: number;
  metadata: DocumentMetadata;
  parse_error: ParseError | null;
}

export interface NodeRow {
  id: number;
  parent_id: number | null;
  key: string | null;
  array_index: number | null;
  value_type: ValueType;
  child_count: number;
  depth: number;
  byte_start: number;
  byte_end: number;
  line: number;
  column: number;
  preview: string;
}

export interface NodePath {
  path: string;
  pointer: string;
}

export interface TreeWindow {
  nodes: NodeRow[];
  total: number;
}

export interface RawLines {
  lines: string[];
  start_line: number;
  total_lines: number;
}

export interface SearchOptions {
  query: string;
  in_keys: boolean;
  in_values: boolean;
  case_sensitive: boolean;
  exact: boolean;
  regex: boolean;
  subtree_root: number | null;
  limit: number;
}

export interface SearchHit {
  node_id: number;
  path: string;
  pointer: string;
  value_type: ValueType;
  preview: string;
  line: number;
  match_kind: 'key' | 'value';
}

export interface SearchResult {
  results: SearchHit[];
  truncated: boolean;
  duration_ms: number;
}

export interface QueryResult {
  nodes: NodeRow[];
  count: number;
  execution_ms: number;
  truncated: boolean;
}

export type ArrayMode = { mode: 'by_index' } | { mode: 'by_key'; key: string };

export type DiffKind = 'added' | 'removed' | 'changed';

export interface DiffEntry {
  kind: DiffKind;
  path: string;
  left_pointer: string | null;
  right_pointer: string | null;
  left: string | null;
  right: string | null;
  left_line: number | null;
  right_line: number | null;
}

export interface DiffResult {
  entries: DiffEntry[];
  summary: { added: number; removed: number; changed: number };
  truncated: boolean;
}

export interface JsonlField {
  name: string;
  count: number;
}

export interface JsonlRow {
  index: number;
  line: number;
  valid: boolean;
  cells: Array<string | null>;
}

export interface JsonlWindow {
  rows: JsonlRow[];
  total: number;
  invalid: number;
}

export interface RecentEntry {
  path: string;
  name: string;
  pinned: boolean;
  opened_at: number;
}
