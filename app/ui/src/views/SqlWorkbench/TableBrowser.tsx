// The "Data: " tab of a browse tab: one table of one database page by page
// (200 rows), with cell edits, row deletes and a new row when the table has a
// primary key, and the page exported as CSV or JSON. Every statement goes to
// the connection and database the tab was opened for, whatever is current;
// once that connection is closed the tab reads and sends nothing and says so.

import { useCallback, useEffect, useMemo, useState } from "react";
import { runSql, targetDb, writeJson, type Json, type TableTarget } from "../../api";
import { downloadText } from "../../components/downloadJson";
import { Pager } from "../../components/Pager";
import { useLoad } from "../../data/useLoad";
import { actionKey, failsAs, useAction } from "../../data/useAction";
import { useOpen } from "../../providers/StatusProvider";
import { toastError, useToast } from "../../providers/ToastProvider";
import { firstRowSet, quoteIdent, readReply } from "../../shared/sql";
import { cellTextRefusal } from "./cells";
import { closedLine, GridTable, type GridColumn } from "./ResultGrid";
import {
  convertEdit,
  deleteSql,
  describeColumns,
  describeSql,
  insertSql,
  notOneInsert,
  notOneRow,
  rowCountText,
  toCsv,
  toJsonText,
  updateSql,
  type ColumnInfo,
} from "./sql";

export const BROWSE_PAGE_SIZE = 200;

export const countStatement = (table: string) => `SELECT COUNT(*) AS n FROM ${quoteIdent(table)}`;
export const pageStatement = (table: string, page: number, size: number) =>
  `SELECT * FROM ${quoteIdent(table)} LIMIT ${size} OFFSET ${page * size}`;

interface BrowsedPage {
  cols: ColumnInfo[];
  /** The page's column names and rows. */
  names: string[];
  rows: Json[][];
  /** None until counted. */
  total: number | undefined;
}
const EMPTY_PAGE: BrowsedPage = { cols: [], names: [], rows: [], total: undefined };

export function TableBrowser({ target }: { target: TableTarget }) {
  if (!useOpen(target.connection)) {
    return (
      <div className="table-browser">
        <div className="browser-toolbar">
          <span className="toolbar-title mono">{browsedName(target)}</span>
        </div>
        <div className="read-only-line closed-line">{closedLine(target)}</div>
      </div>
    );
  }
  return <OpenTableBrowser target={target} />;
}

const browsedName = (target: TableTarget) => (target.db ? `${target.db}.${target.table}` : target.table);

function OpenTableBrowser({ target: given }: { target: TableTarget }) {
  // One target for the browser's life (the caller builds a new object at
  // every render).
  const { connection, db, table } = given;
  const target = useMemo(() => ({ connection, db, table }), [connection, db, table]);
  const toast = useToast();
  const { value: data, loading, error, load: run, setValue } = useLoad<BrowsedPage>(EMPTY_PAGE, { loading: true });
  const { cols, names, rows, total } = data;
  const [adding, setAdding] = useState<string[] | null>(null);
  const { busy, run: act } = useAction({ onError: toastError(toast) });
  // A row's delete runs once at a time for its row; another row's may run
  // meanwhile.
  const { busy: deleting, underway: deletingRow, run: deleteRow } = useAction({ onError: toastError(toast) });
  const [page, setPage] = useState(0);
  const [pageSize, setPageSize] = useState(BROWSE_PAGE_SIZE);
  const [reloads, setReloads] = useState(0);
  // An acknowledged edit goes into the row typed in, while the page holds it
  // (a page read meanwhile holds other rows, read after the change).
  const saved = (edited: Json[], column: number, value: Json) =>
    setValue((d) => ({ ...d, rows: d.rows.map((row) => (row === edited ? row.map((v, j) => (j === column ? value : v)) : row)) }));

  // A described table whose count or page read fails still shows its
  // columns; a count without a row keeps the total it had.
  const load = useCallback(
    () =>
      run(async (before) => {
        const desc = readReply(await runSql(target, describeSql(table)));
        const set = firstRowSet(desc);
        if (!set) throw (!desc.ok && desc.error) || "could not read table";
        const described = describeColumns(set);
        setValue((d) => ({ ...d, cols: described }));
        let counted = before.total;
        const count = firstRowSet(readReply(await runSql(target, countStatement(table))));
        if (count && count.rows && count.rows.length > 0) {
          const n = Number(count.rows[0][0]);
          counted = Number.isFinite(n) ? n : 0;
          setValue((d) => ({ ...d, total: counted }));
        }
        const read = firstRowSet(readReply(await runSql(target, pageStatement(table, page, pageSize))));
        return { cols: described, total: counted, names: read?.columns ?? described.map((c) => c.name), rows: read?.rows ?? [] };
      }),
    [run, setValue, target, table, page, pageSize],
  );

  useEffect(() => {
    void load();
  }, [load, reloads]);

  if (loading) return <div className="centered muted">Loading {table}…</div>;

  // Rows are changed only when the page holds every key column; a cell only
  // in a column the description knows (the page's columns and the
  // description are read one after the other).
  const keys = cols.filter((c) => c.primaryKey).map((c) => c.name);
  const editable = keys.length > 0 && keys.every((k) => names.includes(k));
  const keyValues = (row: Json[]) => keys.map((k) => row[names.indexOf(k)] ?? null);
  const typeOf = (name: string) => cols.find((c) => c.name === name)?.type ?? "TEXT";
  const gridColumns: GridColumn[] = names.map((name) => {
    const col = cols.find((c) => c.name === name);
    return {
      name,
      type: col?.type,
      key: col?.primaryKey === true,
      editable: editable && col !== undefined,
      numeric: false,
      hideNull: keys.includes(name),
    };
  });

  // A reply that says other than one row went reads the page again; a
  // success drops the row clicked, while it is still shown (as itself: a
  // page read meanwhile holds other rows).
  const reread = () => setReloads((n) => n + 1);
  const rowKey = (row: Json[]) =>
    actionKey("delete row", target.connection.id, targetDb(target), table, ...keyValues(row).map((v) => writeJson(v)));
  const remove = (r: number) => {
    const removed = rows[r];
    const what = `Delete from ${browsedName(target)}`;
    return deleteRow(async () => {
      const reply = await failsAs(what, async () => readReply(await runSql(target, deleteSql(table, keys), keyValues(removed))))();
      const refused = notOneRow(reply, what);
      if (refused !== null) {
        if (reply.ok) reread();
        throw refused;
      }
      setValue((d) =>
        d.rows.includes(removed)
          ? {
              ...d,
              rows: d.rows.filter((row) => row !== removed),
              total: d.total === undefined ? d.total : Math.max(0, d.total - 1),
            }
          : d,
      );
    }, rowKey(removed));
  };

  const insert = async () => {
    if (!adding) return;
    const filled: string[] = [];
    const values: Json[] = [];
    for (let i = 0; i < cols.length; i++) {
      if (adding[i] === "") continue;
      // A JSON column's text is checked as a cell's is: nothing is sent
      // unless it parses.
      const refusal = cellTextRefusal(adding[i], null, cols[i].type, cols[i].name);
      if (refusal !== null) {
        toast(refusal, "error");
        return;
      }
      const v = convertEdit(adding[i], cols[i].type, cols[i].name);
      if (!v.ok) {
        toast(v.error, "error");
        return;
      }
      filled.push(cols[i].name);
      values.push(v.value);
    }
    if (filled.length === 0) {
      setAdding(null);
      return;
    }
    const what = `Insert into ${browsedName(target)}`;
    await act(async () => {
      const reply = await failsAs(what, async () => readReply(await runSql(target, insertSql(table, filled), values)))();
      // A reply that counts other than one row is an error naming the count;
      // the rows are read again. The inputs stay unless rows were added (so
      // that Enter does not add them again).
      const refused = notOneInsert(reply, what);
      if (refused !== null) {
        if (reply.ok) setReloads((n) => n + 1);
        if (reply.ok && (reply.sets[0]?.affected ?? 0) > 0) setAdding(null);
        throw refused;
      }
      toast(`Row inserted into ${browsedName(target)}`, "success");
      setAdding(null);
      setReloads((n) => n + 1);
    });
  };

  return (
    <div className="table-browser">
      <div className="browser-toolbar">
        <span className="toolbar-title mono">{browsedName(target)}</span>
        <span className="muted browser-count">
          {total !== undefined ? rowCountText(total) : `${rows.length} rows`}
        </span>
        {!editable && !error && (
          <span className="danger-text">
            {keys.length === 0 ? "no primary key — read only" : "the page lacks the primary key — read only"}
          </span>
        )}
        <span className="spacer" />
        <button className="btn btn-small" disabled={busy || deleting} onClick={reread}>
          Reload
        </button>
        <button className="btn btn-small" onClick={() => downloadText(`${table}.csv`, "text/csv", toCsv(names, rows))}>
          CSV
        </button>
        <button
          className="btn btn-small"
          onClick={() => downloadText(`${table}.json`, "application/json", toJsonText(names, rows))}
        >
          JSON
        </button>
        {editable && (
          <button
            className="btn btn-small btn-primary"
            disabled={adding !== null || busy}
            onClick={() => setAdding(cols.map(() => ""))}
          >
            + Add row
          </button>
        )}
      </div>
      {error !== null ? (
        <pre className="sql-error">{error}</pre>
      ) : (
        <>
          <GridTable
            columns={gridColumns}
            rows={rows}
            saved={saved}
            busy={busy}
            run={act}
            update={(i) => ({ statement: updateSql(table, names[i], keys), type: typeOf(names[i]), target, table: browsedName(target) })}
            keyValues={keyValues}
            reread={reread}
            rowActions={
              editable
                ? {
                    heading: <th className="row-actions" />,
                    cell: (r) => (
                      <td className="row-actions">
                        <button className="btn-icon" title="Delete row" disabled={busy || deletingRow(rowKey(rows[r]))} onClick={() => void remove(r)}>
                          ✕
                        </button>
                      </td>
                    ),
                  }
                : undefined
            }
            extraRow={
              adding && (
                <tr className="adding-row">
                  <td className="row-actions">
                    <button className="btn-icon" title="Cancel" onClick={() => setAdding(null)}>
                      ✕
                    </button>
                  </td>
                  {cols.map((c, i) => (
                    <td key={i}>
                      <input
                        className="cell-input mono"
                        aria-label={c.name}
                        placeholder={`${c.type}${!c.nullable && !c.primaryKey ? "*" : ""}`}
                        value={adding[i]}
                        autoFocus={i === 0}
                        onChange={(e) => setAdding((a) => a && a.map((v, j) => (j === i ? e.target.value : v)))}
                        onKeyDown={(e) => {
                          if (e.key === "Enter") void insert();
                          else if (e.key === "Escape") setAdding(null);
                        }}
                      />
                    </td>
                  ))}
                </tr>
              )
            }
          >
            {rows.length === 0 && !adding && <div className="empty-state">No rows</div>}
          </GridTable>
          {adding && (
            <div className="adding-bar">
              <span className="muted">Empty cell → DEFAULT/NULL · Enter to insert</span>
              <span className="spacer" />
              <button className="btn btn-small" onClick={() => setAdding(null)}>
                Cancel
              </button>
              <button className="btn btn-small btn-primary" disabled={busy} onClick={() => void insert()}>
                Insert
              </button>
            </div>
          )}
          {((total !== undefined && total > pageSize) || page > 0) && (
            <Pager
              page={page}
              pageSize={pageSize}
              total={total}
              currentCount={rows.length}
              onPage={setPage}
              onPageSize={(size) => {
                setPageSize(size);
                setPage(0);
              }}
            />
          )}
        </>
      )}
    </div>
  );
}
