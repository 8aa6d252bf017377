import { useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { cellText, MIN_COLUMN_WIDTH, tableColumns } from "./documentTable";

export interface DocumentTableProps {
  data: readonly unknown[];
  onRowClick?: (row: unknown) => void;
}

/** A table of JSON values with resizable columns. */
export function DocumentTable({ data, onRowClick }: DocumentTableProps) {
  const columns = useMemo(() => tableColumns(data), [data]);
  const [widths, setWidths] = useState<Record<string, number>>({});
  const headerCells = useRef(new Map<string, HTMLTableCellElement>());

  if (data.length === 0) return <div className="empty-state">No documents found</div>;

  const startResize = (column: string, e: ReactMouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const startX = e.clientX;
    const startWidth = headerCells.current.get(column)?.getBoundingClientRect().width ?? MIN_COLUMN_WIDTH;
    const onMove = (m: MouseEvent) =>
      setWidths((w) => ({ ...w, [column]: Math.max(MIN_COLUMN_WIDTH, startWidth + m.clientX - startX) }));
    const onUp = () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
  };

  return (
    <div className="table-wrap">
      <table className="data-table document-table">
        <thead>
          <tr>
            {columns.map((c) => (
              <th
                key={c}
                ref={(el) => {
                  if (el) headerCells.current.set(c, el);
                  else headerCells.current.delete(c);
                }}
                style={widths[c] !== undefined ? { width: widths[c] } : undefined}
                title={c}
              >
                <span className="th-text">{c}</span>
                <span className="col-grip" onMouseDown={(e) => startResize(c, e)} />
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {data.map((row, i) => (
            <tr key={i} className={onRowClick ? "clickable" : undefined} onClick={onRowClick ? () => onRowClick(row) : undefined}>
              {columns.map((c) => {
                const text = cellText(row, c);
                return (
                  <td key={c} title={text}>
                    {text}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
