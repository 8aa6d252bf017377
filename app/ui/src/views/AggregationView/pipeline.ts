// Pure helpers of the aggregation builder: the stage types and their initial
// texts, the pipeline made of the cards, and the check before a run.

import { readJson, type Json, type JsonObject } from "../../api";

export interface PipelineStage {
  id: number;
  type: string;
  json: string;
}

/** The stage types in the order of their buttons, with the text a new card
 *  starts with. */
export const STAGE_TYPES: readonly (readonly [string, string])[] = [
  ["$match", "{}"],
  ["$group", '{"_id": "$field", "count": {"$sum": 1}}'],
  ["$sort", '{"field": 1}'],
  ["$project", '{"field": 1}'],
  ["$limit", "10"],
  ["$skip", "0"],
  ["$count", '"total"'],
  ["$unwind", '"$field"'],
  ["$addFields", '{"newField": "value"}'],
  ["$lookup", '{"from": "other", "localField": "fk", "foreignField": "_id", "as": "joined"}'],
  ["$facet", '{"a": [{"$match": {}}], "b": [{"$count": "n"}]}'],
  [
    "$setWindowFields",
    '{"partitionBy": "$field", "sortBy": {"ts": 1}, "output": {"run": {"$sum": 1, "window": {"documents": ["unbounded", "current"]}}}}',
  ],
  ["$dateHistogram", '{"field": "$ts", "interval": "1h", "output": "count"}'],
];

const INITIAL_TEXT = new Map(STAGE_TYPES);

/** The text a new card of `type` starts with; "{}" for a type not listed. */
export const initialText = (type: string) => INITIAL_TEXT.get(type) ?? "{}";

// Stage ids count from 1 for the life of the page.
let nextStageId = 1;

export function newStage(type: string): PipelineStage {
  return { id: nextStageId++, type, json: initialText(type) };
}

/** The card's value, or undefined when its text does not parse. */
export function parseStage(stage: PipelineStage): Json | undefined {
  try {
    return readJson(stage.json) as Json;
  } catch {
    return undefined;
  }
}

/** The pipeline of the cards in order: one object per card, named by its
 *  type, holding its parsed text or {} when the text does not parse. The
 *  member is defined as data, so a type such as "__proto__" stays a member. */
export function buildPipeline(stages: readonly PipelineStage[]): JsonObject[] {
  return stages.map((s) => Object.fromEntries([[s.type, parseStage(s) ?? {}]]) as JsonObject);
}

/** The first card whose text does not parse, or null. */
export function firstInvalid(stages: readonly PipelineStage[]): PipelineStage | null {
  return stages.find((s) => parseStage(s) === undefined) ?? null;
}

/** The cards with the card at `index` swapped with its neighbour `by` (-1 up,
 *  +1 down); unchanged when there is none. */
export function moveStage(stages: readonly PipelineStage[], index: number, by: -1 | 1): PipelineStage[] {
  const other = index + by;
  const out = [...stages];
  if (index < 0 || index >= out.length || other < 0 || other >= out.length) return out;
  [out[index], out[other]] = [out[other], out[index]];
  return out;
}
