import { lazy, Suspense } from "react";
import { useFontScale } from "../providers/FontScaleProvider";
import { useTheme } from "../providers/ThemeProvider";

const CodeEditor = lazy(() => import("./CodeEditor"));

export interface JsonEditorProps {
  value: string;
  onChange?: (text: string) => void;
  readOnly?: boolean;
  height?: string;
}

/** A JSON code editor in the interface's theme, its font 13 px times the
 *  font scale. */
export function JsonEditor({ value, onChange, readOnly = false, height = "300px" }: JsonEditorProps) {
  const { theme } = useTheme();
  const { scale } = useFontScale();
  return (
    <Suspense fallback={<div className="editor-loading" style={{ height }}>Loading editor…</div>}>
      <CodeEditor
        value={value}
        onChange={onChange}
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
