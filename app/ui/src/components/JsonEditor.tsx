import { lazy, Suspense } from "react";
import { useFontScale } from "../providers/FontScaleProvider";
import { useTheme } from "../providers/ThemeProvider";

const CodeEditor = lazy(() => import("./CodeEditor"));

export interface JsonEditorProps {
  value: string;
  onChange?: (text: string) => void;
  readOnly?: boolean;
  height?: string;
  /** When given, Ctrl/Cmd+Enter in the editor calls it (a dialog's confirm). */
  onRun?: () => void;
}

/** A JSON code editor in the interface's theme, its font 13 px times the
 *  font scale. */
export function JsonEditor({ value, onChange, readOnly = false, height = "300px", onRun }: JsonEditorProps) {
  const { theme } = useTheme();
  const { scale } = useFontScale();
  return (
    <Suspense fallback={<div className="editor-loading" style={{ height }}>Loading editor…</div>}>
      <CodeEditor
        value={value}
        onChange={onChange}
        onRun={onRun}
        runOnF5={false}
        readOnly={readOnly}
        height={height}
        language="json"
        tabSize={2}
        wrap
        dark={theme === "dark"}
        fontSize={Math.round(13 * scale)}
        className="code-editor"
        testId="json-editor"
      />
    </Suspense>
  );
}
