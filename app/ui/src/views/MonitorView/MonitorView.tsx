import { useCallback, useEffect, useRef, useState } from "react";
import { executeRawCommand } from "../../api";
import { useStatus } from "../../providers/StatusProvider";
import {
  addRecord,
  averageLatency,
  GOOD_RATE,
  hundredths,
  PING_INTERVAL_MS,
  successRate,
  type PingRecord,
} from "./monitor";

export function MonitorView() {
  const { status, connection } = useStatus();
  const [records, setRecords] = useState<PingRecord[]>([]);
  const [autoPing, setAutoPing] = useState(true);

  // Answers that arrive after the view has gone are dropped.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const ping = useCallback(async () => {
    const t0 = performance.now();
    let ok = true;
    try {
      await executeRawCommand(connection, { cmd: "ping" });
    } catch {
      ok = false;
    }
    const record = { time: new Date(), latencyMs: hundredths(performance.now() - t0), ok };
    if (mounted.current) setRecords((list) => addRecord(list, record));
  }, [connection]);

  // While auto-ping is on and connected: once at once, then every 5 s.
  useEffect(() => {
    if (!autoPing || !status.connected) return;
    void ping();
    const timer = setInterval(() => void ping(), PING_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [autoPing, status.connected, ping]);

  const average = averageLatency(records);
  const rate = successRate(records);

  return (
    <div className="monitor-view">
      <div className="toolbar">
        <h2>Server Monitor</h2>
        <label className="checkbox inline-checkbox">
          <input type="checkbox" checked={autoPing} onChange={(e) => setAutoPing(e.target.checked)} />
          Auto-ping (5s)
        </label>
        <button className="btn" onClick={() => void ping()}>
          Ping Now
        </button>
      </div>

      <div className="stat-cards">
        <div className="stat-card monitor-status">
          <span className={`status-dot ${status.connected ? "ok" : "down"}`} />
          <div className="stat-value-text">{status.connected ? "Connected" : "Disconnected"}</div>
          <div className="stat-caption">
            {status.mode}
            {status.detail !== "" && ` · ${status.detail}`}
          </div>
        </div>
        <div className="stat-card">
          <div className="stat-value" data-testid="avg-latency">
            {average}ms
          </div>
          <div className="stat-caption">Avg Latency</div>
        </div>
        <div className="stat-card">
          <div className={`stat-value ${rate >= GOOD_RATE ? "rate-good" : "rate-bad"}`} data-testid="success-rate">
            {rate}%
          </div>
          <div className="stat-caption">Success Rate</div>
        </div>
      </div>

      <h3 className="section-heading">Ping History</h3>
      {records.length === 0 ? (
        <div className="empty-state">No pings yet</div>
      ) : (
        <div className="table-wrap">
          <table className="data-table ping-table">
            <thead>
              <tr>
                <th>Time</th>
                <th>Status</th>
                <th>Latency</th>
              </tr>
            </thead>
            <tbody>
              {records.map((r, i) => (
                <tr key={i}>
                  <td className="mono">{r.time.toLocaleTimeString()}</td>
                  <td>
                    <span className={`badge ${r.ok ? "badge-success" : "badge-danger"}`}>{r.ok ? "OK" : "FAIL"}</span>
                  </td>
                  <td className="mono">{r.latencyMs}ms</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}
