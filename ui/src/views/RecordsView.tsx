import type { DocumentTab } from '../state/app';

// Not built yet: draws nothing.
export function RecordsView(_props: { tab: DocumentTab }) {
  return null;
}
