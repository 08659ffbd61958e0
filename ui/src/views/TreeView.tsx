import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { ipc } from '../ipc/IpcClient';
import type { NodeRow } from '../ipc/types';
import { useApp, type DocumentTab } from '../state/app';
import { useSettings } from '../state/settings';
import { copyText } from './clipboard';
import { useFixedList } from './fixedList';
import { ImagePreview } from './ImagePreview';
import { NodeDetail } from './NodeDetail';
import { NodeMenu, type MenuItemId, type MenuState } from './NodeMenu';
import { useEnsureRange, useRowCache, type FetchRows } from './RowCache';
import { TreeRow, type RowHandlers } from './TreeRow';
import {
  DETAIL_VALUE_BYTES,
  EXPAND_ALL_DEPTH,
  TREE_OVERSCAN,
  TREE_ROW_HEIGHT,
  copyKeyText,
  drawnExpanded,
  isExpandable,
  nodeLabel,
  treeKeyAction,
} from './treeLogic';

export function TreeView({ tab }: { tab: DocumentTab }) {
  if (tab.parseError) {
    return (
      <div className="placeholder">
        <div>This document could not be parsed as a single JSON value.</div>
        <div>
          Open the <b>Raw</b> view to inspect it (error at line {tab.parseError.line}, column {tab.parseError.column}).
        </div>
      </div>
    );
  }
  return <ParsedTree tab={tab} />;
}

function ParsedTree({ tab }: { tab: DocumentTab }) {
  const docId = tab.docId;
  const indent = useSettings((s) => s.indentWidth);
  const treeReveal = useApp((s) => s.treeReveal);
  const [version, setVersion] = useState(0);
  const [selected, setSelected] = useState(0);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [image, setImage] = useState<NodeRow | null>(null);
  const [detail, setDetail] = useState<{ nodeId: number; path: string; value: string; cut: boolean } | null>(null);
  const mirror = useRef(new Set<number>([0]));
  const scrollRef = useRef<HTMLDivElement>(null);
  const live = useRef(true);
  const pendingScroll = useRef<{ index: number; align: 'auto' | 'center' } | null>(null);

  const bump = useCallback(() => {
    if (live.current) setVersion((v) => v + 1);
  }, []);

  const fetch: FetchRows<NodeRow> = useCallback(
    (start, count) => ipc().get_tree_window(docId, start, count).then((w) => ({ rows: w.nodes, total: w.total })),
    [docId],
  );
  const cache = useRowCache(fetch, [docId, version]);
  const total = cache.total;

  const list = useFixedList(scrollRef, cache.shownTotal, TREE_ROW_HEIGHT, TREE_OVERSCAN);
  const items = list.rows;
  const first = items.length ? items[0].index : 0;
  const last = items.length ? items[items.length - 1].index : -1;
  useEnsureRange(cache, first, last, [docId, version]);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // Expand to the configured depth every time the view is created.
  useEffect(() => {
    const depth = useSettings.getState().collapseDepth;
    if (depth > 1) ipc().expand_to_depth(docId, depth).then(bump, () => undefined);
  }, [docId, bump]);

  // Serve a reveal request for this document.
  const revealNonce = treeReveal && treeReveal.docId === docId ? treeReveal.nonce : null;
  useEffect(() => {
    const request = useApp.getState().treeReveal;
    if (revealNonce === null || !request || request.docId !== docId) return;
    let current = true;
    ipc()
      .reveal_node(docId, request.nodeId)
      .then(
        (row) => {
          if (!current || !live.current) return;
          bump();
          useApp.getState().clearTreeReveal();
          requestAnimationFrame(() => {
            if (!live.current) return;
            setSelected(row);
            pendingScroll.current = { index: row, align: 'center' };
            if (request.focusTree) scrollRef.current?.focus();
          });
        },
        () => undefined,
      );
    return () => {
      current = false;
    };
  }, [revealNonce, docId, bump]);

  // A scroll asked for before the rows were known happens once they are.
  useEffect(() => {
    const p = pendingScroll.current;
    if (!p || total <= 0) return;
    pendingScroll.current = null;
    list.scrollToIndex(Math.min(p.index, total - 1), p.align);
  });

  // The detail strip follows the selection, the document and the version.
  useEffect(() => {
    const row = cache.get(selected);
    if (!row) {
      setDetail(null);
      return;
    }
    let current = true;
    // Only the start of the text: a container's whole text can run to gigabytes.
    const cut = row.byte_end - row.byte_start > DETAIL_VALUE_BYTES;
    Promise.all([ipc().get_node_path(docId, row.id), ipc().get_node_value(docId, row.id, DETAIL_VALUE_BYTES)]).then(
      ([p, value]) => {
        if (current) setDetail({ nodeId: row.id, path: p.path, value, cut });
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selected, docId, version]);

  const toggle = useCallback(
    (index: number) => {
      const row = cache.get(index);
      if (!row || !isExpandable(row)) return;
      const expand = !drawnExpanded(cache, index, mirror.current);
      if (expand) mirror.current.add(row.id);
      else mirror.current.delete(row.id);
      ipc().set_node_expanded(docId, row.id, expand).then(bump, () => undefined);
    },
    [cache, docId, bump],
  );

  const select = useCallback(
    (index: number) => {
      setSelected(index);
      if (total > 0) list.scrollToIndex(index, 'auto');
    },
    [total, list],
  );

  const onKeyDown = (e: KeyboardEvent) => {
    const action = treeKeyAction(e.key, selected, cache, mirror.current);
    if (action.prevent) e.preventDefault();
    if (action.kind === 'select') select(action.index);
    else if (action.kind === 'toggle') toggle(action.index);
  };

  const runCommand = (p: Promise<unknown>, after?: () => void) =>
    p.then(() => {
      after?.();
      bump();
    }, () => undefined);

  const copyNodeValue = (nodeId: number) =>
    ipc()
      .get_node_value(docId, nodeId)
      .then((v) => copyText(v), () => undefined);

  const onMenuAction = (id: MenuItemId, row: NodeRow) => {
    const client = ipc();
    switch (id) {
      case 'value':
      case 'object':
      case 'raw':
        void copyNodeValue(row.id);
        break;
      case 'key':
        void copyText(copyKeyText(row));
        break;
      case 'path':
      case 'pointer':
        client.get_node_path(docId, row.id).then((p) => copyText(id === 'path' ? p.path : p.pointer), () => undefined);
        break;
      case 'expand-subtree':
        runCommand(client.set_subtree_expanded(docId, row.id, true), () => mirror.current.add(row.id));
        break;
      case 'collapse-subtree':
        runCommand(client.set_subtree_expanded(docId, row.id, false), () => mirror.current.delete(row.id));
        break;
      case 'compare-subtree':
        break;
    }
  };

  // Stable handlers for the rows, so a scroll redraws only rows that changed.
  const latest = useRef({ toggle, scrollToIndex: list.scrollToIndex });
  latest.current = { toggle, scrollToIndex: list.scrollToIndex };
  const handlers = useRef<RowHandlers>({
    select: (index) => {
      setSelected(index);
      // Kept in view, also when the detail strip then takes the bottom of the list.
      latest.current.scrollToIndex(index, 'auto');
      scrollRef.current?.focus();
    },
    toggle: (index) => latest.current.toggle(index),
    menu: (row, x, y) => setMenu({ x, y, row }),
    image: (row) => setImage(row),
  }).current;

  const closeMenu = useCallback(() => setMenu(null), []);
  const closeImage = useCallback(() => setImage(null), []);
  const selectedRow = cache.get(selected);

  return (
    <div className="tree-view">
      <div className="viewbar tree-bar">
        <button
          type="button"
          className="btn"
          onClick={() => runCommand(ipc().collapse_all(docId), () => (mirror.current = new Set([0])))}
        >
          Collapse all
        </button>
        {[2, 3, 5].map((d) => (
          <button key={d} type="button" className="btn" onClick={() => runCommand(ipc().expand_to_depth(docId, d))}>
            Expand to {d}
          </button>
        ))}
        <button
          type="button"
          className="btn"
          title="Expand every node"
          onClick={() => runCommand(ipc().expand_to_depth(docId, EXPAND_ALL_DEPTH))}
        >
          Expand all
        </button>
      </div>
      <div className="view-area">
        <div
          ref={scrollRef}
          className="scroll tree"
          role="tree"
          aria-label="JSON tree"
          tabIndex={0}
          aria-activedescendant={selectedRow ? `tnode-${selectedRow.id}` : undefined}
          onKeyDown={onKeyDown}
        >
          <div className="tree-rows" style={{ height: list.totalSize }}>
            <div className="list-block" style={{ transform: `translateY(${list.blockTop}px)` }}>
            {items.map((item) => {
              const row = cache.get(item.index);
              const style = { transform: `translateY(${item.start}px)` };
              if (!row) {
                return (
                  <div key={item.index} className="tree-row tree-pending" style={style}>
                    …
                  </div>
                );
              }
              return (
                <TreeRow
                  key={item.index}
                  row={row}
                  index={item.index}
                  top={item.start}
                  indent={indent}
                  expanded={drawnExpanded(cache, item.index, mirror.current)}
                  selected={item.index === selected}
                  on={handlers}
                />
              );
            })}
            </div>
          </div>
        </div>
      </div>
      {detail && (
        <NodeDetail
          path={detail.path}
          value={detail.value}
          cut={detail.cut}
          onCopyValue={() => copyNodeValue(detail.nodeId)}
        />
      )}
      {menu && <NodeMenu menu={menu} onAction={onMenuAction} onClose={closeMenu} />}
      {image && <ImagePreview docId={docId} nodeId={image.id} label={nodeLabel(image)} onClose={closeImage} />}
    </div>
  );
}
