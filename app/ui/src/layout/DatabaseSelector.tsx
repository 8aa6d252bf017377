import { useState } from "react";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { DatabaseIcon } from "../components/Icons";
import { PromptDialog } from "../components/PromptDialog";
import { BUILT_IN_DATABASES, useDatabase } from "../providers/DatabaseProvider";
import { useChange } from "../data/useAction";

export function DatabaseSelector() {
  const { db, databases, setDb, createDb, dropDb } = useDatabase();
  const { change } = useChange();
  const [creating, setCreating] = useState(false);
  // The database the drop dialog was opened for: confirming drops that one,
  // even when the current database changed meanwhile.
  const [dropping, setDropping] = useState<string | null>(null);
  if (databases.length === 0) return null;

  const create = (name: string) => {
    setCreating(false);
    return change(() => createDb(name), "Database created");
  };

  const drop = () => {
    const name = dropping;
    setDropping(null);
    if (name) return change(() => dropDb(name), "Database dropped");
  };

  return (
    <div className="db-selector" title="Current database">
      <DatabaseIcon size={13} />
      <select className="select" aria-label="Current database" value={db} onChange={(e) => setDb(e.target.value)}>
        {databases.map((name) => (
          <option key={name} value={name}>
            {name}
          </option>
        ))}
      </select>
      <button className="btn btn-small" title="New database" onClick={() => setCreating(true)}>
        +
      </button>
      <button
        className="btn btn-small"
        title="Drop current database"
        disabled={BUILT_IN_DATABASES.includes(db)}
        onClick={() => setDropping(db)}
      >
        🗑
      </button>
      {creating && (
        <PromptDialog
          title="New database"
          label="Database name"
          placeholder="my_database"
          confirmLabel="Create"
          onConfirm={create}
          onCancel={() => setCreating(false)}
        />
      )}
      {dropping && (
        <ConfirmDialog
          title={`Drop ${dropping}?`}
          message={`This permanently removes the database "${dropping}" and everything in it.`}
          confirmLabel="Drop database"
          danger
          onConfirm={drop}
          onCancel={() => setDropping(null)}
        />
      )}
    </div>
  );
}
