import { useEffect, useState, type ReactNode } from "react";
import { useNavigate } from "react-router-dom";
import { connectRemote, openDialog, openEmbedded, secretAvailable, secretDelete, secretGet, secretSet } from "../../api";
import { Spinner } from "../../components/Spinner";
import { useAction } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { errorText, useToast } from "../../providers/ToastProvider";
import {
  connectionDetail,
  connectionFromForm,
  readPort,
  readSavedConnections,
  secretKey,
  writeSavedConnections,
  type ConnectionForm,
  type ConnectionMode,
  type SavedConnection,
} from "./savedConnections";

export const INITIAL_FORM: ConnectionForm = {
  mode: "client",
  path: "",
  host: "127.0.0.1",
  port: "4444",
  username: "",
  saveAs: "",
};

/** The remembered password of a saved entry, or undefined. */
async function rememberedPassword(id: string, secretsOk: boolean): Promise<string | undefined> {
  if (!secretsOk) return undefined;
  try {
    return (await secretGet(secretKey(id))) || undefined;
  } catch {
    return undefined;
  }
}

/** A labelled text field of the form, with anything beside the input. */
function Field(props: {
  id: string;
  label: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  type?: string;
  grow?: 1 | 2;
  noAutocomplete?: boolean;
  children?: ReactNode;
}) {
  const input = (
    <input
      id={props.id}
      className="input"
      type={props.type ?? "text"}
      placeholder={props.placeholder}
      autoComplete={props.noAutocomplete ? "off" : undefined}
      value={props.value}
      onChange={(e) => props.onChange(e.target.value)}
    />
  );
  return (
    <div className={`field grow-${props.grow ?? 1}`}>
      <label className="field-label" htmlFor={props.id}>
        {props.label}
      </label>
      {props.children ? (
        <div className="row">
          {input}
          {props.children}
        </div>
      ) : (
        input
      )}
    </div>
  );
}

export function ConnectionScreen() {
  const navigate = useNavigate();
  const toast = useToast();
  const [form, setForm] = useState<ConnectionForm>(INITIAL_FORM);
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(false);
  // A failure to connect or to open the directory dialog shows in the form.
  const { busy, error: connectError, run: connecting } = useAction();
  const { error: browseError, run: browsing } = useAction();
  const error = connectError ?? browseError;
  const [saved, setSaved] = useState<SavedConnection[]>(readSavedConnections);
  // Whether the system secret store can keep a password; unknown until asked.
  const { value: secretsOk, load: askSecrets } = useLoad<boolean | null>(null);

  useEffect(() => {
    void askSecrets(() => secretAvailable());
  }, [askSecrets]);

  const update = (patch: Partial<ConnectionForm>) => setForm((f) => ({ ...f, ...patch }));

  const open = async (entry?: SavedConnection) => {
    const mode: ConnectionMode = entry ? entry.mode : form.mode;
    if (mode === "embedded") {
      const path = entry ? entry.path : form.path;
      if (!path) throw "Please select a data directory";
      await openEmbedded(path);
    } else {
      const host = entry ? entry.host : form.host;
      const port = entry ? entry.port : readPort(form.port);
      const username = entry ? entry.username : form.username;
      const pass = entry ? await rememberedPassword(entry.id, secretsOk === true) : password;
      await connectRemote(host, port, username || undefined, pass || undefined);
    }
    navigate("/sql");
  };

  // One connect at a time, whichever button started it: a second press
  // while one is pending opens nothing.
  const connect = (entry?: SavedConnection) => connecting(() => open(entry));

  const saveAndConnect = () =>
    connecting(async () => {
      const entry = connectionFromForm(form);
      const list = [...readSavedConnections().filter((c) => c.id !== entry.id), entry];
      writeSavedConnections(list);
      setSaved(list);
      if (form.mode === "client" && remember && password && secretsOk) {
        try {
          await secretSet(secretKey(entry.id), password);
        } catch (e) {
          toast(errorText(e), "error");
        }
      }
      await open();
    });

  const loadIntoForm = async (entry: SavedConnection) => {
    setForm({
      mode: entry.mode,
      path: entry.mode === "embedded" ? entry.path : form.path,
      host: entry.mode === "client" ? entry.host : form.host,
      port: entry.mode === "client" ? String(entry.port) : form.port,
      username: entry.mode === "client" ? entry.username : form.username,
      saveAs: entry.name,
    });
    if (entry.mode === "client") {
      const pass = await rememberedPassword(entry.id, secretsOk === true);
      setPassword(pass ?? "");
      setRemember(pass !== undefined);
    }
  };

  const remove = (entry: SavedConnection) => {
    const list = readSavedConnections().filter((c) => c.id !== entry.id);
    writeSavedConnections(list);
    setSaved(list);
    if (secretsOk) secretDelete(secretKey(entry.id)).catch(() => {});
  };

  const browse = () =>
    browsing(async () => {
      const chosen = await openDialog({ directory: true, multiple: false });
      if (typeof chosen === "string") update({ path: chosen });
    });

  return (
    <div className="connect-screen">
      <div className="connect-box">
        <h1 className="connect-title">Halden Studio</h1>
        <p className="connect-subtitle">Connect to a database to get started</p>

        {saved.length > 0 && (
          <div className="saved-connections">
            <div className="caption">Saved connections</div>
            {saved.map((c) => (
              <div key={c.id} className="saved-row">
                <button className="saved-main" disabled={busy} onClick={() => connect(c)}>
                  <span className="saved-name">{c.name}</span>
                  <span className="saved-detail mono">{connectionDetail(c)}</span>
                </button>
                <button className="btn btn-small btn-ghost" title="Load into form" onClick={() => loadIntoForm(c)}>
                  ✎
                </button>
                <button className="btn btn-small btn-ghost" title="Delete" onClick={() => remove(c)}>
                  ✕
                </button>
              </div>
            ))}
          </div>
        )}

        <div className="tabs" role="tablist">
          <button
            role="tab"
            aria-selected={form.mode === "client"}
            className={form.mode === "client" ? "tab active" : "tab"}
            onClick={() => update({ mode: "client" })}
          >
            Remote Server
          </button>
          <button
            role="tab"
            aria-selected={form.mode === "embedded"}
            className={form.mode === "embedded" ? "tab active" : "tab"}
            onClick={() => update({ mode: "embedded" })}
          >
            Embedded
          </button>
        </div>

        {form.mode === "embedded" ? (
          <Field id="conn-path" label="Data Directory" placeholder="/path/to/halden_data" value={form.path} onChange={(path) => update({ path })}>
            <button className="btn" onClick={browse}>
              Browse
            </button>
          </Field>
        ) : (
          <>
            <div className="row">
              <Field id="conn-host" label="Host" placeholder="127.0.0.1" grow={2} value={form.host} onChange={(host) => update({ host })} />
              <Field id="conn-port" label="Port" placeholder="4444" type="number" value={form.port} onChange={(port) => update({ port })} />
            </div>
            <div className="row">
              <Field id="conn-user" label="Username" placeholder="(anonymous)" noAutocomplete value={form.username} onChange={(username) => update({ username })} />
              <Field id="conn-pass" label="Password" placeholder="(none)" type="password" noAutocomplete value={password} onChange={setPassword} />
            </div>
            <label className={secretsOk ? "checkbox" : "checkbox disabled"}>
              <input
                type="checkbox"
                checked={remember && secretsOk === true}
                disabled={secretsOk !== true}
                onChange={(e) => setRemember(e.target.checked)}
              />
              Remember password (kept in the system keyring)
            </label>
            {secretsOk === false && (
              <div className="hint">No system keyring is available here, so passwords cannot be remembered.</div>
            )}
          </>
        )}

        <Field id="conn-save-as" label="Save as (optional)" placeholder="My server" value={form.saveAs} onChange={(saveAs) => update({ saveAs })} />

        {error && <div className="form-error">{error}</div>}

        <div className="row connect-buttons">
          <button className="btn grow-1" disabled={busy} onClick={saveAndConnect}>
            Save &amp; Connect
          </button>
          <button className="btn btn-primary grow-1" disabled={busy} onClick={() => connect()}>
            {busy && <Spinner small />}
            Connect
          </button>
        </div>
      </div>
    </div>
  );
}
