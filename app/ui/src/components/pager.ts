// Pure arithmetic of the Pager.

export interface PagerState {
  first: number;
  last: number;
  /** The last page, or null without a total. */
  lastPage: number | null;
  atEnd: boolean;
}

export function pagerState(page: number, pageSize: number, total: number | undefined, currentCount: number): PagerState {
  const first = currentCount === 0 ? 0 : page * pageSize + 1;
  const last = page * pageSize + currentCount;
  const lastPage = total === undefined ? null : Math.max(0, Math.ceil(total / pageSize) - 1);
  const atEnd = lastPage !== null ? page >= lastPage : currentCount < pageSize;
  return { first, last, lastPage, atEnd };
}

export function positionText(state: PagerState, total: number | undefined): string {
  const fmt = (n: number) => n.toLocaleString();
  return `${fmt(state.first)}–${fmt(state.last)}${total === undefined ? "" : ` of ${fmt(total)}`}`;
}
