// One page of a result set. When the tab's SQL is a plain SELECT from one
// table and the result holds the table's whole primary key, the other cells
// can be edited in place, each edit one parameterised UPDATE.

import { useEffect, useMemo, useState } from "react";
import { runSql, type Json } from "../../api";
import { useToast } from "../../providers/ToastProvider";
import { CellInput, cellText, saveCell } from "./cells";
import { displayText, firstRowSet, readReply } from "../../shared/sql";
import { describeColumns, isNumberColumn, singleTable, updateSql, type ColumnInfo } from "./sql";

export interface GridResult {
  columns: string[];
  types?: string[];
  rows: Json[][];
}

export function ResultGrid({ result, sql }: { result: GridResult; sql: string }) {
  const toast = useToast();
  const [shown, setShown] = useState(result);
  const [rows, setRows] = useState(result.rows);
  const [editing, setEditing] = useState<{ row: number; col: number } | null>(null);
  const [busy, setBusy] = useState(false);
  const [described, setDescribed] = useState<ColumnInfo[] | null>(null);
  const table = useMemo(() => singleTable(sql), [sql]);

  // A new result set or page replaces the copy and closes the input, during
  // this render (an effect would first render the old rows once more).
  if (shown !== result) {
    setShown(result);
    setRows(result.rows);
    setEditing(null);
  }

  useEffect(() => {
    setDescribed(null);
    if (!table) return;
    let current = true;
    // The table name is the one the user wrote, matched as a plain name.
    runSql(`DESCRIBE ${table}`).then(
      (reply) => {
        const set = firstRowSet(readReply(reply));
        if (current && set) setDescribed(describeColumns(set));
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [table]);

  const keys = described?.filter((c) => c.primaryKey).map((c) => c.name) ?? [];
  const editable = keys.length > 0 && keys.every((k) => result.columns.includes(k));
  const keyIdx = keys.map((k) => result.columns.indexOf(k));
  const numeric = useMemo(
    () => result.columns.map((_, i) => isNumberColumn(result.types?.[i], result.rows.map((r) => r[i]))),
    [result],
  );

  if (result.columns.length === 0) return <div className="empty-state">No columns</div>;

  const commit = async (row: number, col: number, text: string) => {
    setEditing(null);
    if (!table) return;
    const old = rows[row][col];
    const column = result.columns[col];
    setBusy(true);
    const saved = await saveCell({
      text,
      old,
      type: described?.find((c) => c.name === column)?.type ?? "TEXT",
      statement: updateSql(table, column, keys, false),
      keyValues: keyIdx.map((i) => rows[row][i]),
      toast,
    });
    setBusy(false);
    if (saved) setRows((list) => list.map((r, i) => (i === row ? r.map((v, j) => (j === col ? saved.value : v)) : r)));
  };

  return (
    <div className="result-grid">
      {table && !editable && (
        <div className="read-only-line">read-only — the primary key isn't in the result; add it to edit inline</div>
      )}
      <div className="table-wrap">
        <table className="data-table sql-grid">
          <thead>
            <tr>
              {result.columns.map((c, i) => (
                <th key={i} className={numeric[i] ? "num" : undefined} title={result.types?.[i]}>
                  {editable && keys.includes(c) && <span title="primary key">🔑 </span>}
                  {c}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((row, r) => (
              <tr key={r}>
                {result.columns.map((c, i) => {
                  const canEdit = editable && !keys.includes(c);
                  const open = editing?.row === r && editing.col === i;
                  return (
                    <td
                      key={i}
                      className={numeric[i] ? "num" : undefined}
                      title={canEdit ? "Double-click to edit" : undefined}
                      onDoubleClick={canEdit && !busy ? () => setEditing({ row: r, col: i }) : undefined}
                    >
                      {open ? (
                        <CellInput
                          initial={displayText(row[i])}
                          disabled={busy}
                          onCommit={(text) => void commit(r, i, text)}
                          onCancel={() => setEditing(null)}
                        />
                      ) : (
                        cellText(row[i])
                      )}
                    </td>
                  );
                })}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
