import { useCallback, useEffect, useState } from "react";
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
import { DialogButtons, Modal } from "../../components/Modal";
import { PromptDialog } from "../../components/PromptDialog";
import { SideList } from "../../components/SideList";
import { CenteredSpinner } from "../../components/Spinner";
import { useAction } from "../../data/useAction";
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

/** Objects listed or found, with the bucket they were read from: a row's
 *  actions reach that bucket. */
interface Objects {
  of: Bucket | null;
  rows: Json[];
}
const NO_OBJECTS: Objects = { of: null, rows: [] };

export function BlobsView() {
  const toast = useToast();
  const connection = useConnection();
  const [chosen, setChosen] = useState<Bucket | null>(null);
  const bucket = chosen?.name ?? null;
  // The connection the create dialog was opened over.
  const [creating, setCreating] = useState<Connection | null>(null);
  // The upload dialog, with the bucket it was opened for.
  const [upload, setUpload] = useState<(UploadState & { to: Bucket }) | null>(null);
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
  // The dialogs' actions (and the file they upload, being read) run one at
  // a time; a dialog stays open, pending, until its reply.
  const { busy, run } = useAction({ onError: fail });
  // A row's Save or Delete runs once at a time for its object; another
  // object's may run meanwhile.
  const { run: rowAction } = useAction({ onError: fail });
  const objectKey = (action: string, of: Bucket, key: string) => `${action}\n${of.connection.id}\n${of.name}\n${key}`;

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
    const over = creating;
    if (over === null) return;
    if (!(await run(() => createBucket(over, name)))) return;
    toast("Bucket created", "success");
    setCreating(null);
    void loadBuckets(over);
  };

  const removeBucket = async () => {
    const target = deleteTarget;
    if (target === null) return;
    if (!(await run(() => deleteBucket(target.connection, target.name)))) return;
    toast("Bucket deleted", "success");
    setDeleteTarget(null);
    if (sameBucket(chosen, target)) {
      setChosen(null);
      resetRows(NO_OBJECTS);
    }
    void loadBuckets(target.connection);
  };

  const chooseFile = () =>
    run(async () => {
      const picked = await openDialog({ multiple: false });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      const data = await readFileBase64(path);
      const fileName = fileNameOf(path);
      setUpload((u) =>
        u && {
          ...u,
          fileData: data,
          fileName,
          key: u.key === "" ? fileName : u.key,
          contentType: contentTypeOf(extensionOf(fileName)) ?? u.contentType,
        },
      );
    });

  const sendUpload = async () => {
    if (upload === null || upload.key.trim() === "") return;
    const { to } = upload;
    const data = upload.fileData ?? textToBase64(upload.text);
    if (!(await run(() => putObject(to.connection, to.name, upload.key.trim(), data, upload.contentType || undefined)))) return;
    toast("Object uploaded", "success");
    setUpload(null);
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
    await rowAction(async () => {
      const reply = await getObject(of.connection, of.name, key);
      const content = isJsonObject(reply) ? reply.content : undefined;
      if (typeof content !== "string" || content === "") {
        toast("nothing to save", "error");
        return;
      }
      const path = await saveDialog({ defaultPath: saveNameOf(key) });
      if (!path) return;
      await writeFileBase64(path, content);
      toast("Saved to disk", "success");
    }, objectKey("save", of, key));
  };

  const remove = async (key: string) => {
    const of = rowsOf;
    if (of === null) return;
    if (!(await rowAction(() => deleteObject(of.connection, of.name, key), objectKey("delete", of, key)))) return;
    toast("Object deleted", "success");
    if (sameBucket(chosen, of)) void loadObjects(of);
  };

  const patchUpload = (patch: Partial<UploadState>) => setUpload((u) => u && { ...u, ...patch });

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
        onCreate={() => setCreating(listedOver)}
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
              <button className="btn btn-primary" onClick={() => chosen && setUpload({ ...FRESH_UPLOAD, to: chosen })}>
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
          pending={busy}
        />
      )}

      {upload !== null && (
        <Modal
          title={`Upload Object to ${upload.to.name}`}
          width={520}
          footer={<DialogButtons confirmLabel="Upload" onConfirm={() => void sendUpload()} onCancel={() => setUpload(null)} pending={busy} />}
        >
          <div className="file-choice">
            <button className="btn" onClick={() => void chooseFile()}>
              Choose file…
            </button>
            {upload.fileData === null ? (
              <span className="muted">or type text below</span>
            ) : (
              <>
                <span className="mono file-name" title={upload.fileName}>
                  {upload.fileName}
                </span>
                <button className="btn btn-small btn-ghost" onClick={() => patchUpload({ fileData: null, fileName: "" })}>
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
            value={upload.key}
            onChange={(e) => patchUpload({ key: e.target.value })}
          />
          <label className="field-label" htmlFor="upload-type">
            Content Type
          </label>
          <input
            id="upload-type"
            className="input mono field-control"
            placeholder={DEFAULT_CONTENT_TYPE}
            value={upload.contentType}
            onChange={(e) => patchUpload({ contentType: e.target.value })}
          />
          {upload.fileData === null && (
            <>
              <label className="field-label" htmlFor="upload-text">
                Content (text)
              </label>
              <textarea
                id="upload-text"
                className="input mono"
                rows={6}
                value={upload.text}
                onChange={(e) => patchUpload({ text: e.target.value })}
              />
            </>
          )}
        </Modal>
      )}

      {deleteTarget !== null && (
        <ConfirmDialog
          title="Delete Bucket"
          message={`Delete bucket "${deleteTarget.name}" and all its objects?`}
          confirmLabel="Delete"
          danger
          onConfirm={removeBucket}
          onCancel={() => setDeleteTarget(null)}
          pending={busy}
        />
      )}

      {viewed !== undefined && (
        <Modal
          title="Object"
          width={640}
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
