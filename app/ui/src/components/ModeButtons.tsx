export type ResultMode = "table" | "json";

/** "Table" and "JSON", the current one highlighted. */
export function ModeButtons({ mode, onMode }: { mode: ResultMode; onMode: (m: ResultMode) => void }) {
  return (
    <div className="mode-buttons" role="group" aria-label="Result mode">
      {(["table", "json"] as const).map((m) => (
        <button
          key={m}
          className={`btn btn-small ${mode === m ? "btn-primary" : ""}`}
          aria-pressed={mode === m}
          onClick={() => onMode(m)}
        >
          {m === "table" ? "Table" : "JSON"}
        </button>
      ))}
    </div>
  );
}

/** The elapsed time of a run, with one decimal. */
export const elapsedText = (ms: number) => `${ms.toFixed(1)} ms`;
