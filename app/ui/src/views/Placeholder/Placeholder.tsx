/** The place of a view that this build does not have yet. */
export function Placeholder({ title }: { title: string }) {
  return (
    <div className="placeholder">
      <h2>{title}</h2>
      <div className="empty-state">This view is not available yet.</div>
    </div>
  );
}
