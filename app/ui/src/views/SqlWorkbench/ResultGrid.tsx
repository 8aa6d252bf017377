// The grid of SQL rows whose cells can be changed in place, each change one
// parameterised UPDATE: `GridTable` draws it and edits its cells; `ResultGrid`
// shows one page of a result set in it (editable when the tab's SQL is a
// plain SELECT from one table and the result holds the table's whole primary
// key), and the table browser builds on it with its own toolbar, row actions
// and new row.

import { useEffect, useMemo, useState, type Dispatch, type ReactNode, type SetStateAction } from "react";
import { runSql, type Json } from "../../api";
import { useAction, type Action } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { useToast } from "../../providers/ToastProvider";
import { displayText, firstRowSet, readReply } from "../../shared/sql";
import { CellInput, cellText, saveCell } from "./cells";
import { describeColumns, isNumberColumn, singleTable, updateSql, type ColumnInfo } from "./sql";

/** How the grid shows and edits one column. */
export interface GridColumn {
  name: string;
  /** The heading's tooltip: the column's type. */
  type?: string;
  /** The heading carries the key symbol. */
  key: boolean;
  /** A double-click opens the input ("Double-click to edit"). */
  editable: boolean;
  /** Right-aligned figures. */
  numeric: boolean;
  /** Null shows nothing instead of "null" in italics. */
  hideNull: boolean;
}

export interface GridTableProps {
  columns: GridColumn[];
  rows: Json[][];
  setRows: Dispatch<SetStateAction<Json[][]>>;
  /** Whether a change is being sent, and the runner that sends one. */
  busy: boolean;
  run: Action["run"];
  /** The UPDATE of a column, the type its edit text converts to and the
   *  database the rows were read from (the current one when absent), or null
   *  when nothing can be sent. */
  update: (column: string) => { statement: string; type: string; database?: string } | null;
  /** The row's key values, the parameters after the new value. */
  keyValues: (row: Json[]) => Json[];
  /** A first column of actions: its heading and its cell in each row. */
  rowActions?: { heading: ReactNode; cell: (row: number) => ReactNode };
  /** A row after the rows (the browser's new row). */
  extraRow?: ReactNode;
  /** Shown under the table, inside its scrolling box. */
  children?: ReactNode;
}

const cellClass = (c: GridColumn) => (c.numeric ? "num" : undefined);

/** The table of rows. A double-click on an editable cell opens an input;
 *  committing sends the column's UPDATE with the row's key values as they
 *  were, and a success puts the new value into the rows. */
export function GridTable(props: GridTableProps) {
  const { columns, rows, busy } = props;
  const toast = useToast();
  const [editing, setEditing] = useState<{ row: number; col: number } | null>(null);

  const commit = async (r: number, c: number, text: string) => {
    setEditing(null);
    const target = props.update(columns[c].name);
    if (!target) return;
    let saved: { value: Json } | undefined;
    await props.run(async () => {
      saved = await saveCell({
        text,
        old: rows[r][c],
        type: target.type,
        statement: target.statement,
        keyValues: props.keyValues(rows[r]),
        database: target.database,
        toast,
      });
    });
    if (!saved) return;
    const { value } = saved;
    props.setRows((list) => list.map((row, i) => (i === r ? row.map((v, j) => (j === c ? value : v)) : row)));
  };

  return (
    <div className="table-wrap">
      <table className="data-table sql-grid">
        <thead>
          <tr>
            {props.rowActions?.heading}
            {columns.map((c, i) => (
              <th key={i} className={cellClass(c)} title={c.type}>
                {c.key && <span title="primary key">🔑 </span>}
                {c.name}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((row, r) => (
            <tr key={r}>
              {props.rowActions?.cell(r)}
              {columns.map((c, i) => {
                const open = editing?.row === r && editing.col === i;
                return (
                  <td
                    key={i}
                    className={cellClass(c)}
                    title={c.editable ? "Double-click to edit" : undefined}
                    onDoubleClick={c.editable && !busy ? () => setEditing({ row: r, col: i }) : undefined}
                  >
                    {open ? (
                      <CellInput
                        initial={displayText(row[i])}
                        disabled={busy}
                        onCommit={(text) => void commit(r, i, text)}
                        onCancel={() => setEditing(null)}
                      />
                    ) : (
                      cellText(row[i], c.hideNull)
                    )}
                  </td>
                );
              })}
            </tr>
          ))}
          {props.extraRow}
        </tbody>
      </table>
      {props.children}
    </div>
  );
}

export interface GridResult {
  columns: string[];
  types?: string[];
  rows: Json[][];
}

/** One page of a result set of the "Query Result" tab. */
export function ResultGrid({ result, sql }: { result: GridResult; sql: string }) {
  const [shown, setShown] = useState(result);
  const [rows, setRows] = useState(result.rows);
  // A new generation of the table closes any open input.
  const [generation, setGeneration] = useState(0);
  const { busy, run } = useAction();
  const { value: described, load: describe, reset: resetDescribed } = useLoad<ColumnInfo[] | null>(null);
  const table = useMemo(() => singleTable(sql), [sql]);

  // A new result set or page replaces the copy and closes the input, during
  // this render (an effect would first render the old rows once more).
  if (shown !== result) {
    setShown(result);
    setRows(result.rows);
    setGeneration((g) => g + 1);
  }

  // A failure to describe leaves the grid read-only.
  useEffect(() => {
    resetDescribed(null);
    if (!table) return;
    // The table name is the one the user wrote, matched as a plain name.
    void describe(async () => {
      const set = firstRowSet(readReply(await runSql(`DESCRIBE ${table}`)));
      return set ? describeColumns(set) : null;
    });
  }, [table, describe, resetDescribed]);

  const keys = described?.filter((c) => c.primaryKey).map((c) => c.name) ?? [];
  const editable = keys.length > 0 && keys.every((k) => result.columns.includes(k));
  const keyIdx = keys.map((k) => result.columns.indexOf(k));
  const numeric = useMemo(
    () => result.columns.map((_, i) => isNumberColumn(result.types?.[i], result.rows.map((r) => r[i]))),
    [result],
  );

  if (result.columns.length === 0) return <div className="empty-state">No columns</div>;

  const columns: GridColumn[] = result.columns.map((name, i) => ({
    name,
    type: result.types?.[i],
    key: editable && keys.includes(name),
    editable: editable && !keys.includes(name),
    numeric: numeric[i],
    hideNull: false,
  }));

  return (
    <div className="result-grid">
      {table && !editable && (
        <div className="read-only-line">read-only — the primary key isn't in the result; add it to edit inline</div>
      )}
      <GridTable
        key={generation}
        columns={columns}
        rows={rows}
        setRows={setRows}
        busy={busy}
        run={run}
        update={(column) =>
          table
            ? {
                statement: updateSql(table, column, keys, false),
                type: described?.find((c) => c.name === column)?.type ?? "TEXT",
              }
            : null
        }
        keyValues={(row) => keyIdx.map((i) => row[i])}
      />
    </div>
  );
}
