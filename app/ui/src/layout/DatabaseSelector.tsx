import { useState } from "react";
import type { Connection } from "../api";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { DatabaseIcon } from "../components/Icons";
import { PromptDialog } from "../components/PromptDialog";
import { BUILT_IN_DATABASES, useDatabase, useDatabaseChanges } from "../providers/DatabaseProvider";

export function DatabaseSelector() {
  const { connection, db, databases, setDb } = useDatabase();
  // Both dialogs close as they are confirmed: a change runs once at a time
  // for its database, wherever it was started, and one of another database
  // may run beside it.
  const changes = useDatabaseChanges();
  // The connection the create dialog was opened over.
  const [creating, setCreating] = useState<Connection | null>(null);
  // The database the drop dialog was opened for, with its connection:
  // confirming drops that one, even when the current database changed
  // meanwhile.
  const [dropping, setDropping] = useState<{ connection: Connection; name: string } | null>(null);
  if (databases.length === 0) return null;

  const create = (name: string) => {
    const over = creating;
    setCreating(null);
    if (over) return changes.create(over, name);
  };

  const drop = () => {
    const target = dropping;
    setDropping(null);
    if (target) return changes.drop(target.connection, target.name);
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
      <button className="btn btn-small" title="New database" onClick={() => setCreating(connection)}>
        +
      </button>
      <button
        className="btn btn-small"
        title="Drop current database"
        disabled={BUILT_IN_DATABASES.includes(db)}
        onClick={() => setDropping({ connection, name: db })}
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
          onCancel={() => setCreating(null)}
        />
      )}
      {dropping && (
        <ConfirmDialog
          title={`Drop ${dropping.name}?`}
          message={`This permanently removes the database "${dropping.name}" and everything in it.`}
          confirmLabel="Drop database"
          danger
          onConfirm={drop}
          onCancel={() => setDropping(null)}
        />
      )}
    </div>
  );
}
