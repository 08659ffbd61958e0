import type { ComponentType } from 'react';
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
