// CodeMirror needs layout that jsdom lacks; in view tests a textarea stands
// in for JsonEditor:
//   vi.mock("../../components/JsonEditor", () => import("../../test/jsonEditorMock"));
// As the editor does, it gives Ctrl/Cmd+Enter to `onRun` when it has one.

export function JsonEditor({ value, onChange, onRun }: { value: string; onChange?: (t: string) => void; onRun?: () => void }) {
  return (
    <textarea
      aria-label="JSON editor"
      value={value}
      onChange={(e) => onChange?.(e.target.value)}
      onKeyDown={(e) => {
        if (onRun && e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
          e.preventDefault();
          onRun();
        }
      }}
    />
  );
}
