import { useState } from "react";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { DatabaseIcon } from "../components/Icons";
import { PromptDialog } from "../components/PromptDialog";
import { useDatabase } from "../providers/DatabaseProvider";
import { useChange } from "../data/useAction";

/** Databases that cannot be dropped from here. */
const PROTECTED = ["halden", "postgres"];

export function DatabaseSelector() {
  const { db, databases, setDb, createDb, dropDb } = useDatabase();
  const { change } = useChange();
  const [creating, setCreating] = useState(false);
  const [dropping, setDropping] = useState(false);
  if (databases.length === 0) return null;

  const create = (name: string) => {
    setCreating(false);
    return change(() => createDb(name), "Database created");
  };

  const drop = () => {
    setDropping(false);
    return change(() => dropDb(db), "Database dropped");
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
        disabled={PROTECTED.includes(db)}
        onClick={() => setDropping(true)}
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
          title={`Drop ${db}?`}
          message={`This permanently removes the database "${db}" and everything in it.`}
          confirmLabel="Drop database"
          danger
          onConfirm={drop}
          onCancel={() => setDropping(false)}
        />
      )}
    </div>
  );
}
