import { useCallback, useEffect, useRef, useState } from "react";
import {
  createBucket,
  deleteBucket,
  deleteObject,
  getObject,
  isJsonObject,
  listBuckets,
  listObjects,
  openDialog,
  putObject,
  readFileBase64,
  saveDialog,
  searchObjects,
  writeFileBase64,
  type Connection,
  type Json,
} from "../../api";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { JsonView } from "../../components/JsonView";
import { closeOnly, DialogButtons, Modal, useConfirmOnce } from "../../components/Modal";
import { PromptDialog } from "../../components/PromptDialog";
import { SideList } from "../../components/SideList";
import { CenteredSpinner } from "../../components/Spinner";
import { actionKey, failsAs, useAction } from "../../data/useAction";
import { useLoad } from "../../data/useLoad";
import { useConnection } from "../../providers/StatusProvider";
import { toastError, useToast } from "../../providers/ToastProvider";
import {
  contentTypeOf,
  DEFAULT_CONTENT_TYPE,
  extensionOf,
  fileNameOf,
  LIST_LIMIT,
  objectRow,
  saveNameOf,
  SEARCH_LIMIT,
  textToBase64,
} from "./blobs";

interface UploadState {
  key: string;
  contentType: string;
  text: string;
  fileData: string | null;
  fileName: string;
}

const FRESH_UPLOAD: UploadState = { key: "", contentType: DEFAULT_CONTENT_TYPE, text: "", fileData: null, fileName: "" };

/** A bucket of the server of a connection. */
interface Bucket {
  connection: Connection;
  name: string;
}
const sameBucket = (a: Bucket | null, b: Bucket) => a !== null && a.connection === b.connection && a.name === b.name;
/** The key of the delete of a bucket. */
const deleteKey = (b: Bucket) => actionKey("delete bucket", b.connection.id, b.name);

/** Objects listed or found, with the bucket they were read from: a row's
 *  actions reach that bucket. */
interface Objects {
  of: Bucket | null;
  rows: Json[];
}
const NO_OBJECTS: Objects = { of: null, rows: [] };

/** The upload dialog's form and buttons. "Choose file…" and "Upload" each
 *  act once while pending; Upload waits while a file is being read. */
function UploadDialog({
  to,
  form,
  patch,
  onChoose,
  onUpload,
  onCancel,
}: {
  to: Bucket;
  form: UploadState;
  patch: (change: Partial<UploadState>) => void;
  onChoose: () => unknown;
  onUpload: () => unknown;
  onCancel: () => void;
}) {
  const { waiting: reading, confirm: choose } = useConfirmOnce(onChoose);
  const { waiting: uploading, confirm: upload } = useConfirmOnce(onUpload, reading);
  return (
    <Modal
      title={`Upload Object to ${to.name}`}
      width={520}
      onCancel={onCancel}
      footer={<DialogButtons confirmLabel="Upload" onConfirm={upload} onCancel={onCancel} pending={uploading || reading} />}
    >
      <div className="file-choice">
        <button className="btn" disabled={reading || uploading} onClick={choose}>
          Choose file…
        </button>
        {form.fileData === null ? (
          <span className="muted">or type text below</span>
        ) : (
          <>
            <span className="mono file-name" title={form.fileName}>
              {form.fileName}
            </span>
            <button className="btn btn-small btn-ghost" onClick={() => patch({ fileData: null, fileName: "" })}>
              clear
            </button>
          </>
        )}
      </div>
      <label className="field-label" htmlFor="upload-key">
        Key
      </label>
      <input
        id="upload-key"
        className="input mono field-control"
        autoFocus
        placeholder="file.txt"
        value={form.key}
        onChange={(e) => patch({ key: e.target.value })}
      />
      <label className="field-label" htmlFor="upload-type">
        Content Type
      </label>
      <input
        id="upload-type"
        className="input mono field-control"
        placeholder={DEFAULT_CONTENT_TYPE}
        value={form.contentType}
        onChange={(e) => patch({ contentType: e.target.value })}
      />
      {form.fileData === null && (
        <>
          <label className="field-label" htmlFor="upload-text">
            Content (text)
          </label>
          <textarea id="upload-text" className="input mono" rows={6} value={form.text} onChange={(e) => patch({ text: e.target.value })} />
        </>
      )}
    </Modal>
  );
}

export function BlobsView() {
  const toast = useToast();
  const connection = useConnection();
  const [chosen, setChosen] = useState<Bucket | null>(null);
  const bucket = chosen?.name ?? null;
  // Each dialog keeps what it was opened for in an object of its own for
  // each opening: a write started in it ends in it (closes it, fills it)
  // and in no dialog opened after it was closed.
  // The connection the create dialog was opened over.
  const [creating, setCreating] = useState<{ over: Connection } | null>(null);
  // The upload dialog, with the bucket it was opened for, and its form.
  const [upload, setUpload] = useState<{ to: Bucket } | null>(null);
  const [form, setForm] = useState<UploadState>(FRESH_UPLOAD);
  const uploadRef = useRef(upload);
  uploadRef.current = upload;
  const [deleteTarget, setDeleteTarget] = useState<Bucket | null>(null);
  const [search, setSearch] = useState("");

  const fail = toastError(toast);
  // Only the newest listing or search may fill the table.
  const {
    value: { of: rowsOf, rows },
    loading,
    load: fillRows,
    reset: resetRows,
  } = useLoad<Objects>(NO_OBJECTS, { onError: fail });
  const {
    value: { of: listedOver, names: buckets },
    load: listNames,
  } = useLoad<{ of: Connection; names: string[] }>({ of: connection, names: [] }, { onError: fail });
  // The object shown in the viewer: the one asked for last.
  const { value: viewed, load: fetchViewed, reset: setViewed } = useLoad<Json | undefined>(undefined, { onError: fail });
  // A dialog stays open, pending, until its reply. Each dialog's action is
  // its own; a bucket's delete is the action of that bucket, so a dialog
  // opened for the same bucket meanwhile waits for it and says why.
  const { underway, run } = useAction({ onError: fail });
  // The file an upload dialog reads, one at a time for each dialog.
  const { run: readFile } = useAction({ onError: fail });
  // A row's Save or Delete runs once at a time for its object; another
  // object's may run meanwhile.
  const { run: rowAction } = useAction({ onError: fail });
  const objectKey = (action: string, of: Bucket, key: string) => actionKey("object", action, of.connection.id, of.name, key);

  const loadBuckets = useCallback(
    (over: Connection) => listNames(async () => ({ of: over, names: [...(await listBuckets(over))].sort() })),
    [listNames],
  );

  useEffect(() => {
    void loadBuckets(connection);
  }, [connection, loadBuckets]);

  const loadObjects = (of: Bucket) =>
    fillRows(async () => ({ of, rows: await listObjects(of.connection, of.name, undefined, LIST_LIMIT) }));

  const choose = (name: string) => {
    const of = { connection: listedOver, name };
    setChosen(of);
    void loadObjects(of);
  };

  const runSearch = () => {
    if (search.trim() === "" || chosen === null) return;
    const of = chosen;
    void fillRows(async () => ({ of, rows: await searchObjects(of.connection, search, of.name, SEARCH_LIMIT) }));
  };

  const refresh = () => {
    if (chosen !== null) void loadObjects(chosen);
  };

  const create = async (name: string) => {
    const opened = creating;
    if (opened === null) return;
    if (!(await run(failsAs(`Create bucket ${name}`, () => createBucket(opened.over, name)), opened))) return;
    toast(`Bucket ${name} created`, "success");
    closeOnly(setCreating, opened);
    void loadBuckets(opened.over);
  };

  const removeBucket = async () => {
    const target = deleteTarget;
    if (target === null) return;
    if (!(await run(failsAs(`Delete bucket ${target.name}`, () => deleteBucket(target.connection, target.name)), deleteKey(target)))) return;
    toast(`Bucket ${target.name} deleted`, "success");
    closeOnly(setDeleteTarget, target);
    if (sameBucket(chosen, target)) {
      setChosen(null);
      resetRows(NO_OBJECTS);
    }
    void loadBuckets(target.connection);
  };

  const openUpload = (to: Bucket) => {
    setUpload({ to });
    setForm(FRESH_UPLOAD);
  };

  // The file read goes into the dialog it was chosen in, while it is open.
  const chooseFile = () => {
    const opened = upload;
    if (opened === null) return;
    return readFile(async () => {
      const picked = await openDialog({ multiple: false });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      const data = await readFileBase64(path);
      const fileName = fileNameOf(path);
      if (uploadRef.current !== opened) return;
      setForm((f) => ({
        ...f,
        fileData: data,
        fileName,
        key: f.key === "" ? fileName : f.key,
        contentType: contentTypeOf(extensionOf(fileName)) ?? f.contentType,
      }));
    }, opened);
  };

  const sendUpload = async () => {
    const opened = upload;
    if (opened === null || form.key.trim() === "") return;
    const { to } = opened;
    const key = form.key.trim();
    const data = form.fileData ?? textToBase64(form.text);
    const contentType = form.contentType || undefined;
    if (!(await run(failsAs(`Upload of ${key} to ${to.name}`, () => putObject(to.connection, to.name, key, data, contentType)), opened)))
      return;
    toast(`Object ${key} uploaded to ${to.name}`, "success");
    closeOnly(setUpload, opened);
    if (sameBucket(chosen, to)) void loadObjects(to);
  };

  // A row's object is in the bucket its rows were read from.
  const view = (key: string) => {
    const of = rowsOf;
    if (of !== null) void fetchViewed(() => getObject(of.connection, of.name, key));
  };

  const save = async (key: string) => {
    const of = rowsOf;
    if (of === null) return;
    const what = `Object ${key} of ${of.name}`;
    await rowAction(
      failsAs(`Save of ${key} from ${of.name} to disk`, async () => {
        const reply = await getObject(of.connection, of.name, key);
        const content = isJsonObject(reply) ? reply.content : undefined;
        if (typeof content !== "string" || content === "") {
          toast(`${what}: nothing to save`, "error");
          return;
        }
        const path = await saveDialog({ defaultPath: saveNameOf(key) });
        if (!path) return;
        await writeFileBase64(path, content);
        toast(`${what} saved to ${path}`, "success");
      }),
      objectKey("save", of, key),
    );
  };

  const remove = async (key: string) => {
    const of = rowsOf;
    if (of === null) return;
    if (!(await rowAction(failsAs(`Delete of ${key} from ${of.name}`, () => deleteObject(of.connection, of.name, key)), objectKey("delete", of, key)))) return;
    toast(`Object ${key} deleted from ${of.name}`, "success");
    if (sameBucket(chosen, of)) void loadObjects(of);
  };

  const patchUpload = (patch: Partial<UploadState>) => setForm((f) => ({ ...f, ...patch }));

  return (
    <div className="blobs-view fill-height">
      <SideList
        className="side-list"
        title="Buckets"
        names={buckets}
        chosen={bucket}
        onChoose={choose}
        createTitle="Create bucket"
        emptyText="No buckets yet."
        createLabel="+ Create bucket"
        onCreate={() => setCreating({ over: listedOver })}
        removeTitle="Delete bucket"
        onRemove={(name) => setDeleteTarget({ connection: listedOver, name })}
      />

      <section className="side-main">
        {bucket === null ? (
          <div className="empty-state centered">Select a bucket to browse objects</div>
        ) : (
          <>
            <div className="toolbar">
              <span className="toolbar-title">{bucket}</span>
              <span className="spacer" />
              <input
                className="input search-input"
                aria-label="Search objects"
                placeholder="FTS search..."
                value={search}
                onChange={(e) => setSearch(e.target.value)}
                onKeyDown={(e) => e.key === "Enter" && runSearch()}
              />
              <button className="btn" onClick={runSearch}>
                Search
              </button>
              <button className="btn btn-primary" onClick={() => chosen && openUpload(chosen)}>
                Upload
              </button>
              <button className="btn" onClick={refresh}>
                Refresh
              </button>
            </div>
            {loading ? (
              <CenteredSpinner />
            ) : rows.length === 0 ? (
              <div className="empty-state">No objects</div>
            ) : (
              <div className="table-wrap">
                <table className="data-table objects-table">
                  <thead>
                    <tr>
                      <th>Key</th>
                      <th>Content Type</th>
                      <th className="size-col">Size</th>
                      <th className="modified-col">Modified</th>
                      <th className="object-actions" aria-label="Actions" />
                    </tr>
                  </thead>
                  <tbody>
                    {rows.map((value, i) => {
                      const row = objectRow(value);
                      return (
                        <tr key={`${i}:${row.key}`}>
                          <td className="mono" title={row.key}>
                            {row.key}
                          </td>
                          <td title={row.contentType}>{row.contentType}</td>
                          <td className="mono size-col">{row.size}</td>
                          <td className="modified-col">{row.modified}</td>
                          <td className="object-actions">
                            <button className="btn btn-small" onClick={() => void view(row.key)}>
                              View
                            </button>
                            <button className="btn btn-small" onClick={() => void save(row.key)}>
                              Save
                            </button>
                            <button className="btn btn-small btn-danger" onClick={() => void remove(row.key)}>
                              Delete
                            </button>
                          </td>
                        </tr>
                      );
                    })}
                  </tbody>
                </table>
              </div>
            )}
          </>
        )}
      </section>

      {creating && (
        <PromptDialog
          title="Create Bucket"
          label="Bucket Name"
          confirmLabel="Create"
          onConfirm={create}
          onCancel={() => setCreating(null)}
        />
      )}

      {upload !== null && (
        <UploadDialog
          to={upload.to}
          form={form}
          patch={patchUpload}
          onChoose={chooseFile}
          onUpload={sendUpload}
          onCancel={() => setUpload(null)}
        />
      )}

      {deleteTarget !== null && (
        <ConfirmDialog
          title="Delete Bucket"
          message={`Delete bucket "${deleteTarget.name}" and all its objects?`}
          confirmLabel="Delete"
          danger
          onConfirm={removeBucket}
          onCancel={() => setDeleteTarget(null)}
          held={underway(deleteKey(deleteTarget)) ? `A delete of ${deleteTarget.name} begun earlier is still under way.` : null}
        />
      )}

      {viewed !== undefined && (
        <Modal
          title="Object"
          width={640}
          onCancel={() => setViewed(undefined)}
          footer={
            <button className="btn btn-primary" onClick={() => setViewed(undefined)}>
              Close
            </button>
          }
        >
          <JsonView data={viewed} />
        </Modal>
      )}
    </div>
  );
}
