import { lazy, Suspense } from "react";
import type { EditorView } from "@codemirror/view";
import { useFontScale } from "../../providers/FontScaleProvider";
import { useTheme } from "../../providers/ThemeProvider";

const CodeEditor = lazy(() => import("../../components/CodeEditor"));

// The editor consumes F5 and Ctrl/Cmd+Enter even when no run was given.
const noRun = () => {};

export type SqlEditorInstance = EditorView;

export interface SqlEditorProps {
  value: string;
  onChange?: (text: string) => void;
  onRun?: () => void;
  onReady?: (editor: SqlEditorInstance) => void;
  readOnly?: boolean;
  height?: string;
  language?: "sql" | "python";
  tabSize?: number;
}

/** The SQL code editor of the workbench and the procedure dialogs: the
 *  interface's theme and monospace font at 13 px times the font scale; F5 and
 *  Ctrl/Cmd+Enter call `onRun`. */
export function SqlEditor({
  value,
  onChange,
  onRun,
  onReady,
  readOnly = false,
  height = "100%",
  language = "sql",
  tabSize = 2,
}: SqlEditorProps) {
  const { theme } = useTheme();
  const { scale } = useFontScale();
  return (
    <Suspense fallback={<div className="editor-loading" style={{ height }}>Loading editor…</div>}>
      <CodeEditor
        key={language}
        value={value}
        onChange={onChange}
        onRun={onRun ?? noRun}
        onReady={onReady}
        readOnly={readOnly}
        height={height}
        language={language}
        tabSize={tabSize}
        wrap={false}
        dark={theme === "dark"}
        fontSize={Math.round(13 * scale)}
        className="code-editor sql-code-editor"
        testId="sql-editor"
      />
    </Suspense>
  );
}

/** Replaces the editor's selection (or inserts at the cursor) with `text` as
 *  one edit and focuses the editor. */
export function insertIntoEditor(editor: SqlEditorInstance, text: string) {
  editor.dispatch(editor.state.replaceSelection(text));
  editor.focus();
}
