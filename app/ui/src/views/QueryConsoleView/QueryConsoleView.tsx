import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { executeRawCommand, isJsonObject, readJson, writeJson, type Json, type JsonObject } from "../../api";
import { DocumentTable } from "../../components/DocumentTable";
import { HistorySelect } from "../../components/HistorySelect";
import { JsonEditor } from "../../components/JsonEditor";
import { JsonView } from "../../components/JsonView";
import { dialogOpen, Modal, useConfirmOnce } from "../../components/Modal";
import { elapsedText, ModeButtons, type ResultMode } from "../../components/ModeButtons";
import { Spinner } from "../../components/Spinner";
import { failsAs, useAction } from "../../data/useAction";
import { toastError, useToast } from "../../providers/ToastProvider";
import { afterSave, idText, saveDocument, type SaveOutcome } from "../../shared/documents";
import { historyLabel, identityRefusal, rowAccess, shownValue, splitAt, SPLIT_INITIAL, type RowSource } from "./console";
import { useConsoleSession, type Ran } from "./consoleSession";

/** The Edit Document dialog of a result row: Save (or Ctrl+Enter in the
 *  editor) confirms once while pending. */
function EditDocumentDialog({
  text,
  onText,
  onSave,
  onCancel,
}: {
  text: string;
  onText: (text: string) => void;
  onSave: () => unknown;
  onCancel: () => void;
}) {
  const { waiting, confirm: save } = useConfirmOnce(onSave);
  return (
    <Modal
      title="Edit Document"
      width={700}
      className="edit-document-dialog"
      onCancel={onCancel}
      footer={
        <>
          <button className="btn" onClick={onCancel}>
            Cancel
          </button>
          <button className="btn btn-primary" disabled={waiting} onClick={save}>
            {waiting && <Spinner small />}
            Save
          </button>
        </>
      }
    >
      <JsonEditor value={text} onChange={onText} onRun={save} />
    </Modal>
  );
}

export function QueryConsoleView() {
  const toast = useToast();
  // The command, the history, the reply shown and the user's run outlive
  // the view (see consoleSession).
  const {
    command,
    setCommand,
    history,
    outcome: { result, elapsed: took, ran },
    loading: running,
    userRunning,
    run,
    show,
  } = useConsoleSession();
  const [mode, setMode] = useState<ResultMode>("table");
  const [editText, setEditText] = useState<string | null>(null);
  // The row opened and where it came from, fixed when it was opened: a later
  // run or a change of the command text does not move where it is saved.
  // Each opening is an object of its own: a save ends in the dialog it began
  // in, never in one opened after that one was cancelled.
  const [editRow, setEditRow] = useState<(Ran & { row: JsonObject; source: RowSource }) | null>(null);
  const editRowRef = useRef(editRow);
  editRowRef.current = editRow;
  const { run: act } = useAction({ onError: toastError(toast) });
  const [split, setSplit] = useState(SPLIT_INITIAL);
  const viewRef = useRef<HTMLDivElement>(null);
  const elapsed = running ? null : took;

  // Command or Control with Enter runs the console's command from anywhere
  // in the view, but never from a dialog over it: there the key is the
  // dialog's (Save in Edit Document). The listener takes the key before the
  // editor does, so the text gains no line break.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Enter" || !(e.metaKey || e.ctrlKey) || dialogOpen()) return;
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
    const opened = editRow;
    if (editText === null || opened === null) return;
    const { row, text, connection: over, source } = opened;
    if ("readOnly" in source) return;
    const typed = editText;
    // Only the members the user changed or removed are sent, and only to
    // the document as the row shows it (see shared/documents), in the
    // collection and database the row was read from.
    let outcome = "unchanged" as SaveOutcome;
    const saved = await act(
      failsAs(`Update of document ${idText(row._id!)} in ${source.collection}`, async () => {
        const edited = readJson(typed) as Json;
        const refused = identityRefusal(row, edited);
        if (refused !== null) throw refused;
        outcome = await saveDocument(row, edited, rowAccess(source, row, (cmd) => executeRawCommand(over, cmd)));
      }),
      opened,
    );
    if (!saved) return;
    // A document that changed meanwhile keeps the dialog and the user's text;
    // the result shows the document as it is now.
    const next = afterSave(outcome, { id: idText(row._id!), collection: source.collection });
    toast(next.notice, next.kind);
    if (next.close && editRowRef.current === opened) closeEdit();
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

      {editText !== null && readOnly === null && (
        <EditDocumentDialog text={editText} onText={setEditText} onSave={save} onCancel={closeEdit} />
      )}
      {editText !== null && readOnly !== null && (
        <Modal
          title="Result Row (read-only)"
          width={700}
          className="edit-document-dialog"
          onCancel={closeEdit}
          footer={
            <button className="btn" onClick={closeEdit}>
              Close
            </button>
          }
        >
          <p className="dialog-note" role="note">
            {readOnly}
          </p>
          <JsonEditor value={editText} readOnly />
        </Modal>
      )}
    </div>
  );
}
