import { useCallback, useEffect, useState } from "react";
import { getDashboardStats, type DashboardStats } from "../../api";
import { CenteredSpinner } from "../../components/Spinner";
import { errorText } from "../../providers/ToastProvider";
import { formatSize } from "./formatSize";

export function DashboardView() {
  const [stats, setStats] = useState<DashboardStats | null>(null);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(true);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setStats(await getDashboardStats());
      setError("");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, []);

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
              <div className="collection-card-detail">
                {c.doc_count.toLocaleString()} docs
                {c.storage_bytes > 0 && ` · ${formatSize(c.storage_bytes)}`}
              </div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
