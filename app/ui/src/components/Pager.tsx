import { pagerState, positionText } from "./pager";

export const PAGE_SIZES = [50, 100, 500, 1000];

export interface PagerProps {
  page: number;
  pageSize: number;
  total?: number;
  currentCount: number;
  onPage: (page: number) => void;
  onPageSize: (size: number) => void;
  busy?: boolean;
}

export function Pager({ page, pageSize, total, currentCount, onPage, onPageSize, busy }: PagerProps) {
  const state = pagerState(page, pageSize, total, currentCount);
  return (
    <div className="pager">
      <button className="btn btn-small" title="First" disabled={busy || page === 0} onClick={() => onPage(0)}>
        «
      </button>
      <button className="btn btn-small" title="Previous" disabled={busy || page === 0} onClick={() => onPage(page - 1)}>
        ‹
      </button>
      <span className="pager-position">{positionText(state, total)}</span>
      <button className="btn btn-small" title="Next" disabled={busy || state.atEnd} onClick={() => onPage(page + 1)}>
        ›
      </button>
      {state.lastPage !== null && (
        <button
          className="btn btn-small"
          title="Last"
          disabled={busy || page >= state.lastPage}
          onClick={() => onPage(state.lastPage!)}
        >
          »
        </button>
      )}
      <select
        className="select"
        aria-label="Page size"
        value={pageSize}
        disabled={busy}
        onChange={(e) => onPageSize(parseInt(e.target.value, 10))}
      >
        {PAGE_SIZES.map((n) => (
          <option key={n} value={n}>
            {n} / page
          </option>
        ))}
      </select>
    </div>
  );
}
