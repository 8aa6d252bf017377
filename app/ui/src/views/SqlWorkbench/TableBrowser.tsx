// The "Data: " tab of a browse tab: one table page by page (200 rows), with
// cell edits, row deletes and a new row when the table has a primary key, and
// the page exported as CSV or JSON.

import { useCallback, useEffect, useState } from "react";
import { runSql, type Json } from "../../api";
import { downloadText } from "../../components/downloadJson";
import { Pager } from "../../components/Pager";
import { errorText, useToast } from "../../providers/ToastProvider";
import { CellInput, cellText, saveCell, whileBusy } from "./cells";
import { displayText, firstRowSet, quoteIdent, readReply } from "../../shared/sql";
import { changedNothing, convertEdit, deleteSql, describeColumns, describeSql, insertSql, rowCountText, toCsv, toJsonText, updateSql, type ColumnInfo } from "./sql";

export const BROWSE_PAGE_SIZE = 200;

export const countStatement = (table: string) => `SELECT COUNT(*) AS n FROM ${quoteIdent(table)}`;
export const pageStatement = (table: string, page: number, size: number) =>
  `SELECT * FROM ${quoteIdent(table)} LIMIT ${size} OFFSET ${page * size}`;

export function TableBrowser({ table }: { table: string }) {
  const toast = useToast();
  const [cols, setCols] = useState<ColumnInfo[]>([]);
  const [names, setNames] = useState<string[]>([]);
  const [rows, setRows] = useState<Json[][]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ row: number; col: number } | null>(null);
  const [adding, setAdding] = useState<string[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [page, setPage] = useState(0);
  const [pageSize, setPageSize] = useState(BROWSE_PAGE_SIZE);
  const [total, setTotal] = useState<number | undefined>(undefined);
  const [reloads, setReloads] = useState(0);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    setEditing(null);
    try {
      const desc = readReply(await runSql(describeSql(table)));
      const set = firstRowSet(desc);
      if (!set) {
        setError((!desc.ok && desc.error) || "could not read table");
        return;
      }
      const described = describeColumns(set);
      setCols(described);
      const count = firstRowSet(readReply(await runSql(countStatement(table))));
      if (count && count.rows && count.rows.length > 0) {
        const n = Number(count.rows[0][0]);
        setTotal(Number.isFinite(n) ? n : 0);
      }
      const data = firstRowSet(readReply(await runSql(pageStatement(table, page, pageSize))));
      setNames(data?.columns ?? described.map((c) => c.name));
      setRows(data?.rows ?? []);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, [table, page, pageSize]);

  useEffect(() => {
    void load();
  }, [load, reloads]);

  if (loading) return <div className="centered muted">Loading {table}…</div>;

  const keys = cols.filter((c) => c.primaryKey).map((c) => c.name);
  const editable = keys.length > 0;
  const keyValues = (row: Json[]) => keys.map((k) => row[names.indexOf(k)] ?? null);
  const typeOf = (name: string) => cols.find((c) => c.name === name)?.type ?? "TEXT";

  const commit = async (r: number, c: number, text: string) => {
    setEditing(null);
    setBusy(true);
    const saved = await saveCell({
      text,
      old: rows[r][c],
      type: typeOf(names[c]),
      statement: updateSql(table, names[c], keys),
      keyValues: keyValues(rows[r]),
      toast,
    });
    setBusy(false);
    if (saved) setRows((list) => list.map((row, i) => (i === r ? row.map((v, j) => (j === c ? saved.value : v)) : row)));
  };

  const remove = async (r: number) => {
    await whileBusy(setBusy, toast, async () => {
      const reply = readReply(await runSql(deleteSql(table, keys), keyValues(rows[r])));
      if (!reply.ok) toast(reply.error ?? "delete failed", "error");
      else if (changedNothing(reply)) toast("delete failed: no row matched (it may have changed meanwhile)", "error");
      else {
        setRows((list) => list.filter((_, i) => i !== r));
        setTotal((t) => (t === undefined ? t : Math.max(0, t - 1)));
      }
    });
  };

  const insert = async () => {
    if (!adding) return;
    const filled: string[] = [];
    const values: Json[] = [];
    for (let i = 0; i < cols.length; i++) {
      if (adding[i] === "") continue;
      const v = convertEdit(adding[i], cols[i].type);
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
    await whileBusy(setBusy, toast, async () => {
      const reply = readReply(await runSql(insertSql(table, filled), values));
      if (!reply.ok) {
        toast(reply.error ?? "insert failed", "error");
        return;
      }
      toast("Row inserted", "success");
      setAdding(null);
      setReloads((n) => n + 1);
    });
  };

  return (
    <div className="table-browser">
      <div className="browser-toolbar">
        <span className="toolbar-title mono">{table}</span>
        <span className="muted browser-count">
          {total !== undefined ? rowCountText(total) : `${rows.length} rows`}
        </span>
        {!editable && !error && <span className="danger-text">no primary key — read only</span>}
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
          <div className="table-wrap">
            <table className="data-table sql-grid">
              <thead>
                <tr>
                  {editable && <th className="row-actions" />}
                  {names.map((n, i) => {
                    const col = cols.find((c) => c.name === n);
                    return (
                      <th key={i} title={col?.type}>
                        {col?.primaryKey && <span title="primary key">🔑 </span>}
                        {n}
                      </th>
                    );
                  })}
                </tr>
              </thead>
              <tbody>
                {rows.map((row, r) => (
                  <tr key={r}>
                    {editable && (
                      <td className="row-actions">
                        <button className="btn-icon" title="Delete row" disabled={busy} onClick={() => void remove(r)}>
                          ✕
                        </button>
                      </td>
                    )}
                    {names.map((n, c) => {
                      const open = editing?.row === r && editing.col === c;
                      return (
                        <td
                          key={c}
                          title={editable ? "Double-click to edit" : undefined}
                          onDoubleClick={editable && !busy ? () => setEditing({ row: r, col: c }) : undefined}
                        >
                          {open ? (
                            <CellInput
                              initial={displayText(row[c])}
                              onCommit={(text) => void commit(r, c, text)}
                              onCancel={() => setEditing(null)}
                            />
                          ) : (
                            cellText(row[c], keys.includes(n))
                          )}
                        </td>
                      );
                    })}
                  </tr>
                ))}
                {adding && (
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
                )}
              </tbody>
            </table>
            {rows.length === 0 && !adding && <div className="empty-state">No rows</div>}
          </div>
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
