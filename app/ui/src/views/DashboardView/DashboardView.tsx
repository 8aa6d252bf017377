import { useCallback, useEffect } from "react";
import { getDashboardStats, type DashboardStats } from "../../api";
import { CenteredSpinner } from "../../components/Spinner";
import { useLoad } from "../../data/useLoad";
import { useConnection } from "../../providers/StatusProvider";
import { formatSize } from "./formatSize";

export function DashboardView() {
  const { value: stats, loading, error, load: run } = useLoad<DashboardStats | null>(null, { loading: true });
  const connection = useConnection();
  const load = useCallback(() => run(() => getDashboardStats(connection)), [run, connection]);

  useEffect(() => {
    void load();
  }, [load]);

  if (loading) return <CenteredSpinner />;
  if (error) return <div className="centered form-error">{error}</div>;
  if (!stats) return null;

  return (
    <div className="dashboard">
      <div className="toolbar">
        <h2>Dashboard</h2>
        <button className="btn" onClick={load}>
          Refresh
        </button>
      </div>
      <div className="stat-cards">
        <div className="stat-card">
          <div className="stat-value">{stats.collections.length}</div>
          <div className="stat-caption">Collections</div>
        </div>
        <div className="stat-card">
          <div className="stat-value">{stats.total_docs.toLocaleString()}</div>
          <div className="stat-caption">Total Documents</div>
        </div>
        <div className="stat-card">
          <div className="stat-value">{formatSize(stats.total_storage_bytes)}</div>
          <div className="stat-caption">Storage</div>
        </div>
      </div>
      <h3 className="section-heading">Collections</h3>
      {stats.collections.length === 0 ? (
        <div className="empty-state">No collections yet</div>
      ) : (
        <div className="collection-cards">
          {stats.collections.map((c) => (
            <div key={c.name} className="collection-card">
              <div className="collection-card-name">{c.name}</div>
              {c.count_error !== undefined ? (
                <div className="collection-card-detail form-error">{c.count_error}</div>
              ) : (
                <div className="collection-card-detail">
                  {c.doc_count.toLocaleString()} docs
                  {c.storage_bytes > 0 && ` · ${formatSize(c.storage_bytes)}`}
                </div>
              )}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
