import type { ComponentType } from 'react';
import { focusables } from '../dialogs/Modal';
import type { DocumentTab, ViewMode } from '../state/app';
import { DiffView } from '../views/DiffView';
import { QueryView } from '../views/QueryView';
import { RawView } from '../views/RawView';
import { RecordsView } from '../views/RecordsView';
import { TreeView } from '../views/TreeView';

const VIEWS: Record<ViewMode, ComponentType<{ tab: DocumentTab }>> = {
  tree: TreeView,
  raw: RawView,
  records: RecordsView,
  query: QueryView,
  diff: DiffView,
};

/** The view of the active tab's mode; nothing for a mode it does not know. */
export function ActiveView({ tab }: { tab: DocumentTab }) {
  const View = Object.prototype.hasOwnProperty.call(VIEWS, tab.viewMode) ? VIEWS[tab.viewMode] : undefined;
  return View ? <View tab={tab} /> : null;
}

/**
 * Where the keys go when a view takes the focus: the diff and query views'
 * first control; for the tree, raw and records views their scrolling list
 * (else their first control). Null when the view has nothing to focus (a
 * tree that could not be parsed).
 */
export function viewFocusTarget(host: HTMLElement, mode: ViewMode): HTMLElement | null {
  const controls = () => focusables(host)[0] ?? null;
  if (mode === 'diff' || mode === 'query') return controls();
  return host.querySelector<HTMLElement>('.scroll[tabindex="0"]') ?? controls();
}
