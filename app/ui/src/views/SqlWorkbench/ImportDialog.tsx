// Importing a CSV or JSON file into a new or an existing table, 200 rows per
// parameterised INSERT. Values are converted by the types chosen for a new
// table, or by an existing table's own column types.

import { useState } from "react";
import { openDialog, readFileText, runSql, targetDb, type DbTarget } from "../../api";
import { Modal } from "../../components/Modal";
import { failsAs, useAction } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { errorText, toastError, useToast } from "../../providers/ToastProvider";
import {
  IMPORT_TYPES,
  createImportTableSql,
  existingColumnTypes,
  fileNameOf,
  guessTypes,
  importBatches,
  insertBatchSql,
  parseFile,
  tableNameFor,
  type ParsedData,
} from "./importData";
import { acceptedReply, firstRowSet, quoteIdent, readReply } from "../../shared/sql";
import { describeColumns, describeSql } from "./sql";

interface ReadFile {
  data: ParsedData;
  types: string[];
  newName: string;
}

/** Imports into `dbTarget`, the connection and database the dialog was
 *  opened for, whatever is current when the import runs; `tables` are its
 *  tables. */
/** Whether a server's refusal names the row at fault itself. */
const NAMES_A_ROW = /\brow\s*#?\d+/i;

export function ImportDialog({
  dbTarget,
  tables,
  onClose,
  onDone,
}: {
  dbTarget: DbTarget;
  tables: string[];
  onClose: () => void;
  onDone: () => void;
}) {
  const toast = useToast();
  const database = targetDb(dbTarget);
  const [fileName, setFileName] = useState("");
  // The file read and parsed, with the column types and the table name
  // proposed for it, which the user may change; a file that cannot be read or
  // parsed shows why.
  const {
    value: file,
    error: parseError,
    load: readFile,
    reset: resetFile,
    setValue: setFile,
  } = useLoad<ReadFile | null>(null);
  const data = file?.data ?? null;
  const types = file?.types ?? [];
  const newName = file?.newName ?? "";
  const change = (patch: Partial<ReadFile>) => setFile((f) => f && { ...f, ...patch });
  const [mode, setMode] = useState<"new" | "existing">("new");
  const [existing, setExisting] = useState("");
  const { busy, run: runImport } = useAction({ onError: toastError(toast) });
  const [progress, setProgress] = useState("");

  const choose = async () => {
    let path: unknown;
    try {
      path = await openDialog({ multiple: false, filters: [{ name: "Data", extensions: ["csv", "json"] }] });
    } catch (e) {
      toast(errorText(e), "error");
      return;
    }
    if (typeof path !== "string") return;
    const name = fileNameOf(path);
    resetFile(null);
    setFileName(name);
    await readFile(async () => {
      const parsed = parseFile(name, await readFileText(path));
      return { data: parsed, types: guessTypes(parsed), newName: tableNameFor(name) };
    });
  };

  const run = async () => {
    if (!data) return;
    // A new table's name is the one the user typed (or accepted); a table
    // picked from the server's list is quoted.
    const target = mode === "new" ? newName.trim() : existing ? quoteIdent(existing) : "";
    if (!target) {
      toast(mode === "new" ? "Enter a table name" : "Pick a table", "error");
      return;
    }
    const display = mode === "new" ? newName.trim() : existing;
    const into = `Import into ${display}`;
    let done = 0;
    const stop = (message: string) => {
      toast(message, "error");
      setProgress(`Stopped after ${done} rows`);
      onDone();
    };
    await runImport(failsAs(into, async () => {
      // An existing table converts each value by its own column's type, as
      // described now; a file column it does not have stops the import.
      let columnTypes = types;
      if (mode === "existing") {
        const set = firstRowSet(acceptedReply(await runSql(dbTarget, describeSql(existing)), "could not read table"));
        if (!set) throw "could not read table";
        const found = existingColumnTypes(existing, data.columns, describeColumns(set));
        if ("error" in found) throw found.error;
        columnTypes = found.types;
      }
      // Every value is converted first: one that cannot be is reported,
      // naming its row and column, before anything is created or inserted.
      const prepared = importBatches(data, columnTypes);
      if ("error" in prepared) throw prepared.error;
      setProgress("Preparing…");
      if (mode === "new") acceptedReply(await runSql(dbTarget, createImportTableSql(target, data.columns, types)), "create table failed");
      const total = data.rows.length;
      for (const batch of prepared.batches) {
        // Each batch is sent once: a failure of the exchange itself (no
        // reply, say, whose outcome is unknown) or a refusal names the
        // batch's rows, as any of them may be the one at fault (unless the
        // server's reply names it), and the import stops there.
        const rows = `${into}, rows ${done + 1}–${done + batch.rows}`;
        let sent;
        try {
          sent = await runSql(dbTarget, insertBatchSql(target, data.columns, batch.rows), batch.params);
        } catch (e) {
          stop(`${rows}: ${errorText(e)}`);
          return;
        }
        const reply = readReply(sent);
        if (!reply.ok) {
          const error = reply.error ?? "insert failed";
          stop(NAMES_A_ROW.test(error) ? `${into}: ${error}` : `${rows}: ${error}`);
          return;
        }
        done += batch.rows;
        setProgress(`Imported ${done} / ${total}…`);
      }
      toast(`Imported ${total} row(s) into ${display}`, "success");
      onDone();
      onClose();
    }));
  };

  return (
    <Modal
      title={`Import CSV / JSON into ${database}`}
      width={720}
      onCancel={busy ? null : onClose}
      footer={
        <>
          <span className="import-progress muted">{progress}</span>
          <span className="spacer" />
          <button className="btn" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button className="btn btn-primary" disabled={!data || busy} onClick={() => void run()}>
            Import
          </button>
        </>
      }
    >
      <div className="row">
        <button className="btn" disabled={busy} onClick={() => void choose()}>
          Choose file…
        </button>
        <span className="mono import-file">{fileName || "no file selected"}</span>
      </div>
      {parseError !== null && <pre className="sql-error">{parseError}</pre>}
      {data && (
        <>
          <div className="import-counts">
            {data.columns.length} columns · {data.rows.length.toLocaleString()} rows
          </div>
          <div className="row import-mode">
            <label className="checkbox">
              <input type="radio" name="import-mode" checked={mode === "new"} onChange={() => setMode("new")} />
              New table
            </label>
            <label className={`checkbox${tables.length === 0 ? " disabled" : ""}`}>
              <input
                type="radio"
                name="import-mode"
                disabled={tables.length === 0}
                checked={mode === "existing"}
                onChange={() => setMode("existing")}
              />
              Existing table
            </label>
            {mode === "new" ? (
              <input
                className="input mono grow-1"
                aria-label="New table name"
                placeholder="table_name"
                value={newName}
                onChange={(e) => change({ newName: e.target.value })}
              />
            ) : (
              <select className="select grow-1" aria-label="Existing table" value={existing} onChange={(e) => setExisting(e.target.value)}>
                <option value="">— pick a table —</option>
                {tables.map((t) => (
                  <option key={t} value={t}>
                    {t}
                  </option>
                ))}
              </select>
            )}
          </div>
          <div className="table-wrap import-preview">
            <table className="data-table">
              <thead>
                <tr>
                  {data.columns.map((c, i) => (
                    <th key={i}>
                      <div className="th-text">{c}</div>
                      {mode === "new" && (
                        <select
                          className="select type-choice"
                          aria-label={`Type of ${c}`}
                          value={types[i]}
                          onChange={(e) => change({ types: types.map((x, j) => (j === i ? e.target.value : x)) })}
                        >
                          {IMPORT_TYPES.map((t) => (
                            <option key={t}>{t}</option>
                          ))}
                        </select>
                      )}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {data.rows.slice(0, 5).map((row, r) => (
                  <tr key={r}>
                    {row.map((v, i) => (
                      <td key={i}>{v === null ? <i className="null-cell">null</i> : v}</td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          {mode === "existing" && (
            <div className="hint block-note">Columns are matched by name; the table must already have these columns.</div>
          )}
        </>
      )}
    </Modal>
  );
}
