import { useEffect, useState } from "react";
import { runAggregation, writeJson, type DbTarget, type Json } from "../../api";
import { DocumentTable } from "../../components/DocumentTable";
import { downloadJson } from "../../components/downloadJson";
import { CopyIcon } from "../../components/Icons";
import { JsonEditor } from "../../components/JsonEditor";
import { JsonView } from "../../components/JsonView";
import { elapsedText, ModeButtons, type ResultMode } from "../../components/ModeButtons";
import { Spinner } from "../../components/Spinner";
import { useAction } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { useDatabase } from "../../providers/DatabaseProvider";
import { toastError, useToast } from "../../providers/ToastProvider";
import { sameDb, useCollectionList } from "../../shared/collectionList";
import { buildPipeline, firstInvalid, moveStage, newStage, parseStage, STAGE_TYPES, type PipelineStage } from "./pipeline";

/** A run's documents and how long the server took. */
interface Outcome {
  docs: Json[];
  elapsed: number;
}

export function AggregationView() {
  const { target: current } = useDatabase();
  const toast = useToast();
  const fail = toastError(toast);
  // The names of the current database only: none while its list loads.
  const { names: collections, listing } = useCollectionList(current, fail);
  // The choice, with the database it was made in: it counts only while that
  // database is the current one and lists it.
  const [chosen, setChosen] = useState<{ of: DbTarget; name: string } | null>(null);
  const collection = chosen && sameDb(chosen.of, current) && collections.includes(chosen.name) ? chosen.name : "";
  const [stages, setStages] = useState<PipelineStage[]>([]);
  // A run started before the database changed shows nothing.
  const {
    value: outcome,
    loading: running,
    error: runError,
    load: runLoad,
    reset: clearOutcome,
  } = useLoad<Outcome | null>(null, { onError: fail });
  const [mode, setMode] = useState<ResultMode>("table");
  // One run at a time: a pipeline may write ($out), so Run while one is
  // pending sends nothing. (A run's failure is kept by the load.)
  const { busy: pending, run: once } = useAction();

  // Whenever the current database changes the choice and the result clear.
  useEffect(() => {
    setChosen(null);
    clearOutcome(null);
  }, [current, clearOutcome]);

  const pipeline = buildPipeline(stages);
  const pipelineText = writeJson(pipeline, 2);

  const run = () => {
    if (!collection) {
      toast("Select a collection first", "error");
      return;
    }
    const invalid = firstInvalid(stages);
    if (invalid) {
      toast(`Invalid JSON in a ${invalid.type} stage`, "error");
      return;
    }
    const target = { ...current, collection };
    void once(() =>
      runLoad(async () => {
        const t0 = performance.now();
        const docs = await runAggregation(target, pipeline);
        return { docs, elapsed: performance.now() - t0 };
      }),
    );
  };
  const result = outcome?.docs ?? null;
  // The time shows for the run whose documents are shown, not while a newer
  // run is under way or after one failed.
  const elapsed = running || runError !== null ? null : (outcome?.elapsed ?? null);

  const setText = (id: number, json: string) => setStages((list) => list.map((s) => (s.id === id ? { ...s, json } : s)));

  const copy = () => {
    // The notice does not wait for the clipboard; a refused write is silent.
    void navigator.clipboard?.writeText(pipelineText).catch(() => {});
    toast("Pipeline copied", "success");
  };

  return (
    <div className="aggregation-view fill-height">
      <div className="pipeline-column">
        <div className="toolbar">
          <select
            className="select grow-1"
            aria-label="Collection"
            value={collection}
            disabled={listing}
            onChange={(e) => setChosen({ of: current, name: e.target.value })}
          >
            <option value="">{listing ? "Loading collections..." : "Collection..."}</option>
            {collections.map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
          <button className="btn btn-primary run-button" disabled={running || pending} onClick={run}>
            {running || pending ? <Spinner small /> : "Run"}
          </button>
        </div>
        <div className="caption">Add stage</div>
        <div className="stage-buttons">
          {STAGE_TYPES.map(([type]) => (
            <button key={type} className="btn btn-small mono" onClick={() => setStages((list) => [...list, newStage(type)])}>
              {type}
            </button>
          ))}
        </div>
        <div className="stage-cards">
          {stages.length === 0 ? (
            <div className="empty-state">Add stages to build a pipeline</div>
          ) : (
            stages.map((stage, i) => (
              <div key={stage.id} className="stage-card" data-testid="stage-card">
                <div className="stage-card-head">
                  <span className="stage-position">{i + 1}</span>
                  <span className="stage-type mono">{stage.type}</span>
                  {parseStage(stage) === undefined && (
                    <span className="stage-invalid" title="Invalid JSON">
                      ⚠
                    </span>
                  )}
                  <span className="spacer" />
                  <button
                    className="btn-icon btn-plain"
                    title="Move up"
                    disabled={i === 0}
                    onClick={() => setStages((list) => moveStage(list, i, -1))}
                  >
                    ↑
                  </button>
                  <button
                    className="btn-icon btn-plain"
                    title="Move down"
                    disabled={i === stages.length - 1}
                    onClick={() => setStages((list) => moveStage(list, i, 1))}
                  >
                    ↓
                  </button>
                  <button
                    className="btn-icon"
                    title="Remove stage"
                    onClick={() => setStages((list) => list.filter((s) => s.id !== stage.id))}
                  >
                    ×
                  </button>
                </div>
                <JsonEditor value={stage.json} onChange={(t) => setText(stage.id, t)} height="80px" />
              </div>
            ))
          )}
        </div>
        {stages.length > 0 && (
          <div className="pipeline-json">
            <div className="pipeline-json-head">
              <span className="caption">Pipeline JSON</span>
              <span className="spacer" />
              {/* The copy sign as a drawn icon: the text fonts of many systems lack "⧉". */}
              <button className="btn-icon btn-plain" title="Copy" aria-label="Copy" onClick={copy}>
                <CopyIcon size={14} />
              </button>
              <button className="btn-icon" title="Clear all stages" onClick={() => setStages([])}>
                ×
              </button>
            </div>
            <pre className="mono" data-testid="pipeline-json">
              {pipelineText}
            </pre>
          </div>
        )}
      </div>

      <div className="aggregation-results">
        <div className="toolbar">
          <span className="toolbar-title">Results</span>
          {elapsed !== null && <span className="muted mono">{elapsedText(elapsed)}</span>}
          <span className="spacer" />
          {result !== null && (
            <>
              <span className="muted">{result.length} docs</span>
              <button
                className="btn btn-small"
                disabled={result.length === 0}
                onClick={() => downloadJson(`${collection || "aggregation"}.json`, result)}
              >
                Export
              </button>
              <ModeButtons mode={mode} onMode={setMode} />
            </>
          )}
        </div>
        <div className="result-body">
          {result === null ? (
            <div className="empty-state">Run the pipeline to see results</div>
          ) : mode === "table" ? (
            <DocumentTable data={result} />
          ) : (
            <JsonView data={result} />
          )}
        </div>
      </div>
    </div>
  );
}
