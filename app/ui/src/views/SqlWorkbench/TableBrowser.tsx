// The "Data: " tab of a browse tab: one table of one database page by page
// (200 rows), with cell edits, row deletes and a new row when the table has a
// primary key, and the page exported as CSV or JSON. Every statement goes to
// the database the tab was opened for, whatever database is current.

import { useCallback, useEffect, useState, type Dispatch, type SetStateAction } from "react";
import { runSql, type Json } from "../../api";
import { downloadText } from "../../components/downloadJson";
import { Pager } from "../../components/Pager";
import { useLoad } from "../../data/useLoad";
import { useAction } from "../../data/useAction";
import { toastError, useToast } from "../../providers/ToastProvider";
import { acceptedReply, firstRowSet, quoteIdent, readReply } from "../../shared/sql";
import { GridTable, type GridColumn } from "./ResultGrid";
import {
  changedNothing,
  convertEdit,
  deleteSql,
  describeColumns,
  describeSql,
  insertSql,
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

export function TableBrowser({ database, table }: { database: string; table: string }) {
  const toast = useToast();
  const { value: data, loading, error, load: run, setValue } = useLoad<BrowsedPage>(EMPTY_PAGE, { loading: true });
  const { cols, names, rows, total } = data;
  const [adding, setAdding] = useState<string[] | null>(null);
  const { busy, run: act } = useAction({ onError: toastError(toast) });
  const [page, setPage] = useState(0);
  const [pageSize, setPageSize] = useState(BROWSE_PAGE_SIZE);
  const [reloads, setReloads] = useState(0);
  const setRows: Dispatch<SetStateAction<Json[][]>> = (next) =>
    setValue((d) => ({ ...d, rows: typeof next === "function" ? next(d.rows) : next }));

  // A described table whose count or page read fails still shows its
  // columns; a count without a row keeps the total it had.
  const load = useCallback(
    () =>
      run(async (before) => {
        const desc = readReply(await runSql(describeSql(table), undefined, database));
        const set = firstRowSet(desc);
        if (!set) throw (!desc.ok && desc.error) || "could not read table";
        const described = describeColumns(set);
        setValue((d) => ({ ...d, cols: described }));
        let counted = before.total;
        const count = firstRowSet(readReply(await runSql(countStatement(table), undefined, database)));
        if (count && count.rows && count.rows.length > 0) {
          const n = Number(count.rows[0][0]);
          counted = Number.isFinite(n) ? n : 0;
          setValue((d) => ({ ...d, total: counted }));
        }
        const read = firstRowSet(readReply(await runSql(pageStatement(table, page, pageSize), undefined, database)));
        return { cols: described, total: counted, names: read?.columns ?? described.map((c) => c.name), rows: read?.rows ?? [] };
      }),
    [run, setValue, database, table, page, pageSize],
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

  const remove = (r: number) =>
    act(async () => {
      const reply = acceptedReply(await runSql(deleteSql(table, keys), keyValues(rows[r]), database), "delete failed");
      if (changedNothing(reply)) throw "delete failed: no row matched (it may have changed meanwhile)";
      setValue((d) => ({
        ...d,
        rows: d.rows.filter((_, i) => i !== r),
        total: d.total === undefined ? d.total : Math.max(0, d.total - 1),
      }));
    });

  const insert = async () => {
    if (!adding) return;
    const filled: string[] = [];
    const values: Json[] = [];
    for (let i = 0; i < cols.length; i++) {
      if (adding[i] === "") continue;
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
    await act(async () => {
      acceptedReply(await runSql(insertSql(table, filled), values, database), "insert failed");
      toast("Row inserted", "success");
      setAdding(null);
      setReloads((n) => n + 1);
    });
  };

  return (
    <div className="table-browser">
      <div className="browser-toolbar">
        <span className="toolbar-title mono">{database ? `${database}.${table}` : table}</span>
        <span className="muted browser-count">
          {total !== undefined ? rowCountText(total) : `${rows.length} rows`}
        </span>
        {!editable && !error && (
          <span className="danger-text">
            {keys.length === 0 ? "no primary key — read only" : "the page lacks the primary key — read only"}
          </span>
        )}
        <span className="spacer" />
        <button className="btn btn-small" disabled={busy} onClick={() => setReloads((n) => n + 1)}>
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
            setRows={setRows}
            busy={busy}
            run={act}
            update={(i) => ({ statement: updateSql(table, names[i], keys), type: typeOf(names[i]), db: database })}
            keyValues={keyValues}
            rowActions={
              editable
                ? {
                    heading: <th className="row-actions" />,
                    cell: (r) => (
                      <td className="row-actions">
                        <button className="btn-icon" title="Delete row" disabled={busy} onClick={() => void remove(r)}>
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
