/** The "History (n)" drop-down of a command editor: picking an entry hands its
 *  text back to the editor. Hidden while the history is empty. The caller owns
 *  the history (what goes in, how it is stored) and how an entry is labelled. */
export function HistorySelect({
  history,
  label,
  onPick,
}: {
  history: readonly string[];
  label: (entry: string) => string;
  onPick: (entry: string) => void;
}) {
  if (history.length === 0) return null;
  return (
    <select
      className="select history-select"
      aria-label="History"
      value=""
      onChange={(e) => {
        // The first option (value "") is the title, not an entry.
        const entry = e.target.value === "" ? undefined : history[Number(e.target.value)];
        if (entry !== undefined) onPick(entry);
      }}
    >
      <option value="">History ({history.length})</option>
      {history.map((h, i) => (
        <option key={i} value={i}>
          {label(h)}
        </option>
      ))}
    </select>
  );
}
