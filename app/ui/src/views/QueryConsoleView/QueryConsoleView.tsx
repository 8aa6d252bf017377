import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { executeRawCommand, isJsonObject, readJson, writeJson, type Connection, type Json, type JsonObject } from "../../api";
import { DocumentTable } from "../../components/DocumentTable";
import { HistorySelect } from "../../components/HistorySelect";
import { JsonEditor } from "../../components/JsonEditor";
import { JsonView } from "../../components/JsonView";
import { Modal } from "../../components/Modal";
import { elapsedText, ModeButtons, type ResultMode } from "../../components/ModeButtons";
import { Spinner } from "../../components/Spinner";
import { useAction } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { useConnection } from "../../providers/StatusProvider";
import { errorText, toastError, useToast } from "../../providers/ToastProvider";
import { afterSave, saveDocument, type SaveOutcome } from "../../shared/documents";
import { pushHistory } from "../../shared/history";
import {
  historyLabel,
  identityRefusal,
  INITIAL_COMMAND,
  readHistory,
  rowAccess,
  rowSource,
  shownValue,
  splitAt,
  SPLIT_INITIAL,
  storeHistory,
  type RowSource,
} from "./console";

/** A command text that ran, over the connection it ran over. */
interface Ran {
  text: string;
  connection: Connection;
}

/** The reply of a run, how long it took, and the command text that ran with
 *  the connection and where its rows came from (none for a failed run). */
interface Outcome {
  result: Json | undefined;
  elapsed: number | null;
  ran: (Ran & { source: RowSource }) | null;
}
const NO_OUTCOME: Outcome = { result: undefined, elapsed: null, ran: null };

export function QueryConsoleView() {
  const toast = useToast();
  const connection = useConnection();
  const [command, setCommand] = useState(INITIAL_COMMAND);
  const [mode, setMode] = useState<ResultMode>("table");
  // The reply of the run started last (a failure shows as its text) and how
  // long it took.
  const {
    value: { result, elapsed: took, ran },
    loading: running,
    load,
  } = useLoad<Outcome>(NO_OUTCOME);
  const [history, setHistory] = useState<string[]>(readHistory);
  const [editText, setEditText] = useState<string | null>(null);
  // The row opened and where it came from, fixed when it was opened: a later
  // run or a change of the command text does not move where it is saved.
  const [editRow, setEditRow] = useState<(Ran & { row: JsonObject; source: RowSource }) | null>(null);
  const { busy: saving, run: act } = useAction({ onError: toastError(toast) });
  // The user's runs, one at a time: a command may write, so Ctrl+Enter or
  // Run while one is pending sends nothing. (A run's failure is shown by
  // `show`, never thrown.)
  const { busy: userRunning, run: once } = useAction();
  const [split, setSplit] = useState(SPLIT_INITIAL);
  const viewRef = useRef<HTMLDivElement>(null);

  // The key listener runs the text as it is now, over the connection now.
  const commandRef = useRef({ command, connection });
  commandRef.current = { command, connection };

  // Runs `text` over `over` and shows its reply.
  const show = useCallback(async ({ text, connection: over }: Ran) => {
    let failure: string | null = null;
    const taken = await load(async () => {
      const t0 = performance.now();
      try {
        const parsed = readJson(text) as Json;
        const reply = await executeRawCommand(over, parsed);
        setHistory((h) => {
          const next = pushHistory(h, text);
          if (next !== h) storeHistory(next);
          return next;
        });
        return { result: reply, elapsed: performance.now() - t0, ran: { text, connection: over, source: rowSource(parsed) } };
      } catch (e) {
        failure = errorText(e);
        return { result: { ok: false, error: failure }, elapsed: performance.now() - t0, ran: null };
      }
    });
    if (taken && failure !== null) toast(failure, "error");
  }, [load, toast]);
  // Runs the command text as it is now, unless a run of the user's is
  // pending.
  const run = useCallback(
    () => once(() => show({ text: commandRef.current.command, connection: commandRef.current.connection })),
    [once, show],
  );
  const elapsed = running ? null : took;

  // Command or Control with Enter runs anywhere in the window. The listener
  // takes the key before the editor does, so the text gains no line break.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Enter" || !(e.metaKey || e.ctrlKey)) return;
      e.preventDefault();
      e.stopPropagation();
      void run();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [run]);

  const startDrag = (e: ReactPointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    const onMove = (m: PointerEvent) => {
      const box = viewRef.current?.getBoundingClientRect();
      if (box) setSplit(splitAt(m.clientY, box.top, box.height));
    };
    const onUp = () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
  };

  const openRow = (row: unknown) => {
    if (!isJsonObject(row) || ran === null) return;
    setEditRow({ row, text: ran.text, connection: ran.connection, source: ran.source });
    setEditText(writeJson(row, 2));
  };

  const closeEdit = () => {
    setEditText(null);
    setEditRow(null);
  };

  const save = async () => {
    if (editText === null || editRow === null) return;
    const { row, text, connection: over, source } = editRow;
    if ("readOnly" in source) return;
    // Only the members the user changed or removed are sent, and only to
    // the document as the row shows it (see shared/documents), in the
    // collection and database the row was read from.
    let outcome = "unchanged" as SaveOutcome;
    const saved = await act(async () => {
      const edited = readJson(editText) as Json;
      const refused = identityRefusal(row, edited);
      if (refused !== null) throw refused;
      outcome = await saveDocument(row, edited, rowAccess(source, row, (cmd) => executeRawCommand(over, cmd)));
    });
    if (!saved) return;
    // A document that changed meanwhile keeps the dialog and the user's text;
    // the result shows the document as it is now.
    const next = afterSave(outcome);
    toast(next.notice, next.kind);
    if (next.close) closeEdit();
    // The rows come from a find: read again whether or not a run of the
    // user's is pending.
    if (next.reload) void show({ text, connection: over });
  };

  const readOnly = editRow !== null && "readOnly" in editRow.source ? editRow.source.readOnly : null;

  const shown = result === undefined ? undefined : shownValue(result);
  const isList = Array.isArray(shown);

  return (
    <div className="console-view fill-height" ref={viewRef}>
      <div className="console-top" style={{ height: `${split}%` }}>
        <div className="toolbar">
          <span className="toolbar-title">Command</span>
          <HistorySelect history={history} label={historyLabel} onPick={setCommand} />
          <span className="spacer" />
          <button className="btn btn-primary" disabled={running || userRunning} onClick={() => void run()}>
            {(running || userRunning) && <Spinner small />}
            Run (Ctrl+Enter)
          </button>
        </div>
        <div className="console-editor">
          <JsonEditor value={command} onChange={setCommand} height="100%" />
        </div>
      </div>
      <div className="split-divider" role="separator" aria-orientation="horizontal" onPointerDown={startDrag} />
      <div className="console-results">
        <div className="toolbar">
          <span className="toolbar-title">Results</span>
          {elapsed !== null && <span className="muted mono">{elapsedText(elapsed)}</span>}
          {isList && <span className="muted">({shown.length} docs)</span>}
          <span className="spacer" />
          {isList && <ModeButtons mode={mode} onMode={setMode} />}
        </div>
        <div className="result-body">
          {shown === undefined ? (
            <div className="empty-state">Run a command to see results</div>
          ) : isList && mode === "table" ? (
            <DocumentTable data={shown} onRowClick={openRow} />
          ) : (
            <JsonView data={shown} />
          )}
        </div>
      </div>

      {editText !== null && (
        <Modal
          title={readOnly === null ? "Edit Document" : "Result Row (read-only)"}
          width={700}
          className="edit-document-dialog"
          footer={
            readOnly === null ? (
              <>
                <button className="btn" onClick={closeEdit}>
                  Cancel
                </button>
                <button className="btn btn-primary" disabled={saving} onClick={() => void save()}>
                  {saving && <Spinner small />}
                  Save
                </button>
              </>
            ) : (
              <button className="btn" onClick={closeEdit}>
                Close
              </button>
            )
          }
        >
          {readOnly === null ? (
            <JsonEditor value={editText} onChange={setEditText} />
          ) : (
            <>
              <p className="dialog-note" role="note">
                {readOnly}
              </p>
              <JsonEditor value={editText} readOnly />
            </>
          )}
        </Modal>
      )}
    </div>
  );
}
