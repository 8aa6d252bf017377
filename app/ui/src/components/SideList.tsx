// The list on the left of the collections and blobs views: a toolbar with
// the title and "+", one row per name (a click chooses it, "×" removes it),
// the chosen row in the accent colours, and an empty state that offers to
// create the first one.

export interface SideListProps {
  /** The aside's class, which sets its width and place in the view. */
  className: string;
  title: string;
  names: readonly string[];
  /** While the names are being read: the list says so instead of offering
   *  to create the first one. */
  loading?: boolean;
  chosen: string | null;
  onChoose: (name: string) => void;
  /** The title of "+" in the toolbar. */
  createTitle: string;
  /** The text and button of the empty list. */
  emptyText: string;
  createLabel: string;
  onCreate: () => void;
  /** The title of "×" on a row. */
  removeTitle: string;
  onRemove: (name: string) => void;
  /** A number shown after the name, when it is 0 or more. */
  count?: (name: string) => number | undefined;
}

export function SideList(props: SideListProps) {
  const { names, chosen, count } = props;
  return (
    <aside className={props.className}>
      <div className="toolbar">
        <span className="toolbar-title">{props.title}</span>
        <button className="btn btn-small" title={props.createTitle} onClick={props.onCreate}>
          +
        </button>
      </div>
      {props.loading && names.length === 0 ? (
        <div className="empty-list">
          <div className="empty-state">Loading...</div>
        </div>
      ) : names.length === 0 ? (
        <div className="empty-list">
          <div className="empty-state">{props.emptyText}</div>
          <button className="btn" onClick={props.onCreate}>
            {props.createLabel}
          </button>
        </div>
      ) : (
        <ul className="list" aria-label={props.title}>
          {names.map((n) => {
            const c = count?.(n);
            return (
              <li key={n} className={n === chosen ? "list-row active" : "list-row"}>
                <button className="list-name" title={n} onClick={() => props.onChoose(n)}>
                  {n}
                </button>
                {c !== undefined && c >= 0 && <span className="list-count mono">{c}</span>}
                <button className="btn-icon" title={props.removeTitle} onClick={() => props.onRemove(n)}>
                  ×
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </aside>
  );
}
