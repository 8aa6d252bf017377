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

export function BlobsView() {
  const toast = useToast();
  const [bucket, setBucket] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [upload, setUpload] = useState<UploadState | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<string | null>(null);
  const [search, setSearch] = useState("");

  const fail = toastError(toast);
  // Only the newest listing or search may fill the table.
  const { value: rows, loading, load: fillRows, reset: resetRows } = useLoad<Json[]>([], { onError: fail });
  const { value: buckets, load: listNames } = useLoad<string[]>([], { onError: fail });
  // The object shown in the viewer: the one asked for last.
  const { value: viewed, load: fetchViewed, reset: setViewed } = useLoad<Json | undefined>(undefined, { onError: fail });
  const { run } = useAction({ onError: fail });

  const loadBuckets = useCallback(() => listNames(async () => [...(await listBuckets())].sort()), [listNames]);

  useEffect(() => {
    void loadBuckets();
  }, [loadBuckets]);

  const loadObjects = (name: string) => fillRows(() => listObjects(name, undefined, LIST_LIMIT));

  const choose = (name: string) => {
    setBucket(name);
    void loadObjects(name);
  };

  const runSearch = () => {
    if (search.trim() === "") return;
    void fillRows(() => searchObjects(search, bucket ?? undefined, SEARCH_LIMIT));
  };

  const refresh = () => {
    if (bucket !== null) void loadObjects(bucket);
  };

  const create = async (name: string) => {
    if (!(await run(() => createBucket(name)))) return;
    toast("Bucket created", "success");
    setCreating(false);
    void loadBuckets();
  };

  const removeBucket = async () => {
    const name = deleteTarget;
    if (name === null) return;
    if (!(await run(() => deleteBucket(name)))) return;
    toast("Bucket deleted", "success");
    setDeleteTarget(null);
    if (bucket === name) {
      setBucket(null);
      resetRows([]);
    }
    void loadBuckets();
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
    if (bucket === null || upload === null || upload.key.trim() === "") return;
    const data = upload.fileData ?? textToBase64(upload.text);
    if (!(await run(() => putObject(bucket, upload.key.trim(), data, upload.contentType || undefined)))) return;
    toast("Object uploaded", "success");
    setUpload(null);
    void loadObjects(bucket);
  };

  const view = (key: string) => {
    if (bucket !== null) void fetchViewed(() => getObject(bucket, key));
  };

  const save = async (key: string) => {
    if (bucket === null) return;
    await run(async () => {
      const reply = await getObject(bucket, key);
      const content = isJsonObject(reply) ? reply.content : undefined;
      if (typeof content !== "string" || content === "") {
        toast("nothing to save", "error");
        return;
      }
      const path = await saveDialog({ defaultPath: saveNameOf(key) });
      if (!path) return;
      await writeFileBase64(path, content);
      toast("Saved to disk", "success");
    });
  };

  const remove = async (key: string) => {
    if (bucket === null) return;
    if (!(await run(() => deleteObject(bucket, key)))) return;
    toast("Object deleted", "success");
    void loadObjects(bucket);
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
        onCreate={() => setCreating(true)}
        removeTitle="Delete bucket"
        onRemove={setDeleteTarget}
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
              <button className="btn btn-primary" onClick={() => setUpload({ ...FRESH_UPLOAD })}>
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
          onConfirm={(name) => void create(name)}
          onCancel={() => setCreating(false)}
        />
      )}

      {upload !== null && (
        <Modal
          title={`Upload Object to ${bucket ?? ""}`}
          width={520}
          footer={<DialogButtons confirmLabel="Upload" onConfirm={() => void sendUpload()} onCancel={() => setUpload(null)} />}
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
          message={`Delete bucket "${deleteTarget}" and all its objects?`}
          confirmLabel="Delete"
          danger
          onConfirm={() => void removeBucket()}
          onCancel={() => setDeleteTarget(null)}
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
