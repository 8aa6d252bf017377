// Pure helpers of the server monitor: ping records and their figures.

export const PING_INTERVAL_MS = 5000;
export const PING_KEEP = 50;
export const GOOD_RATE = 90;

export interface PingRecord {
  time: Date;
  latencyMs: number;
  ok: boolean;
}

/** To the nearest hundredth, halves upward. */
export const hundredths = (x: number) => Math.round(x * 100) / 100;

/** The records with `record` in front, the newest 50 kept. */
export function addRecord(records: readonly PingRecord[], record: PingRecord): PingRecord[] {
  return [record, ...records].slice(0, PING_KEEP);
}

/** The mean latency to the nearest hundredth; 0 without records. */
export function averageLatency(records: readonly PingRecord[]): number {
  if (records.length === 0) return 0;
  return hundredths(records.reduce((sum, r) => sum + r.latencyMs, 0) / records.length);
}

/** The share of answered pings as a whole percentage; 0 without records. */
export function successRate(records: readonly PingRecord[]): number {
  if (records.length === 0) return 0;
  return Math.round((records.filter((r) => r.ok).length / records.length) * 100);
}
