import { render } from "@testing-library/react";
import type { EditorView } from "@codemirror/view";
import { describe, expect, it, vi } from "vitest";
import CodeEditor, { type CodeEditorProps } from "./CodeEditor";

const base: CodeEditorProps = {
  value: "{}",
  readOnly: false,
  height: "100px",
  language: "json",
  tabSize: 2,
  wrap: true,
  dark: false,
  fontSize: 13,
  className: "code-editor",
  testId: "json-editor",
};

describe("CodeEditor", () => {
  it.each<CodeEditorProps["language"]>(["json", "sql", "python"])(
    "%s: reports the user's edits, never a value set from outside",
    (language) => {
      const onChange = vi.fn();
      let view: EditorView | undefined;
      const props = { ...base, language, onChange, onReady: (v: EditorView) => (view = v) };
      const { rerender } = render(<CodeEditor {...props} />);
      rerender(<CodeEditor {...props} value="[1, 2]" />);
      expect(view!.state.doc.toString()).toBe("[1, 2]");
      expect(onChange).not.toHaveBeenCalled();

      view!.dispatch({ changes: { from: 0, insert: "x" } });
      expect(onChange).toHaveBeenCalledExactlyOnceWith("x[1, 2]");
    },
  );
});
