// The grid of SQL rows whose cells can be changed in place, each change one
// parameterised UPDATE: `GridTable` draws it and edits its cells; `ResultGrid`
// shows one page of a result set in it (editable where the SQL that produced
// it provably reads one table's rows, see editableResult), and the table
// browser builds on it with its own toolbar, row actions and new row.

import { useEffect, useMemo, useState, type ReactNode } from "react";
import { CONNECTION_CLOSED, runSql, targetDb, type DbTarget, type Json } from "../../api";
import { useAction, type Action } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { useOpen } from "../../providers/StatusProvider";
import { errorText, useToast } from "../../providers/ToastProvider";
import { displayText, firstRowSet, readReply } from "../../shared/sql";
import { CellInput, cellEditRefusal, cellText, cellTextRefusal, saveCell, type CellSaved } from "./cells";
import { gridEditing, oneResultReading, readQuery, tableInDb, type RowChange } from "./editableResult";
import { describeColumns, isNumberColumn, updateSql, type ColumnInfo } from "./sql";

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

/** What an edit of a column sends: its UPDATE, the type its edit text
 *  converts to and the connection and database the rows were read from;
 *  `table` names the table the rows were read from in its notices. */
export interface CellUpdate {
  statement: string;
  type: string;
  target: DbTarget;
  table: string;
}

export interface GridTableProps {
  columns: GridColumn[];
  rows: Json[][];
  /** Keeps the value the server acknowledged for the column at an index of
   *  `columns` in the row it was typed in (the row as itself: rows read
   *  again are other objects). */
  saved: (row: Json[], column: number, value: Json) => void;
  /** Whether a change is being sent, and the runner that sends one. */
  busy: boolean;
  run: Action["run"];
  /** The update of the column at an index of `columns`, or null when
   *  nothing can be sent. */
  update: (column: number) => CellUpdate | null;
  /** The row's key values, the parameters after the new value. */
  keyValues: (row: Json[]) => Json[];
  /** Reads the rows again, after a reply that says a change reached other
   *  than the one row edited; without it the notice says the rows shown may
   *  be stale (a query tab never runs the user's text again). */
  reread?: () => void;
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
 *  were, and a success hands the new value to `saved` with the row it was
 *  typed in, whatever is shown by then. A text the column cannot take (not
 *  JSON in a JSON cell) is told and keeps the input open, and nothing is
 *  sent. A cell whose text the editor cannot keep is read-only and says
 *  why. */
export function GridTable(props: GridTableProps) {
  const { columns, rows, busy } = props;
  const toast = useToast();
  const [editing, setEditing] = useState<{ row: number; col: number } | null>(null);

  /** Whether the text was taken (the input closes). */
  const commit = (r: number, c: number, text: string): boolean => {
    const target = props.update(c);
    const edited = rows[r];
    const refusal = target && cellTextRefusal(text, edited[c], target.type, columns[c].name);
    if (refusal) {
      toast(refusal, "error");
      return false;
    }
    setEditing(null);
    if (target) void send(edited, c, text, target);
    return true;
  };

  const send = async (edited: Json[], c: number, text: string, target: CellUpdate) => {
    let saved: CellSaved;
    await props.run(async () => {
      saved = await saveCell({
        text,
        old: edited[c],
        column: columns[c].name,
        type: target.type,
        statement: target.statement,
        target: target.target,
        table: target.table,
        keyValues: props.keyValues(edited),
        rereads: props.reread !== undefined,
        toast,
      });
    });
    if (saved === "reread") props.reread?.();
    if (saved === undefined || saved === "reread") return;
    props.saved(edited, c, saved.value);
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
                const refusal = c.editable ? cellEditRefusal(displayText(row[i])) : null;
                const editable = c.editable && refusal === null;
                return (
                  <td
                    key={i}
                    className={cellClass(c)}
                    title={editable ? "Double-click to edit" : (refusal ?? undefined)}
                    onDoubleClick={editable && !busy ? () => setEditing({ row: r, col: i }) : undefined}
                  >
                    {open ? (
                      <CellInput
                        initial={displayText(row[i])}
                        disabled={busy}
                        onCommit={(text) => commit(r, i, text)}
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

/** The read-only line of rows whose connection is closed. */
export const closedLine = (target: DbTarget) =>
  `read-only — ${CONNECTION_CLOSED.charAt(0).toLowerCase()}${CONNECTION_CLOSED.slice(1)}${
    target.connection.status.detail ? ` (${target.connection.status.detail})` : ""
  }`;

export interface GridResult {
  columns: string[];
  types?: string[];
  rows: Json[][];
}

/** One page of a result set of the "Query Result" tab. `ran` is the run that
 *  produced it (a new object for every run): the text and the connection and
 *  database it ran in; `sets` is the number of result sets its reply held.
 *  The reading of the text, the description (read anew for every run) and
 *  every edit follow it, not the tab's text, database or connection as they
 *  are now; only a reply of one result set is edited. An acknowledged edit
 *  goes to `saved` with the row and every column of the page that shows the
 *  table column edited (a column selected twice shows it twice), and the
 *  change as the table's (to find its row in another run's rows); the tab
 *  keeps it in its rows, which come back here. A change that reached other
 *  than one row is told, and nothing is run again: the user's text may do
 *  more than read. Once that connection is closed the grid is read-only and
 *  says so. */
export function ResultGrid({
  result,
  ran,
  sets,
  saved,
}: {
  result: GridResult;
  ran: { sql: string; target: DbTarget };
  sets: number;
  saved: (row: Json[], columns: number[], change: RowChange) => void;
}) {
  const { sql, target } = ran;
  const [shown, setShown] = useState(result);
  // A new generation of the table closes any open input.
  const [generation, setGeneration] = useState(0);
  const { busy, run } = useAction();
  const {
    value: description,
    load: describe,
    reset: resetDescribed,
  } = useLoad<{ ran: object; columns: ColumnInfo[] | { refused: string } } | null>(null);
  const open = useOpen(target.connection);
  const reading = useMemo(() => oneResultReading(readQuery(sql), sets), [sql, sets]);
  const table = open && reading.kind === "table" ? reading.table : null;
  // Only the description read for this run counts (an earlier one stands
  // until the effect below has reset it).
  const described = description && description.ran === ran && table !== null ? description.columns : null;

  // A new result set or page (or rows changed by an edit) closes the input,
  // during this render (an effect would first render the old rows once more).
  if (shown !== result) {
    setShown(result);
    setGeneration((g) => g + 1);
  }

  // Every run describes its table again (another client may have changed
  // its key since). A refusal leaves the grid read-only with the server's
  // text.
  useEffect(() => {
    resetDescribed(null);
    if (!table) return;
    // The table is named as the text that read it names it.
    void describe(async () => {
      let reply;
      try {
        reply = readReply(await runSql(ran.target, `DESCRIBE ${table}`));
      } catch (e) {
        return { ran, columns: { refused: errorText(e) } };
      }
      const set = firstRowSet(reply);
      if (set) return { ran, columns: describeColumns(set) };
      return { ran, columns: { refused: reply.ok ? "the reply holds no columns" : (reply.error ?? "DESCRIBE failed") } };
    });
  }, [table, ran, describe, resetDescribed]);

  // A closed connection leaves every cell read-only: nothing is described
  // and nothing is sent.
  const editing = useMemo(
    () => gridEditing(open ? reading : { kind: "read-only", line: "" }, described, result.columns),
    [open, reading, described, result.columns],
  );
  const { sources, keys, keyIdx } = editing;
  const numeric = useMemo(
    () => result.columns.map((_, i) => isNumberColumn(result.types?.[i], result.rows.map((r) => r[i]))),
    [result],
  );

  if (result.columns.length === 0) return <div className="empty-state">No columns</div>;

  const isKey = (i: number) => {
    const source = sources[i];
    return source !== null && keys.includes(source);
  };
  const columns: GridColumn[] = result.columns.map((name, i) => ({
    name,
    type: result.types?.[i],
    key: isKey(i),
    editable: sources[i] !== null && !isKey(i),
    numeric: numeric[i],
    hideNull: false,
  }));
  const columnTypes = Array.isArray(described) ? described : [];

  return (
    <div className="result-grid">
      {open && editing.line !== null && <div className="read-only-line">{editing.line}</div>}
      {!open && <div className="read-only-line closed-line">{closedLine(target)}</div>}
      <GridTable
        key={generation}
        columns={columns}
        rows={result.rows}
        saved={(row, i, value) =>
          saved(
            row,
            sources.flatMap((source, j) => (source === sources[i] ? [j] : [])),
            { table: table ?? "", described: columnTypes, column: sources[i] ?? "", keyValues: keyIdx.map((k) => row[k]), value },
          )
        }
        busy={busy}
        run={run}
        update={(i) => {
          const column = sources[i];
          return table && column !== null
            ? {
                statement: updateSql(table, column, keys, false),
                type: columnTypes.find((c) => c.name === column)?.type ?? "TEXT",
                target,
                table: tableInDb(table, targetDb(target)),
              }
            : null;
        }}
        keyValues={(row) => keyIdx.map((i) => row[i])}
      />
    </div>
  );
}
